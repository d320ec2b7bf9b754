/*
 * Tests the three aggregator senders against real peers (a unix listener, a UDP socket on
 * loopback) and a report log that keeps its lines, all in simulated time. Each test starts a
 * sender on its own thread through Harness, hands it samples one at a time, advances a manual
 * clock and then checks two things: the bytes the peer received, decoded with the test frame
 * reader, and the report lines. Harness waits after each step until the sender is parked again, so
 * every check sees that step's work finished.
 */
#include "core/aggregator/sender.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/aggregator/encode.h"
#include "core/aggregator/testing/decoder.h"
#include "core/aggregator/testing/peers.h"

namespace tw::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using telemetry::Sample;

// The packet tests count their pacing offsets, such as "116", in milliseconds from this whole
// second.
constexpr uint32_t kT = 1'700'000'000;  // the clock starts at kT.000

// Values are 1, 2, 3… in the order of `names`, all of type 'g'. The text test relies on this when
// it expects value i+1 for name i.
Sample MakeSample(uint32_t ts, std::vector<std::string> names, uint64_t host = 42) {
  Sample s;
  s.Host = host;
  s.Timestamp = ts;
  double v = 1;
  for (auto& n : names) s.Points.Set(std::move(n), v++, 'g');
  return s;
}

// Flattens the record names of every frame in wire order, so a stream read and a single datagram
// are checked the same way.
std::vector<std::string> Names(std::string_view wire) {
  std::vector<std::string> out;
  for (const auto& f : testing::DecodeFrames(wire)) {
    for (const auto& r : f.records) out.push_back(r.name);
  }
  return out;
}

// A sender on its own thread, fed through a hand-over queue, in simulated
// time. Feed and Advance return once the sender is parked again.
class Harness {
 public:
  // A zero start delay puts the packet sender's pacing ticks on fixed offsets from kT, so the
  // tests can name exact tick times.
  Harness() {
    opt.log = &log;
    opt.clock = &clock;
    opt.start_delay = sync::Duration::zero();
  }
  // A test that returns early still closes the queue and joins, because destroying a joinable
  // std::thread terminates the process.
  ~Harness() {
    if (th_.joinable()) Finish();
  }
  template <typename Fn>
  void Start(Fn fn) {
    // Returns only once the sender is running and waiting on the clock, so the first Feed or
    // Advance does not race its startup.
    th_ = std::thread([this, fn] { fn(in, opt); });
    clock.BlockUntilSleepers(1);
  }
  void Feed(Sample s) {
    // With a capacity of zero, Send completes only when the sender takes the sample; the wait that
    // follows lets it finish handling the sample.
    in.Send(std::move(s));
    clock.BlockUntilSleepers(1);
  }
  void Advance(sync::Duration d) {
    clock.Advance(d);
    clock.BlockUntilSleepers(1);
  }
  // Closing the queue ends the sender's loop; joining makes sure its "(exiting)" report line is in
  // the log before any check reads it.
  void Finish() {
    in.Close();
    th_.join();
  }

  sync::Chan<Sample> in{0};
  sync::ManualClock clock{sync::TimePoint(seconds(kT))};
  testing::CapturingReportLog log;
  SenderOptions opt;

 private:
  std::thread th_;
};

