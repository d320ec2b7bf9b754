/*
 * Tests the binary and text encodings byte by byte and through a test decoder. It covers
 * one-record frames against literal bytes, the longest-prefix rule and its limits, and packing a
 * sample into ordered frames with skipped and abandoned observations. It also covers text line
 * formats, grouping lines into datagrams at the threshold, and the self-metric. Obs builds an
 * observation from defaults (gauge, value 1, host 5, a fixed timestamp) that each case overrides
 * as needed.
 */
#include "core/aggregator/encode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/aggregator/testing/decoder.h"
#include "core/errors/errors.h"

namespace tw::aggregator {
namespace {

using telemetry::Observation;

Observation Obs(std::string name, double value = 1, uint8_t type = 'g', uint64_t host = 5,
                uint32_t ts = 1'600'000'000) {
  Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = type;
  o.Timestamp = ts;
  return o;
}

// Copies frame bytes into a string, the form the test decoder and concatenation take.
std::string Bytes(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

TEST(Binbuf, OneObservationFrameToTheByte) {
  struct Case {
    const char* label;
    Observation obs;
    std::vector<uint8_t> want;
  };
  // Each expected frame is 27 bytes: the 16-byte header, the 10-byte fixed record part and the
  // one-byte name, hence the leading 00 1B.
  const Case cases[] = {
      {"host and timestamp big-endian",
       Obs("x", 1.5, 'g', 0x0102030405060708ULL, 0x5F5E1000),
       {0x00, 0x1B, 0x00, 0x01,                          // length 27, one record
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // host
        0x5F, 0x5E, 0x10, 0x00,                          // timestamp
        0x3F, 0xF8, 0,    0,    0,    0,    0,    0,     // 1.5
        'g',  0x01, 'x'}},
      {"host 0 is eight zero bytes; any type byte passes",
       Obs("x", -2, 'z', 0, 7),
       {0x00, 0x1B, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0,   0,    0,  0,
        0,    7,    0xC0, 0,    0, 0, 0, 0, 0, 0, 'z', 0x01, 'x'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> buf(kPacketFrameCapacity);
    std::vector<Observation> obs{c.obs};
    Binbuf b = encodeObservationsBinbuf(obs, buf);
    EXPECT_EQ(b.count, 1u);
    EXPECT_EQ(std::vector<uint8_t>(b.frame.begin(), b.frame.end()), c.want);
    // The frame must start at the caller's buffer, not at a copy.
    EXPECT_EQ(b.frame.data(), buf.data());
  }
}

TEST(Binbuf, EncodesTheLongestPrefixThatFits) {
  std::vector<Observation> forty;
  // Twelve 40-byte names make 50-byte records; each name differs in its last letter, so decoding
  // can check the order.
  for (int i = 0; i < 12; ++i) forty.push_back(Obs(std::string(39, 'a') + char('a' + i), i));
  struct Case {
    const char* label;
    std::vector<Observation> obs;
    std::size_t cap;
    std::size_t want_count;
    std::size_t want_len;
  };
  // These are 2000 records of 50 bytes each. 1310 records give 16 + 65500 = 65516 bytes, and one
  // more would pass 65535, although the buffer holds 70000.
  std::vector<Observation> many(2000, Obs(std::string(40, 'm')));
  const Case cases[] = {
      {"9 forty-byte names in 508 (a tenth would make 516)", forty, 508, 9, 466},
      {"exactly 27 bytes holds one x", {Obs("x")}, 27, 1, 27},
      {"26 bytes holds nothing", {Obs("x")}, 26, 0, 0},
      {"smaller than a header", {Obs("x")}, 10, 0, 0},
      {"no observations", {}, 508, 0, 0},
      {"a 255-byte name fits", {Obs(std::string(255, 'n'))}, 508, 1, 281},
      {"a 256-byte name never does", {Obs(std::string(256, 'n'))}, 508, 0, 0},
      {"a long name ends the prefix", {Obs("a"), Obs(std::string(256, 'n')), Obs("b")}, 508, 1, 27},
      {"the 16-bit length is never exceeded", many, 70000, 1310, 16 + 1310 * 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Filling with 0xAA lets a count-0 case prove that no byte was written.
    std::vector<uint8_t> buf(c.cap, 0xAA);
    Binbuf b = encodeObservationsBinbuf(c.obs, buf);
    EXPECT_EQ(b.count, c.want_count);
    EXPECT_EQ(b.frame.size(), c.want_len);
    if (b.count == 0) {
      EXPECT_EQ(buf, std::vector<uint8_t>(c.cap, 0xAA)) << "wrote although nothing fit";
      continue;
    }
    // Decoding checks the length field and every record's name and value against the input prefix.
    auto frames = testing::DecodeFrames(Bytes(b.frame));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].length, c.want_len);
    ASSERT_EQ(frames[0].records.size(), c.want_count);
    for (std::size_t i = 0; i < c.want_count; ++i) {
      EXPECT_EQ(frames[0].records[i].name, c.obs[i].Name);
      EXPECT_EQ(frames[0].records[i].value, c.obs[i].Value);
    }
  }
}

TEST(PackFrames, SplitsASampleIntoFramesInOrder) {
  std::vector<Observation> obs;
  // Zero-padding to 40 digits makes every record 50 bytes. 16 + 9 * 50 = 466 fits in 508 and a
  // tenth record would not, so the 25 observations split 9, 9, 7.
  for (int i = 0; i < 25; ++i) obs.push_back(Obs(fmt::format("{:040d}", i), i, 'c', 9, 77));
  std::vector<uint8_t> buf(kPacketFrameCapacity);
  std::string wire;
  std::vector<std::size_t> counts;
  PackResult r = PackFrames(obs, buf, [&](std::span<const uint8_t> f, std::size_t n) {
    wire += Bytes(f);
    counts.push_back(n);
  });
  EXPECT_EQ(r.long_names, 0u);
  EXPECT_FALSE(r.abandoned);
  EXPECT_EQ(counts, (std::vector<std::size_t>{9, 9, 7}));
  auto frames = testing::DecodeFrames(wire);
  ASSERT_EQ(frames.size(), 3u);
  int next = 0;
  for (const auto& f : frames) {
    // Every header carries host 9 and timestamp 77, since all observations share them.
    EXPECT_LE(f.length, kPacketFrameCapacity);
    EXPECT_EQ(f.host, 9u);
    EXPECT_EQ(f.ts, 77u);
    for (const auto& rec : f.records) {
      EXPECT_EQ(rec.name, fmt::format("{:040d}", next));
      EXPECT_EQ(rec.value, next);
      EXPECT_EQ(rec.type, 'c');
      ++next;
    }
  }
  EXPECT_EQ(next, 25);
}

TEST(PackFrames, SkipsLongNamesAndAbandonsWhatCannotFit) {
  // A 100-byte buffer holds a short record (27 bytes) but not a 95-byte name, whose frame would
  // need 16 + 10 + 95 = 121 bytes.
  std::vector<uint8_t> buf(100);
  std::vector<std::string> names;
  auto collect = [&](std::span<const uint8_t> f, std::size_t) {
    for (const auto& fr : testing::DecodeFrames(Bytes(f))) {
      for (const auto& rec : fr.records) names.push_back(rec.name);
    }
  };

  // PackFrames skips the 300-byte name. The 256-byte one first ends the frame holding "a" and is
  // then skipped itself, so two names are counted.
  std::vector<Observation> with_long{Obs(std::string(300, 'L')), Obs("a"),
                                     Obs(std::string(256, 'L')), Obs("b")};
  PackResult r = PackFrames(with_long, buf, collect);
  EXPECT_EQ(r.long_names, 2u);
  EXPECT_FALSE(r.abandoned);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  names.clear();
  std::vector<Observation> too_big{Obs("a"), Obs(std::string(95, 'B')), Obs("c")};
  // "a" goes out alone, since adding the 105-byte record would make 132 bytes. The long B name
  // then cannot fit an empty frame, so "c" is never sent.
  r = PackFrames(too_big, buf, collect);
  EXPECT_TRUE(r.abandoned);
  EXPECT_EQ(names, (std::vector<std::string>{"a"}));
}

TEST(TextLine, Formats) {
  struct Case {
    Observation obs;
    const char* want;
  };
  // Host 7 leads the first line, and host 0 is left out. Timers are divided by 1000, while large
  // and tiny values stay positional. The value 0.1 + 0.2 shows the shortest text that reads back
  // as the same double.
  const Case cases[] = {
      {Obs("queries", 12, 'c', 7), "7 queries 12 c"},
      {Obs("latency", 2500, 't', 0), "latency 2.5us t"},
      {Obs("t1", 1, 't', 0), "t1 0.001us t"},
      {Obs("big", 1e21, 'g', 0), "big 1000000000000000000000 g"},
      {Obs("huge", 1.5e22, 'd', 0), "huge 15000000000000000000000 d"},
      {Obs("half", 0.5, 'd', 0), "half 0.5 d"},
      {Obs("tiny", 1e-7, 'g', 0), "tiny 0.0000001 g"},
      {Obs("sum", 0.1 + 0.2, 'g', 0), "sum 0.30000000000000004 g"},
      {Obs("neg", -3.25, 'g', 0), "neg -3.25 g"},
      {Obs("zero", 0, 'c', 18446744073709551615ULL), "18446744073709551615 zero 0 c"},
  };
  for (const Case& c : cases) {
    std::string buf;
    EXPECT_EQ(encodeObservation(c.obs, buf), c.want);
  }
  // encodeObservation appends, leaving earlier text in the buffer as it was.
  std::string buf = "kept\n";
  encodeObservation(Obs("q", 1, 'c', 0), buf);
  EXPECT_EQ(buf, "kept\nq 1 c");
}

TEST(TextLine, UnknownTypeIsAProgrammingError) {
  std::string buf;
  try {
    encodeObservation(Obs("q", 1, 'x'), buf);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "unimplemented typex");
  }
}

TEST(TextDatagrams, WholeLinesUpToTheThreshold) {
  // Lines of exact lengths: "<name> 1 g" is the name plus 4 bytes.
  auto lines_of = [](std::vector<std::size_t> lens) {
    std::vector<Observation> obs;
    for (std::size_t i = 0; i < lens.size(); ++i) {
      std::string name(lens[i] - 4, char('a' + i));
      obs.push_back(Obs(name, 1, 'g', 0));
    }
    return obs;
  };
  struct Case {
    const char* label;
    std::vector<std::size_t> line_lens;
    std::vector<std::size_t> want_sizes;
  };
  // A 600-byte line passes the threshold by itself and is sent without a newline; the 10-byte line
  // after it gains one, making 11.
  const Case cases[] = {
      // 4 lines and newlines make 404; a 104-byte line reaches 508 exactly.
      {"reaching 508 ends the datagram", {100, 100, 100, 100, 104, 20}, {508, 21}},
      // 404 + 103 = 507: a newline, then the next line crosses.
      {"507 does not", {100, 100, 100, 100, 103, 20}, {528}},
      {"one line past the threshold alone", {600, 10}, {600, 11}},
      {"nothing to send", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto obs = lines_of(c.line_lens);
    std::string buf;
    std::vector<std::string> grams;
    PackTextDatagrams(obs, buf, [&](std::string_view d) { grams.emplace_back(d); });
    std::vector<std::size_t> sizes;
    std::string joined;
    // Restoring the newline dropped from datagrams that ended at the threshold must give back
    // every line in order, so no line is split or lost.
    for (const auto& g : grams) {
      sizes.push_back(g.size());
      joined += g;
      if (g.back() != '\n') joined += '\n';
    }
    EXPECT_EQ(sizes, c.want_sizes);
    std::string want;
    for (const auto& o : obs) {
      std::string line;
      want += encodeObservation(o, line) + "\n";
    }
    EXPECT_EQ(joined, want);
  }
}

TEST(SelfMetric, CountsThePointsBeforeIt) {
  // Scrubbing lower-cases the agent name and turns '-' and '.' into '_'.
  EXPECT_EQ(SelfMetricName("My-Agent.v2"), "agents.my_agent_v2.metrics_sent.count");
  EXPECT_EQ(SelfMetricName(""), "");

  telemetry::Sample s;
  s.Points.Set("a", 1, 'g');
  s.Points.Set("b", 2, 'g');
  s.Points.Set("c", 3, 'g');
  AddSelfMetric(s, SelfMetricName("agent"));
  const telemetry::Specimen* sm = s.Points.Find("agents.agent.metrics_sent.count");
  ASSERT_NE(sm, nullptr);
  EXPECT_EQ(sm->Value, 3);
  EXPECT_EQ(sm->Type, 'c');
  EXPECT_EQ(s.GetNumMetrics(), 4u);

  // An empty sample gets no self-metric, and neither does a sample when the agent name is empty.
  telemetry::Sample empty;
  AddSelfMetric(empty, SelfMetricName("agent"));
  EXPECT_EQ(empty.GetNumMetrics(), 0u);

  telemetry::Sample no_agent;
  no_agent.Points.Set("a", 1, 'g');
  AddSelfMetric(no_agent, SelfMetricName(""));
  EXPECT_EQ(no_agent.GetNumMetrics(), 1u);
}

}  // namespace
}  // namespace tw::aggregator
