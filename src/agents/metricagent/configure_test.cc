#include "agents/metricagent/configure.h"

#include <gtest/gtest.h>

#include "agents/metricagent/sample_text_white_list.h"
#include "agents/queryagent/filter/filters.h"
#include "core/stats/sketch/sketch.h"
#include "log/testing/captured_log.h"

namespace tw::metricagent {
namespace {

TEST(Configure, LengthClamps) {
  struct Case {
    std::int64_t sample, important, want_sample, want_important;
  } cases[] = {
      {100000, 16384, 63488, 63488}, {0, 16384, 63488, 63488},
      {4096, 100, 4096, 4096},       {4096, 16384, 4096, 16384},
      {-1, -1, 63488, 63488},        {63488, 63489, 63488, 63488},
  };
  for (const auto& c : cases) {
    Options o;
    o.max_sample_length = c.sample;
    o.max_important_sample_length = c.important;
    ClampSampleLengths(o);
    EXPECT_EQ(o.max_sample_length, c.want_sample) << c.sample << "/" << c.important;
    EXPECT_EQ(o.max_important_sample_length, c.want_important) << c.sample << "/" << c.important;
  }
  for (auto [in, want] : {std::pair<std::int64_t, std::int64_t>{-1, 65000},
                          {70000, 65000}, {0, 65000}, {1, 1}, {2048, 2048}, {65000, 65000}}) {
    Options o;
    o.max_digest_length = in;
    ClampDigestLength(o);
    EXPECT_EQ(o.max_digest_length, want) << in;
  }
}

TEST(Configure, SampleSlotsAboveTheLargestSketchAreClampedWithAWarning) {
  const auto max = static_cast<std::int64_t>(sketch::kMaxCapacity);
  struct Case {
    std::int64_t in, want;
    bool warned;
  } cases[] = {
      {7500, 7500, false}, {max, max, false},  {0, 0, false},
      {-1, -1, false},     {max + 1, max, true}, {INT64_MAX, max, true},
  };
  for (const auto& c : cases) {
    log::testing::CapturedLog log(log::INFO);
    Options o;
    o.max_sample_slots = c.in;
    ClampSampleSlots(o);
    EXPECT_EQ(o.max_sample_slots, c.want) << c.in;
    const std::vector<std::string> warning = {
        "[WARN] --max-sample-slots=" + std::to_string(c.in) +
        " is above the largest supported size, using 1048588"};
    EXPECT_EQ(log.Lines(), c.warned ? warning : std::vector<std::string>{});
    // The sampling task can build its chain from the clamped value.
    if (c.warned) {
      EXPECT_TRUE(filter::NewSamplingChain({.maxSampleSlots = o.max_sample_slots}).ok());
    }
  }
}

TEST(Configure, QueryIDs) {
  struct Case {
    const char* in;
    std::uint64_t want;
    const char* err;
  } cases[] = {
      {"123", 123, ""},
      {"0000000000000123", 0x123, ""},
      {"abc", 0xabc, ""},
      {"0", 0, ""},
      {"18446744073709551615", 18446744073709551615ULL, ""},
      {"ffffffffffffffff", 0xffffffffffffffffULL, ""},
      {"x", 0, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"12,13", 0, "strconv.ParseUint: parsing \"12,13\": invalid syntax"},
      {"1ffffffffffffffff", 0, "strconv.ParseUint: parsing \"1ffffffffffffffff\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseQueryID(c.in);
    if (*c.err == '\0') {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      EXPECT_EQ(r.status().message(), c.err);
    }
  }
}

TEST(Configure, SampleTextWhiteList) {
  {
    SampleTextWhiteList l;
    EXPECT_TRUE(LoadSampleTextWhiteList("12, 0000000000000abc", l).ok());
    EXPECT_TRUE(l.Get(12));
    EXPECT_TRUE(l.Get(0xabc));
    EXPECT_FALSE(l.Get(13));
  }
  {
    SampleTextWhiteList l;
    EXPECT_FALSE(LoadSampleTextWhiteList("12,13", l).ok());
    EXPECT_FALSE(l.Get(12));
    EXPECT_FALSE(l.Get(13));
  }
  {
    SampleTextWhiteList l;
    EXPECT_FALSE(LoadSampleTextWhiteList("12, x, 13", l).ok());
    EXPECT_TRUE(l.Get(12));
    EXPECT_FALSE(l.Get(13));
  }
}

TEST(Configure, Checks) {
  EXPECT_TRUE(CheckLogType("syslog").ok());
  EXPECT_EQ(CheckLogType("journal").message(), "illegal value for --log-type: journal");
  EXPECT_EQ(ExpandCredentialsFile("/etc/creds_%h_%t.json", 42, "vitess"),
            "/etc/creds_42_vitess.json");
  EXPECT_EQ(ExpandCredentialsFile("/a/%x%%h%", 7, "vitess"), "/a/%x%7%");

  Options o;
  EXPECT_TRUE(ApplyDigestSettings(o).ok());
  o.strip_columns_regexp_select = "(";
  Status st = ApplyDigestSettings(o);
  EXPECT_EQ(st.message().rfind("Invalid strip-columns-regexp-select regexp \"(\" : ", 0), 0u)
      << st.message();

  auto all = BuildCommentRestriction("*");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->on);
  EXPECT_EQ(all->pattern, nullptr);
  EXPECT_FALSE(BuildCommentRestriction("")->on);
  auto some = BuildCommentRestriction("app=\\w+");
  ASSERT_TRUE(some.ok());
  EXPECT_TRUE(RE2::PartialMatch("x app=web", *some->pattern));
  EXPECT_EQ(BuildCommentRestriction("(").status().message().rfind(
                "Invalid query-comment-pattern regexp \"(\" : ", 0),
            0u);
}

TEST(Configure, SamplingModeLine) {
  Options o;
  EXPECT_FALSE(SamplingModeLine(o).has_value());
  o.disable_sampling = true;
  o.disable_sampling_text = true;
  EXPECT_EQ(*SamplingModeLine(o), "Sampling is disabled: Samples will not be sent to the API");
  o.dyn_sample_text = true;
  EXPECT_EQ(*SamplingModeLine(o), "Sampling is disabled by default but can be runtime-enabled");
  o.disable_sampling = false;
  EXPECT_EQ(*SamplingModeLine(o), "Sample text is disabled by default but can be runtime-enabled");
  o.dyn_sample_text = false;
  EXPECT_EQ(*SamplingModeLine(o),
            "Sample text is disabled: Samples will have text stripped before they are sent to the "
            "API");
  o.disable_sampling_text = false;
  o.security_gateway = "https://gw.local";
  EXPECT_EQ(*SamplingModeLine(o), "Sample text will be sent to Security Gateway at https://gw.local");
}

struct Agent {
  config::Config cfg;
  Options o;
  Agent() {
    SetUpConfig(cfg);
    cfg.environment = std::vector<std::string>{};
    cfg.config_file.clear();
    RegisterProgramOptions(cfg, o);
    RegisterAgentOptions(cfg, o);
    RegisterQueryOptions(cfg, o);
  }
};

TEST(Configure, FetchedConfigCannotOverrideOrToggleDynSampleText) {
  Agent a;
  ASSERT_TRUE(a.cfg.Parse({"--log-level=3", "--api-token=tok",
                           "--api-uri=https://u:MARKpw@api.example:8443/api"})
                  .ok());
  ApplyFetchedConfig(a.cfg, a.o,
                     {{"dyn-sample-text", "true"}, {"log-level", "6"}, {"max-sample-slots", "10"}});
  EXPECT_FALSE(a.o.dyn_sample_text);
  EXPECT_EQ(a.o.log_level, 3);
  EXPECT_EQ(a.o.max_sample_slots, 10);

  auto report = ReportableConfig(a.cfg);
  EXPECT_EQ(report["api-token"].value, "secret");
  EXPECT_EQ(report["max-sample-slots"].source, "api");
  EXPECT_EQ(report["log-level"].source, "args");
  EXPECT_EQ(report["proxy-uri"].value, "");
  EXPECT_EQ(report["api-uri"].value, "https://u:xxxxx@api.example:8443/api");
}

TEST(Configure, Binding) {
  struct Case {
    const char* text;
    bool setup_ok;
    const char* want;  // the new --binding, or the error
    const char* setup_with;  // the bindings handed to the set-up; nullptr: not called
  };
  const Case cases[] = {
      {"127.0.0.1:15000,0:3306", true, "127.0.0.1:15000,[::]:3306", "127.0.0.1:15000,[::]:3306"},
      {"HN=3f4e2a1b9c0d@(127.0.0.1:15000)", true, "127.0.0.1:15000",
       "HN=3f4e2a1b9c0d@(127.0.0.1:15000)"},
      {"HN=3f4e2a1b9c0d@(127.0.0.1:15000)", false,
       "invalid binding namespace HN=3f4e2a1b9c0d@(127.0.0.1:15000)",
       "HN=3f4e2a1b9c0d@(127.0.0.1:15000)"},
      {"localhost:15000", true, "localhost:15000", nullptr},
      {"vt@(localhost:15000)", true, "invalid binding namespace vt@(localhost:15000)", nullptr},
      {"vt@127.0.0.1:15000", true, "invalid binding namespace vt@127.0.0.1:15000", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string seen;
    bool called = false;
    Result<std::string> got = ApplyBinding(c.text, [&](const bindings::Bindings& b) {
      called = true;
      seen = b.String();
      return c.setup_ok ? Status::Ok() : Status::Error("no process");
    });
    EXPECT_EQ(got.ok() ? *got : got.status().message(), c.want);
    EXPECT_EQ(called, c.setup_with != nullptr);
    if (c.setup_with != nullptr) {
      EXPECT_EQ(seen, c.setup_with);
    }
  }
}

TEST(Configure, StartingLine) {
  Agent a;
  ASSERT_TRUE(a.cfg.Parse({"--host-id=42", "--binding=10.0.0.1:15000"}).ok());
  EXPECT_EQ(StartingLine(a.cfg, a.o),
            "tw-vitess-metrics version 1.8.283 on host 42 starting (binding 10.0.0.1:15000), "
            "sending to [/var/run/tarnwhistle/tw-aggregator/ipc.gob 127.0.0.1:8034] and "
            "https://api.tarnwhistle.com/api");
}

}  // namespace
}  // namespace tw::metricagent