// Four one-point samples, each also carrying the self-metric, give cntMetrics=8. There are four
// writes of equal size, two of which fail, and one periodic report. After that the counters
// restart, so the exiting line is all zeros.
TEST(StreamSender, SurvivesTheAggregatorGoingAwayAndComingBack) {
  testing::TempDir dir;
  const std::string path = dir.File("agg.sock");
  auto listener = std::make_unique<testing::UnixListener>(path);
  auto client = NewClient("auto", path);
  ASSERT_TRUE(client.ok());

  Harness h;
  h.opt.agent_name = "Agent";
  h.Start([&](auto& in, auto& opt) { RunStreamSender(in, **client, opt); });

  h.Feed(MakeSample(kT, {"a"}));
  const std::string first = testing::ReadFrame(listener->Accept());
  auto frames = testing::DecodeFrames(first);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].host, 42u);
  EXPECT_EQ(frames[0].ts, kT);
  ASSERT_EQ(frames[0].records.size(), 2u);
  EXPECT_EQ(frames[0].records[1].name, "agents.agent.metrics_sent.count");
  EXPECT_EQ(frames[0].records[1].value, 1);
  EXPECT_EQ(frames[0].records[1].type, 'c');

  // Destroying the listener closes the accepted connection and unlinks the socket path.
  listener.reset();               // the aggregator goes away
  h.Feed(MakeSample(kT, {"b"}));  // the open connection fails
  h.Feed(MakeSample(kT, {"c"}));  // nobody to connect to
  listener = std::make_unique<testing::UnixListener>(path);
  h.Feed(MakeSample(kT, {"d"}));  // reconnects
  // Only "d" arrives on the new connection: "b" and "c" were counted as failed writes and were not
  // sent again.
  EXPECT_EQ(Names(testing::ReadFrame(listener->Accept())),
            (std::vector<std::string>{"d", "agents.agent.metrics_sent.count"}));

  // Crossing the ten-minute mark produces the periodic line and resets the counters.
  h.Advance(kReportPeriod);
  h.Finish();
  const std::size_t frame_len = first.size();
  // 16 header bytes, "a" as a record of 10+1 bytes, and the self-metric
  // "agents.agent.metrics_sent.count" (31 bytes) as 10+31. The agent name is lowercased in the
  // metric name.
  EXPECT_EQ(frame_len, 16u + 11 + 41);
  EXPECT_EQ(h.log.Lines(),
            (std::vector<std::string>{
                fmt::format("sendGobsToAggregatorStream({}): cntMetrics=8  cntBytes={}  cntWrites=4"
                            "  cntWriteErrors=2 (last error: UnixClient.Write: cannot connect)",
                            path, 4 * frame_len),
                fmt::format("sendGobsToAggregatorStream({}) (exiting): cntMetrics=0  cntBytes=0"
                            "  cntWrites=0  cntWriteErrors=0 (last error: <nil>)",
                            path)}));
}

// Each 40-digit name makes a 50-byte record: 154 records take 16+7700=7716 bytes, and a 155th
// would need 7766, beyond 7735. The 256-byte name cannot fit the one-byte length, so it is dropped
// and counted. No agent name means no self-metric.
TEST(StreamSender, LargeSampleSpansFramesAndLongNamesAreDropped) {
  testing::TempDir dir;
  const std::string path = dir.File("agg.sock");
  testing::UnixListener listener(path);
  auto client = NewClient("auto", path);
  ASSERT_TRUE(client.ok());

  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back(fmt::format("{:040d}", i));
  names.push_back(std::string(256, 'L'));
  Harness h;
  h.Start([&](auto& in, auto& opt) { RunStreamSender(in, **client, opt); });
  h.Feed(MakeSample(kT, names));
  h.Feed(MakeSample(kT, {}));  // no points: nothing at all

  const int conn = listener.Accept();
  const std::string f1 = testing::ReadFrame(conn);
  const std::string f2 = testing::ReadFrame(conn);
  EXPECT_EQ(f1.size(), 16u + 154 * 50);  // the most that fits in 7735
  EXPECT_EQ(f2.size(), 16u + 146 * 50);
  names.pop_back();
  EXPECT_EQ(Names(f1 + f2), names);
  h.Finish();
  EXPECT_EQ(h.log.Lines().back(),
            fmt::format("sendGobsToAggregatorStream({}) (exiting): cntMetrics=300  cntBytes={}"
                        "  cntWrites=2  cntWriteErrors=0 (last error: <nil>)"
                        "  cntLongNames=1 (names over 255 bytes dropped)",
                        path, f1.size() + f2.size()));
}

// NewClient succeeds for a path nobody listens on; nothing is written here, so only the timer
// produces lines. The first line appears exactly at 600 s, and the second at 1200 s.
TEST(StreamSender, ReportsEveryTenMinutesWhenIdle) {
  auto client = NewClient("unix", "/nonexistent/agg.sock");
  ASSERT_TRUE(client.ok());
  Harness h;
  h.Start([&](auto& in, auto& opt) { RunStreamSender(in, **client, opt); });
  h.Advance(kReportPeriod - milliseconds(1));
  EXPECT_TRUE(h.log.Lines().empty());
  h.Advance(milliseconds(1));
  h.Advance(kReportPeriod);
  const std::string idle =
      "sendGobsToAggregatorStream(/nonexistent/agg.sock): cntMetrics=0  cntBytes=0  cntWrites=0"
      "  cntWriteErrors=0 (last error: <nil>)";
  EXPECT_EQ(h.log.Lines(), (std::vector<std::string>{idle, idle}));
}

