// The whole configuration step in a child process: how it ends the process
// on bad input and what it leaves behind on success.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "agents/metricagent/configure.h"
#include "agents/metricagent/sample_text_white_list.h"

namespace tw::metricagent {
namespace {

void Configure(std::vector<const char*> args, bool quiet = false) {
  if (quiet && std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  args.insert(args.begin(), "tw-vitess-metrics");
  SetUpConfig(AgentConfig());
  RegisterProgramOptions(AgentConfig(), Flags());
  ConfigureAgent(static_cast<int>(args.size()), args.data(), "vitess");
}

class ConfigureAgentExit : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ConfigureAgentExit, FatalConditions) {
  struct Case {
    std::vector<const char*> args;
    int status;
    const char* stderr_pattern;
  } cases[] = {
      {{"--log-type=stderr"}, 1, "\\[FATAL\\] pid\\[[0-9]+\\] host-id flag required\\."},
      {{"--host-id=5"}, 3, "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required\\."},
      {{"--nope"}, 1, "\\[FATAL\\] pid\\[[0-9]+\\] flag provided but not defined: -nope"},
      {{"--host-id=5", "--api-token=t", "--log-type=journal"}, 1,
       "illegal value for --log-type: journal"},
      {{"--host-id=5", "--api-token=t", "--log-type=stderr", "--tags-sync-mode=Merge"}, 1,
       "Illegal value for --tags-sync-mode: \"Merge\""},
      {{"--host-id=5", "--api-token=t", "--log-type=stderr", "--query-comment-pattern=("}, 1,
       "Invalid query-comment-pattern regexp \"\\(\" : "},
      {{"--host-id=5", "--api-token=t", "--log-type=stderr", "--strip-columns-regexp=["}, 1,
       "Invalid strip-columns-regexp regexp \"\\[\" : "},
      {{"--license"}, 0, ""},
      {{"--help-secret"}, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(Configure(c.args, c.status == 0), ::testing::ExitedWithCode(c.status), c.stderr_pattern)
        << c.args[0];
  }
}

TEST_F(ConfigureAgentExit, SuccessLeavesProcessWideSettings) {
  auto run = [] {
    Configure({"--host-id=42", "--api-token=t", "--log-type=stderr",
               "--credentials-file=/etc/creds_%h_%t.json", "--max-sample-length=0",
               "--max-digest-length=-1", "--sample-text-whitelist=12, x, 13",
               "--query-comment-pattern=*", "--disable-sampling", "--disable-sampling-text"});
    const Options& o = Flags();
    bool ok = o.credentials_file == "/etc/creds_42_vitess.json" &&
              o.max_sample_length == 63488 && o.max_important_sample_length == 63488 &&
              o.max_digest_length == 65000 && WhiteList().Get(12) && !WhiteList().Get(13) &&
              QueryCommentRestriction().on && QueryCommentRestriction().pattern == nullptr;
    std::exit(ok ? 0 : 9);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              "starting \\(binding \\), sending to \\[/var/run/tarnwhistle/tw-aggregator/ipc.gob "
              "127.0.0.1:8034\\] and https://api.tarnwhistle.com/api(.|\n)*"
              "Ignoring sample-text-whitelist due to error: strconv.ParseUint: parsing \"x\": "
              "invalid syntax(.|\n)*"
              "Sampling is disabled: Samples will not be sent to the API");
}

}  // namespace
}  // namespace tw::metricagent
