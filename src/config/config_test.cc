/*
 * Exercises Config end to end through TestOptions. It parses command-line arguments, environment
 * entries, configuration files and a paged parameter store, then reads back each option's value
 * and recorded source with CurrentConfig. Precedence is one table: each row builds temporary
 * files, an environment and store pages, parses, may apply a later source through
 * SetMultipleWithSource, and checks which source won. The other tests pin exact command-line error
 * messages, environment name mapping, file errors that must not echo a secret, version and help
 * exits, store failures, paging limits and registration errors raised as Failure.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "config/testing/options.h"

namespace tw::config {
namespace {

using testing::ExitCalled;
using testing::TempDir;
using testing::TestOptions;

// Every input one Precedence row can supply. A row fills only the members its case needs. pages
// maps a store path to its pages in request order, each page being a list of parameters.
struct Sources {
  std::vector<std::string> args = {};
  std::vector<std::string> env = {};
  std::vector<std::string> files = {};  // contents, read in this order
  std::string ps_prefix = {};           // parameter store prefixes
  std::map<std::string, std::vector<std::vector<Parameter>>> pages = {};
  Settings api = {};                    // a later source named "api"
};

// want_source is the source CurrentConfig should report. "cmdline" is rewritten before comparison.
// An empty string is expected when the option stays at its default, as in "unset option keeps its
// default".
struct PrecedenceCase {
  const char* name;
  Sources in;
  const char* option;
  const char* want_value;
  const char* want_source;
};

// Worked example for the row "environment bundle beats file": TW_PRESET=fast selects the fast
// bundle, which sets log-type to stderr ahead of the file's syslog, and the source is recorded as
// "environ". For "first parameter store prefix wins", "/a" is listed before "/b/", so api-token
// keeps "first".
TEST(Config, Precedence) {
  const PrecedenceCase cases[] = {
      {"command line beats environment with the same value",
       {{"--log-type=syslog"}, {"TW_LOG_TYPE=syslog"}}, "log-type", "syslog", "cmdline"},
      {"environment beats file", {{}, {"TW_LOG_TYPE=stderr"}, {R"({"log-type":"syslog"})"}},
       "log-type", "stderr", "environ"},
      {"first file beats second",
       {{}, {}, {R"({"log-type":"syslog"})", R"({"log-type":"stderr"})"}}, "log-type", "syslog",
       "cfgfile"},
      {"command-line bundle beats environment", {{"--preset=fast"}, {"TW_LOG_TYPE=syslog"}},
       "log-type", "stderr", "cmdline"},
      {"command line beats its own bundle", {{"--preset=fast", "--log-type=syslog"}}, "log-type",
       "syslog", "cmdline"},
      {"environment beats environment bundle", {{}, {"TW_PRESET=fast", "TW_LOG_TYPE=syslog"}},
       "log-type", "syslog", "environ"},
      {"environment bundle beats file", {{}, {"TW_PRESET=fast"}, {R"({"log-type":"syslog"})"}},
       "log-type", "stderr", "environ"},
      {"later file beats bundle of an earlier file",
       {{}, {}, {R"({"preset":"fast"})", R"({"log-type":"syslog"})"}}, "log-type", "syslog",
       "cfgfile"},
      {"file bundle beats parameter store",
       {{}, {}, {R"({"preset":"fast"})"}, "/a", {{"/a/", {{{"/a/log-type", "syslog"}}}}}},
       "log-type", "stderr", "cfgfile"},
      {"first parameter store prefix wins",
       {{}, {}, {}, "/a,/b/",
        {{"/a/", {{{"/a/api-token", "first"}}}}, {"/b/", {{{"/b/api-token", "second"}}}}}},
       "api-token", "first", "awsps"},
      {"parameter store pages are followed",
       {{}, {}, {}, "/a", {{"/a/", {{{"/a/x", "1"}}, {{"/a/log-level", "6"}}}}}}, "log-level",
       "6", "awsps"},
      {"earlier page wins within a prefix",
       {{}, {}, {}, "/a", {{"/a/", {{{"/a/log-level", "5"}}, {{"/a/log-level", "6"}}}}}},
       "log-level", "5", "awsps"},
      {"parameter store beats later sources",
       {{}, {}, {}, "/a", {{"/a/", {{{"/a/log-level", "5"}}}}}, {{"log-level", "6"}}},
       "log-level", "5", "awsps"},
      {"later source beats the default", {{}, {}, {}, "", {}, {{"log-level", "6"}}}, "log-level",
       "6", "api"},
      {"later source selects a bundle", {{}, {}, {}, "", {}, {{"preset", "loud"}}}, "log-level",
       "6", "api"},
      {"later plain setting beats its bundle",
       {{}, {}, {}, "", {}, {{"preset", "loud"}, {"log-level", "2"}}}, "log-level", "2", "api"},
      {"unset option keeps its default", {}, "log-type", "file", ""},
      {"command-line value equal to the default is recorded", {{"--log-type=file"}}, "log-type",
       "file", "cmdline"},
      {"empty command-line value blocks later sources but records nothing",
       {{"--profiling="}, {"TW_PROFILING=cpu/30s"}, {R"({"profiling":"cpu/1s"})"}}, "profiling",
       "", ""},
      {"bad environment value is ignored", {{}, {"TW_LOG_LEVEL=high"}, {R"({"log-level":2})"}},
       "log-level", "2", "cfgfile"},
      {"bad parameter store value is ignored",
       {{}, {}, {}, "/a", {{"/a/", {{{"/a/log-level", "x"}}}}}}, "log-level", "4", ""},
      {"environment entry in the wrong prefix case is ignored", {{}, {"tw_LOG_TYPE=syslog"}},
       "log-type", "file", ""},
      {"number in a file", {{}, {}, {R"({"max-tag-slots":999999})"}}, "max-tag-slots", "999999",
       "cfgfile"},
      {"large number written as a string", {{}, {}, {R"({"max-tag-slots":"1000000"})"}},
       "max-tag-slots", "1000000", "cfgfile"},
      {"list option from the command line", {{"--aggr-uri=,a,,b,"}}, "aggr-uri", "a,b",
       "cmdline"},
      {"duration in a file", {{}, {}, {R"({"robust-timeout":"1m30s"})"}}, "robust-timeout",
       "1m30s", "cfgfile"},
      {"float in the environment", {{}, {"TW_SAMPLE_INTERVAL=2.5e1"}}, "sample-interval", "25",
       "environ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string list;
    // Files are named f0.conf, f1.conf and so on, and their paths are joined with commas in row
    // order. Two files give "<dir>/f0.conf,<dir>/f1.conf", and the first one listed wins.
    for (std::size_t i = 0; i < c.in.files.size(); ++i) {
      if (i > 0) list += ",";
      list += dir.Write("f" + std::to_string(i) + ".conf", c.in.files[i]);
    }
    // The comma list is handed to TestOptions as its default file list, so these files are read
    // without any --config-file argument.
    TestOptions o(list);
    o.cfg.environment = c.in.env;
    o.cfg.parameter_store_prefix = c.in.ps_prefix;
    o.pages = c.in.pages;
    o.UseStore();
    Status st = o.cfg.Parse(c.in.args);
    ASSERT_TRUE(st.ok()) << st.message();
    // The later source is applied only after Parse has finished, and only when the row gives one.
    if (!c.in.api.empty()) o.cfg.SetMultipleWithSource("api", c.in.api);
    CurrentOptions cur = o.cfg.CurrentConfig();
    // ASSERT inside the loop returns from the whole test, so a missing option also skips every
    // remaining row.
    ASSERT_TRUE(cur.count(c.option));
    EXPECT_EQ(cur[c.option].value, c.want_value);
    // Parse(args) records explicit arguments under "args".
    std::string want_source = c.want_source;
    if (want_source == "cmdline") want_source = "args";
    EXPECT_EQ(cur[c.option].source, want_source);
  }
}

// argv[0] is the program name and is not parsed. "-host-id=7" uses one dash with an attached
// value. "rest" is a non-option, so the "--dry-run" after it is never applied. Unlike Parse, this
// entry point records "cmdline" as the source.
TEST(Config, ProcessArgumentsAreRecordedAsCmdline) {
  TestOptions o;
  const char* argv[] = {"tw-test", "--log-type", "syslog", "-host-id=7", "rest", "--dry-run"};
  ASSERT_TRUE(o.cfg.ParseProcessArgs(6, argv).ok());
  auto cur = o.cfg.CurrentConfig();
  EXPECT_EQ(cur["log-type"].source, "cmdline");
  EXPECT_EQ(o.host_id, 7u);
  EXPECT_FALSE(o.dry_run);  // parsing stops at the first non-option
}

// Each row parses once into a fresh TestOptions and compares the exact message. In the last two
// rows, "--" and "-" both end parsing, so the unknown "--no-such" that follows them is never
// reached.
TEST(Config, CommandLineSyntax) {
  struct Case {
    std::vector<std::string> args;
    const char* err;  // empty: success
  } cases[] = {
      {{"-host-id", "5", "--dry-run", "-skip-certs=true"}, ""},
      {{"--dry-run=maybe"}, "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {{"--host-id"}, "flag needs an argument: -host-id"},
      {{"--no-such"}, "flag provided but not defined: -no-such"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--host-id=-1"}, "invalid value \"-1\" for flag -host-id: parse error"},
      {{"--max-tag-slots=1e+06"}, "invalid value \"1e+06\" for flag -max-tag-slots: parse error"},
      {{"--aggr-uri=,"}, "invalid value \",\" for flag -aggr-uri: empty list"},
      {{"--enable-offhost=querylog"},
       "invalid value \"querylog\" for flag -enable-offhost: value not allowed"},
      {{"--preset=slow"}, "invalid value \"slow\" for flag -preset: invalid bundle value slow"},
      {{"--robust-timeout=5"}, "invalid value \"5\" for flag -robust-timeout: parse error"},
      {{"--", "--no-such"}, ""},
      {{"-", "--no-such"}, ""},
  };
  for (const auto& c : cases) {
    TestOptions o;
    Status st = o.cfg.Parse(c.args);
    // An empty err expects success, and the ok status's message must then compare equal to "".
    EXPECT_EQ(st.message(), c.err) << c.args[0];
  }
  TestOptions o;
  ASSERT_TRUE(o.cfg.Parse({"-host-id", "0x10", "--dry-run", "--enable-offhost", "query-log",
                           "--robust-timeout=1h30m", "--log-level=-1"})
                  .ok());
  // "0x10" is accepted as hexadecimal and gives 16. "1h30m" gives 90 minutes. log-level takes a
  // negative value when it is attached with "=".
  EXPECT_EQ(o.host_id, 16u);
  EXPECT_TRUE(o.dry_run);
  EXPECT_TRUE(o.offhost.Is("query-log"));
  EXPECT_EQ(o.robust_timeout, std::chrono::minutes(90));
  EXPECT_EQ(o.log_level, -1);
}

// Normalize keeps only entries that start with exactly "TW_". It lowercases the rest of the name,
// turns underscores into dashes and splits at the first "=". So "TW_Api-Token=a=b" becomes
// api-token with value "a=b", while "tw_", "TWX_", "PATH" and an entry without "=" are dropped.
TEST(Config, EnvironmentMapping) {
  TestOptions o;
  Settings got = o.cfg.Normalize({"TW_LOG_TYPE=syslog", "TW_log_level=5", "TW_Api-Token=a=b",
                                  "tw_DRY_RUN=true", "TWX_HOST_ID=1", "TW_NOVALUE", "PATH=/bin"});
  EXPECT_EQ(got, (Settings{{"log-type", "syslog"}, {"log-level", "5"}, {"api-token", "a=b"}}));

  // An unknown TW_ option does not make Parse fail, and the known TW_HOST_ID next to it still
  // applies.
  o.cfg.environment = std::vector<std::string>{"TW_NO_SUCH_OPTION=1", "TW_HOST_ID=12"};
  ASSERT_TRUE(o.cfg.Parse({}).ok());
  EXPECT_EQ(o.host_id, 12u);

  TestOptions bad;
  bad.cfg.env_prefix = "T=W";
  EXPECT_EQ(bad.cfg.Parse({}).message(), "invalid character in environment prefix: '='");
}

TEST(Config, ConfigurationFiles) {
  TempDir dir;
  std::string missing = dir.Path("missing.conf");
  {
    // Each block builds its own TestOptions, so no state carries from one check to the next.
    TestOptions o(missing);  // a missing file of the default list is skipped
    EXPECT_TRUE(o.cfg.Parse({}).ok());
  }
  {
    TestOptions o(missing);
    // A missing file named explicitly on the command line is an error, unlike the same file in the
    // default list.
    EXPECT_EQ(o.cfg.Parse({"--config-file=" + missing}).message(),
              "open " + missing + ": no such file or directory");
  }
  {
    TestOptions o;
    o.cfg.environment = std::vector<std::string>{"TW_CONFIG_FILE=" + missing};
    EXPECT_FALSE(o.cfg.Parse({}).ok());
  }
  {
    // A directory in the default file list is skipped like a missing file.
    TestOptions o(dir.dir());  // a directory cannot be read and is skipped
    EXPECT_TRUE(o.cfg.Parse({}).ok());
  }
  struct Case {
    const char* content;
    const char* err_suffix;  // empty: success
  } cases[] = {
      {R"({"max-tag-slots":1000000})",
       ": invalid value \"1e+06\" for flag -max-tag-slots: parse error"},
      {R"({"log-level":"loud"})", ": invalid value \"loud\" for flag -log-level: parse error"},
      {R"({"dry-run":[1,"a"]})", ": invalid value \"[1 a]\" for flag -dry-run: parse error"},
      {R"({"no-such-option":"x", "log-type":"syslog"})", ""},
      {R"({"log-type":)", "parse error"},
      // A broken secret is located, never echoed.
      {"{\"api-token\":\"MARKabc123\n\"}", ": parse error at line 2, column 0: syntax error"},
      {R"(["log-type"])", ": json: cannot unmarshal array into an object of options"},
      {"null", ""},
  };
  for (const auto& c : cases) {
    // Every row rewrites the same c.conf, so each TestOptions reads only that row's content.
    std::string path = dir.Write("c.conf", c.content);
    TestOptions o(path);
    Status st = o.cfg.Parse({});
    if (*c.err_suffix == '\0') {
      EXPECT_TRUE(st.ok()) << c.content << ": " << st.message();
    } else {
      EXPECT_NE(st.message().find(c.err_suffix), std::string::npos)
          << c.content << ": " << st.message();
      // rfind(path, 0) == 0 holds only when the message begins with the file's path.
      EXPECT_EQ(st.message().rfind(path, 0), 0u) << st.message();
      // This runs for every failing row, not just the secret one, so no file error may contain
      // MARK.
      EXPECT_EQ(st.message().find("MARK"), std::string::npos) << st.message();
    }
  }
  // Unknown members are ignored without being reported.
  std::string path = dir.Write("d.conf", R"({"no-such-option":"x", "log-type":"syslog"})");
  TestOptions o(path);
  ASSERT_TRUE(o.cfg.Parse({}).ok());
  EXPECT_EQ(o.log_type, "syslog");
  EXPECT_EQ(o.cfg.CurrentConfig().count("no-such-option"), 0u);
}

// In TestOptions the exit hook throws ExitCalled, and everything written to stdout collects in
// o.out. Version can be requested from the environment as well as from the command line.
TEST(Config, VersionAndHelpExit) {
  {
    TestOptions o;
    o.cfg.environment = std::vector<std::string>{"TW_VERSION=true"};
    try {
      (void)o.cfg.Parse({});
      FAIL() << "no exit";
    } catch (const ExitCalled& e) {
      EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(o.out, "tw-test version 1.2.3\n");
  }
  {
    TestOptions o;
    EXPECT_THROW((void)o.cfg.Parse({"--build-version"}), ExitCalled);
    EXPECT_EQ(o.out, "# Built today\n");
  }
  {
    // Bad values in the parameter store do not keep help from showing.
    TestOptions o;
    o.cfg.parameter_store_prefix = "/a";
    o.pages = {{"/a/", {{{"/a/log-level", "bad"}}}}};
    o.UseStore();
    // The bad log-level in the store does not stop "-h" from printing UsageText(false).
    EXPECT_THROW((void)o.cfg.Parse({"-h"}), ExitCalled);
    EXPECT_EQ(o.out, o.cfg.UsageText(false));
  }
  {
    TestOptions o;
    EXPECT_THROW((void)o.cfg.Parse({"--help-json"}), ExitCalled);
    EXPECT_EQ(o.out, o.cfg.UsageJSON(false, false));
  }
}

// The first block calls no UseStore, so a prefix alone fails with the client-creation message. An
// error from the store, and a store that gives no response, both end Parse with their own message
// unchanged.
TEST(Config, ParameterStoreFailures) {
  {
    TestOptions o;
    o.cfg.parameter_store_prefix = "/a";
    EXPECT_EQ(o.cfg.Parse({}).message(), "Failed to create ssm client");
  }
  {
    TestOptions o;
    o.cfg.parameter_store_prefix = "/a";
    o.store_fail = Status::Error("AccessDenied");
    o.UseStore();
    EXPECT_EQ(o.cfg.Parse({}).message(), "AccessDenied");
  }
  {
    TestOptions o;
    o.cfg.parameter_store_prefix = "/a";
    o.store_no_response = true;
    o.UseStore();
    EXPECT_EQ(o.cfg.Parse({}).message(), "unexpected EOF");
  }
  {
    // A repeated token ends the walk; a name outside the prefix is used whole;
    // a name no longer than the prefix is dropped.
    TestOptions o;
    o.cfg.parameter_store_prefix = "/agent/x";
    o.store_repeat_token = true;
    o.pages = {{"/agent/x/", {{{"log-type-but-long-name", "x"}, {"/agent/x/", "y"}}}}};
    o.UseStore();
    ASSERT_TRUE(o.cfg.Parse({}).ok());
    // Requests are recorded as "<path> <token>", with "-" when there is no token. The prefix
    // "/agent/x" is queried as "/agent/x/". The second request carries "/agent/x/#0", and the
    // repeat of that token ends the walk after two requests.
    EXPECT_EQ(o.store->requests,
              (std::vector<std::string>{"/agent/x/ -", "/agent/x/ /agent/x/#0"}));
  }
}

// A store whose continuation tokens go round in a cycle, or never end, must
// not hold the start-up for ever.
TEST(Config, ParameterStorePagingEnds) {
  struct Case {
    const char* what;
    std::vector<std::string> cycle;
    bool endless;
    std::size_t want_requests;
    const char* want_error;  // empty: success
  };
  // Worked counts: in the first row the requests carry no token, then #1, then #2; the next token
  // #1 was already seen, so there are 3 requests. In the second row the requests carry none, #1,
  // #2 and #3, and the returning #2 stops it at 4. The endless row stops at 100 requests with an
  // error.
  const Case cases[] = {
      {"tokens A, B, A, B", {"/a/#1", "/a/#2"}, false, 3, ""},
      {"a token that comes back later", {"/a/#1", "/a/#2", "/a/#3", "/a/#2"}, false, 4, ""},
      {"a new token on every page", {}, true, 100,
       "parameter store: more than 100 pages under \"/a/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestOptions o;
    o.cfg.parameter_store_prefix = "/a";
    o.store_token_cycle = c.cycle;
    o.store_endless = c.endless;
    o.pages = {{"/a/", {{{"/a/log-type", "syslog"}}}}};
    o.UseStore();
    Status st = o.cfg.Parse({});
    EXPECT_EQ(st.message(), c.want_error);
    EXPECT_EQ(o.store->requests.size(), c.want_requests);
  }
}

// Options that already had a value before this call keep it: preset, dry-run and log-type are
// unchanged. A bad log-level is ignored and leaves the default 4. An unknown name is ignored. Only
// host-id is taken, under "api". A second call cannot override host-id either, because "api" has
// now set it.
TEST(Config, SetMultipleWithSourceLeavesEarlierSourcesAlone) {
  TestOptions o;
  o.cfg.environment = std::vector<std::string>{"TW_LOG_TYPE=stderr"};
  ASSERT_TRUE(o.cfg.Parse({"--preset=fast"}).ok());
  // preset is already selected: neither it nor the options it set change.
  o.cfg.SetMultipleWithSource("api", {{"preset", "loud"},
                                      {"dry-run", "false"},
                                      {"log-level", "bad"},
                                      {"host-id", "9"},
                                      {"nope", "1"}});
  auto cur = o.cfg.CurrentConfig();
  EXPECT_EQ(cur["preset"].value, "fast");
  EXPECT_TRUE(o.dry_run);
  EXPECT_EQ(cur["log-type"].value, "stderr");  // from the command-line bundle
  EXPECT_EQ(cur["log-type"].source, "args");
  EXPECT_EQ(cur["log-level"].value, "4");
  EXPECT_EQ(cur["host-id"].source, "api");
  o.cfg.SetMultipleWithSource("later", {{"host-id", "10"}});
  EXPECT_EQ(o.host_id, 9u);
}

// CurrentConfig returns a sensitive value unmasked and only marks it as sensitive. Options such as
// skip-certs and h are still listed.
TEST(Config, CurrentConfigFlagsSensitiveAndHidden) {
  TestOptions o;
  ASSERT_TRUE(o.cfg.Parse({"--api-token=s3cret"}).ok());
  auto cur = o.cfg.CurrentConfig();
  EXPECT_EQ(cur["api-token"].value, "s3cret");
  EXPECT_TRUE(cur["api-token"].sensitive);
  EXPECT_FALSE(cur["log-type"].sensitive);
  EXPECT_EQ(cur.count("skip-certs"), 1u);
  EXPECT_EQ(cur.count("h"), 1u);
}

// Both registration mistakes throw Failure instead of returning a Status: an int variable, and a
// second registration of an existing name.
TEST(Config, UnsupportedKindIsAProgrammingError) {
  TestOptions o;
  int narrow = 0;
  try {
    o.cfg.Add(&narrow, "narrow", "x");
    FAIL();
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "variable type not supported for option narrow");
  }
  EXPECT_THROW(o.cfg.Add(&o.log_type, "log-type", "again"), Failure);
}

}  // namespace
}  // namespace tw::config