// Frames to a UDP peer; `expect` receives the names of the next datagrams
// and checks that nothing else has arrived.
class PacketFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewClient("auto", peer_.Address());
    ASSERT_TRUE(c.ok());
    client_ = std::move(c).value();
    h_.Start([this](auto& in, auto& opt) { RunPacketSender(in, *client_, opt); });
  }
  // Reads one datagram per expected name, so every frame here must hold one name and fit the
  // packet capacity. TryRecv then shows that nothing else is queued; Expect({}) checks only that.
  void Expect(std::vector<std::string> want) {
    std::vector<std::string> got;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const std::string d = peer_.Recv();
      EXPECT_LE(d.size(), kPacketFrameCapacity);
      for (auto& n : Names(d)) got.push_back(n);
    }
    EXPECT_EQ(got, want);
    auto extra = peer_.TryRecv();
    EXPECT_FALSE(extra.has_value())
        << "more than expected: " << (extra ? ::testing::PrintToString(Names(*extra)) : "");
  }

  testing::UdpPeer peer_;
  std::unique_ptr<Client> client_;
  Harness h_;
};

// Three samples of the current second are held and go out one per tick at 116, 145 and 174, each
// datagram being 16+10+1=27 bytes. There is one write per datagram, so 7 writes and 7×27 bytes.
TEST_F(PacketFixture, SpreadsTheSecondInPacingSteps) {
  h_.Advance(milliseconds(100));  // pacing ticks at 29 ms steps: next at 116
  for (const char* n : {"a", "b", "c"}) h_.Feed(MakeSample(kT, {n}));
  Expect({});
  h_.Advance(milliseconds(16));  // 116
  Expect({"a"});
  h_.Advance(milliseconds(29));  // 145
  Expect({"b"});
  h_.Advance(milliseconds(29));  // 174
  Expect({"c"});

  h_.Advance(milliseconds(522));  // 696: nothing pending
  for (const char* n : {"d", "e", "f"}) h_.Feed(MakeSample(kT, {n}));
  Expect({});
  h_.Advance(milliseconds(29));  // 725 is not past 725: one
  Expect({"d"});
  h_.Advance(milliseconds(29));  // 754: the rest together
  Expect({"e", "f"});

  h_.Feed(MakeSample(kT, {"g"}));  // late in its second: at once
  Expect({"g"});
  h_.Finish();
  EXPECT_EQ(h_.log.Lines().back(),
            fmt::format("sendGobsToAggregatorPacket({}) (exiting): cntMetrics=7  cntBytes={}"
                        "  cntWrites=7  cntWriteErrors=0 (last error: <nil>)",
                        peer_.Address(), 7 * 27));
}

// Samples of kT+1 wait for the tick at 1.102 (38×29 ms), but the kT sample belongs to an earlier
// second and goes out at once. Closing the queue sends the two still pending.
TEST_F(PacketFixture, EarlierSecondBypassesPendingAndCloseFlushes) {
  h_.Advance(milliseconds(1100));  // 0.100 into the next second; next tick at 1.102
  h_.Feed(MakeSample(kT + 1, {"a"}));
  h_.Feed(MakeSample(kT + 1, {"b"}));
  h_.Feed(MakeSample(kT + 1, {"c"}));
  h_.Feed(MakeSample(kT, {"old"}));
  Expect({"old"});
  h_.Advance(milliseconds(2));
  Expect({"a"});
  h_.Finish();
  Expect({"b", "c"});
}

TEST_F(PacketFixture, SkipsTheQuietStartOfASecond) {
  h_.Feed(MakeSample(kT, {"a"}));
  h_.Advance(milliseconds(29));  // 29 ms into the second: not yet
  Expect({});
  h_.Advance(milliseconds(29));
  Expect({"a"});
}

