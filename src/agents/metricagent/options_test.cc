// The agent's option table as users see it: defaults, help texts, hidden and
// sensitive options.
#include <gtest/gtest.h>

#include "agents/metricagent/options.h"

namespace tw::metricagent {
namespace {

// Builds a fully registered Config in the same three-layer order that start-up uses.
struct Agent {
  config::Config cfg;
  Options o;
  std::string out;
  Agent() {
    SetUpConfig(cfg);
    // With no environment and no config files, the host running the test cannot change the
    // defaults under test.
    cfg.environment = std::vector<std::string>{};
    cfg.config_file.clear();
    cfg.write_stdout = [this](std::string_view t) { out.append(t); };
    // A parse that would end the process throws the exit code instead, so the test binary keeps
    // running.
    cfg.exit = [](int code) { throw code; };
    RegisterProgramOptions(cfg, o);
    RegisterAgentOptions(cfg, o);
    RegisterQueryOptions(cfg, o);
  }
};

TEST(AgentOptions, DefaultsAndHelpTexts) {
  Agent a;
  struct Case {
    const char* name;
    const char* def;
    const char* help;  // nullptr: not checked here
  } cases[] = {
      {"host-id", "0", "Perform work related to this host ID"},
      {"enable-offhost", "false", "Off-host method. Options are 'false' and 'querylog'"},
      {"enable-explains", "true", "Enable EXPLAINs of sample queries"},
      {"binding", "", "The bindings given to tw-vitess-query for this host"},
      {"aggr-uri", "/var/run/tarnwhistle/tw-aggregator/ipc.gob,127.0.0.1:8034",
       "The URI of the Tarnwhistle tw-aggregator agent"},
      {"log-dir", "/var/log/tarnwhistle/", nullptr},
      {"log-level", "4", "Logging level (DISABLED, FATAL, ... DEBUG)"},
      {"query-obfuscation", "0", "Obfuscate SQL: 0=raw, 1=digest, 2=checksum"},
      {"robust-rate", "1", nullptr},
      {"robust-timeout", "5s", nullptr},
      {"event-resend-period", "1h0m0s", nullptr},
      {"fault-duration", "15s", nullptr},
      {"fault-interlude", "2m0s", nullptr},
      {"tag-delimiters", "= ", nullptr},
      {"tag-blacklist", "uuid", nullptr},
      {"max-tag-slots", "1000000", nullptr},
      {"max-avg-digest-rate", "10", nullptr},
      {"sample-interval", "360", nullptr},
      {"max-important-sample-length", "16384", nullptr},
      {"config-file", "/etc/tarnwhistle/tw-vitess-metrics.conf,/etc/tarnwhistle/global.conf",
       nullptr},
      {"query-comment-pattern", "",
       "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp "
       "describing desired part of comment."},
      {"tags-sync-mode", "merge", nullptr},
      {"pid-dir", "/var/run", nullptr},
  };
  // The ASSERT stops at the first missing name, because `f` is dereferenced just after it.
  for (const auto& c : cases) {
    const config::Flag* f = a.cfg.flags().Lookup(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    // The default text is the option's text form: durations read like "1h0m0s", and string slices
    // are joined by commas, as with aggr-uri.
    EXPECT_EQ(f->default_text, c.def) << c.name;
    if (c.help) {
      EXPECT_EQ(f->usage, c.help) << c.name;
    }
  }
  // This counts every flag the Config holds, so adding or removing any option changes it.
  EXPECT_EQ(a.cfg.flags().flags().size(), 79u);
}

TEST(AgentOptions, HelpSecretShowsHiddenAndMasksToken) {
  Agent a;
  // The token is given a value here so the test can check that the value never appears in the
  // usage text.
  ASSERT_TRUE(a.cfg.Parse({"--api-token=abc"}).ok());
  std::string shown = a.cfg.UsageText(false);
  std::string all = a.cfg.UsageText(true);
  for (const char* hidden : {"-skip-certs", "-dry-run", "-license", "-help-secret", "-pid-dir",
                             "-max-cardinality-slots", "-build-version"}) {
    // The two leading spaces and the trailing "=" tie the match to the option's own entry, so a
    // name inside help text does not count.
    EXPECT_EQ(shown.find(std::string("  ") + hidden + "="), std::string::npos) << hidden;
    EXPECT_NE(all.find(std::string("  ") + hidden + "="), std::string::npos) << hidden;
  }
  // A sensitive option shows "<sensitive>" in its padded column, and its real value appears
  // nowhere.
  EXPECT_NE(all.find("  -api-token                   \"<sensitive>\"\n"), std::string::npos);
  EXPECT_EQ(all.find("abc"), std::string::npos);
  EXPECT_TRUE(a.cfg.CurrentConfig()["api-token"].sensitive);
}

TEST(AgentOptions, ValueRules) {
  Agent a;
  // Three bytes exceed the two delimiters, name/value and pairs.
  EXPECT_EQ(a.cfg.Parse({"--tag-delimiters=abc"}).message(),
            "invalid value \"abc\" for flag -tag-delimiters: too many delimiters provided");
  // Each parse gets a fresh Agent, so values left by one parse cannot leak into the next.
  Agent b;
  ASSERT_TRUE(b.cfg.Parse({"--tag-delimiters=:", "--enable-offhost=query-log"}).ok());
  // A single delimiter is padded with a space, so ":" becomes ": ".
  EXPECT_EQ(b.o.tag_delimiters.String(), ": ");
  EXPECT_TRUE(b.o.enable_offhost.Is("query-log"));
  Agent c;
  // Only the registered spelling "query-log" is accepted, so "querylog" is refused.
  EXPECT_FALSE(c.cfg.Parse({"--enable-offhost=querylog"}).ok());
}

TEST(AgentOptions, RegistrationNeedsANamedConfig) {
  config::Config cfg;
  Options o;
  // Without SetUpConfig the Config has no name, and registration throws Failure.
  EXPECT_THROW(RegisterAgentOptions(cfg, o), Failure);
}

TEST(AgentOptions, LicenseText) {
  std::string_view text = LicenseText();
  // The name "tw-vitess-metrics" is 17 characters, plus the newline, which makes the 18 bytes
  // checked.
  EXPECT_EQ(text.substr(0, 18), "tw-vitess-metrics\n");
  for (const char* lib : {"libcurl4", "libssl3", "zlib1g", "libre2-9", "libfmt9",
                          "nlohmann-json3-dev", "liblzma5", "libstdc++6"}) {
    // Each library name must stand on a line of its own.
    EXPECT_NE(text.find(std::string("\n") + lib + "\n"), std::string::npos) << lib;
  }
  EXPECT_NE(text.find("TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION"),
            std::string::npos);
}

TEST(AgentOptions, BuildDescription) {
  std::string d = BuildDescription();
  // An rfind starting at position 0 is a starts-with test.
  EXPECT_EQ(d.rfind("# Built ", 0), 0u);
  EXPECT_NE(d.find(" (static) "), std::string::npos);
  EXPECT_EQ(d.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace tw::metricagent