// Each line is "<host> <name> <value> <type>", and host 0 drops the prefix. The self-metric counts
// the sample's points. cntMetrics=33 counts 30+1 for the first sample and 1+1 for the last; the
// empty sample adds nothing.
TEST(TextSender, SendsLinesInDatagrams) {
  testing::UdpPeer peer;
  auto client = NewClient("auto", peer.Address());
  ASSERT_TRUE(client.ok());
  Harness h;
  h.opt.agent_name = "agent";
  h.Start([&](auto& in, auto& opt) { RunTextSender(in, **client, opt); });

  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back(fmt::format("metric.{:030d}", i));
  h.Feed(MakeSample(kT, names, 7));
  h.Feed(MakeSample(kT, {}, 7));  // skipped: no self-metric either
  h.Feed(MakeSample(kT, {"t"}, 0));

  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) want.push_back(fmt::format("7 {} {} g", names[i], i + 1));
  want.push_back("7 agents.agent.metrics_sent.count 30 c");
  want.push_back("t 1 g");
  want.push_back("agents.agent.metrics_sent.count 1 c");

  std::vector<std::string> got;
  std::size_t bytes = 0;
  int grams = 0;
  // Splits each datagram on newlines; a trailing newline ends the loop without adding an empty
  // line.
  while (got.size() < want.size()) {
    const std::string d = peer.Recv();
    ++grams;
    bytes += d.size();
    std::size_t start = 0;
    while (start < d.size()) {
      std::size_t nl = d.find('\n', start);
      if (nl == std::string::npos) nl = d.size();
      got.push_back(d.substr(start, nl - start));
      start = nl + 1;
    }
    // Either the last datagram (ends with a newline, within 508 bytes) or
    // one ended by the line that brought it to 508 bytes or more.
    if (d.back() == '\n') {
      EXPECT_LE(d.size(), 508u);
    } else {
      EXPECT_GE(d.size(), 508u);
      // Without its last line the datagram was still within 508 bytes.
      EXPECT_LE(d.size() - got.back().size(), 508u);
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(peer.TryRecv().has_value());
  h.Finish();
  EXPECT_EQ(h.log.Lines().back(),
            fmt::format("SendToAggregator({}) (exiting): cntMetrics=33  cntBytes={}  cntWrites={}"
                        "  cntWriteErrors=0 (last error: <nil>)",
                        peer.Address(), bytes, grams));
}

// A stream client is refused before any sample is read; the options have no log.
TEST(TextSender, NeedsADatagramClient) {
  auto client = NewClient("unix", "/nonexistent/agg.sock");
  ASSERT_TRUE(client.ok());
  sync::Chan<Sample> in(1);
  SenderOptions opt;
  try {
    RunTextSender(in, **client, opt);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "plain over unix socket not yet supported");
  }
}

// The queue is closed before the call, so the sender drains the one sample and returns. The
// captured 28 bytes are one 27-byte frame followed by a newline.
TEST(EntryFunctions, CaptureAndExitValue) {
  sync::Chan<Sample> in(4);
  sync::Chan<int> exited(1);
  SenderOptions opt;
  opt.start_delay = sync::Duration::zero();
  in.Send(MakeSample(1, {"x"}, 0));  // an old second: sent at once
  in.Close();
  SendGobsToAggregator(kDummyAddress, in, &exited, opt);
  EXPECT_TRUE(exited.TryRecv().has_value());
  const std::string cap = DummyCaptured();
  ASSERT_EQ(cap.size(), 28u);
  EXPECT_EQ(cap.back(), '\n');
  EXPECT_EQ(Names(std::string_view(cap).substr(0, 27)), std::vector<std::string>{"x"});
}

// The capturing log prefixes fatal lines with "FATAL" and returns, so the Failure thrown
// afterwards can be checked; a null `exited` is accepted.
TEST(EntryFunctions, ClientThatCannotBeMade) {
  sync::Chan<Sample> in(1);
  testing::CapturingReportLog log;
  SenderOptions opt;
  opt.log = &log;
  try {
    SendGobsToAggregator("no-port", in, nullptr, opt);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "unable to create client");
  }
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"FATAL unable to create client for no-port : address no-port: "
                                     "missing port in address"});
}

}  // namespace
}  // namespace tw::aggregator
