// The whole configuration step in a child process: how it ends the process
// on bad input and what it leaves behind on success.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agents/metricagent/configure.h"
#include "agents/metricagent/sample_text_white_list.h"
#include "xnet/testing/child.h"
#include "xnet/testing/servers.h"

namespace tw::metricagent {
namespace {

// Each call builds the configuration from SetUpConfig and puts the program name in as argv[0].
// When quiet is set, stdout goes to /dev/null so that --license and --help-secret output stays out
// of the test log; if the redirect fails, abort shows up as a wrong exit status.
Agent Configure(std::vector<const char*> args, bool quiet = false) {
  if (quiet && std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  args.insert(args.begin(), "tw-vitess-metrics");
  SetUpConfig(AgentConfig());
  RegisterProgramOptions(AgentConfig(), Flags());
  return ConfigureAgent(static_cast<int>(args.size()), args.data(), "vitess");
}

class ConfigureAgentExit : public ::testing::Test {
 protected:
  // With "threadsafe", each EXPECT_EXIT re-runs the test binary, so every child starts with fresh
  // process-wide state: Flags, WhiteList, the comment restriction and the lock.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Cases that want a later check to fail pass --fetch-config=false, so no API call is made, and
// --log-type=stderr, so the fatal line reaches the stderr matcher. The refused case takes a free
// port so that nothing answers the fetch, which gives status 7.
TEST_F(ConfigureAgentExit, FatalConditions) {
  // A loopback port nobody listens on: the fetch is refused.
  const std::string refused_api =
      "--api-uri=http://127.0.0.1:" + std::to_string(xnet::testing::FreePort()) + "/api";
  struct Case {
    std::vector<const char*> args;
    int status;
    const char* stderr_pattern;
  } cases[] = {
      {{"--log-type=stderr"}, 1, "\\[FATAL\\] pid\\[[0-9]+\\] host-id flag required\\."},
      {{"--host-id=5"}, 3, "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required\\."},
      {{"--nope"}, 1, "\\[FATAL\\] pid\\[[0-9]+\\] flag provided but not defined: -nope"},
      {{"--host-id=5", "--api-token=t", "--fetch-config=false", "--log-type=journal"},
       1,
       "illegal value for --log-type: journal"},
      {{"--host-id=5", "--api-token=t", "--fetch-config=false", "--log-type=stderr",
        "--tags-sync-mode=Merge"},
       1,
       "Illegal value for --tags-sync-mode: \"Merge\""},
      {{"--host-id=5", "--api-token=t", "--fetch-config=false", "--log-type=stderr",
        "--query-comment-pattern=("},
       1,
       "Invalid query-comment-pattern regexp \"\\(\" : "},
      {{"--host-id=5", "--api-token=t", "--fetch-config=false", "--log-type=stderr",
        "--query-whitelist-pattern=(a"},
       1,
       "\\[FATAL\\] pid\\[[0-9]+\\] Invalid whitelist pattern: missing \\)"},
      {{"--host-id=5", "--api-token=t", "--fetch-config=false", "--log-type=stderr",
        "--query-blacklist-pattern=(a)\\1"},
       1,
       "Invalid blacklist pattern: invalid escape sequence"},
      {{"--host-id=5", "--api-token=t", "--fetch-config=false", "--log-type=stderr",
        "--strip-columns-regexp=["},
       1,
       "Invalid strip-columns-regexp regexp \"\\[\" : "},
      {{"--host-id=5", "--api-token=t", "--proxy-uri=ftp://proxy:21"},
       4,
       "\\[FATAL\\] pid\\[[0-9]+\\] bad proxy: unknown scheme ftp"},
      {{"--host-id=5", "--api-token=t", refused_api.c_str()},
       7,
       "\\[FATAL\\] pid\\[[0-9]+\\] failed to get config from the API: Get "
       "\"http://127\\.0\\.0\\.1:[0-9]+/api/v2/hosts/5/agents/tw-vitess-metrics/config\": "},
      {{"--host-id=5", "--api-token=t", "--fetch-config=false", "--log-type=stderr",
        "--binding=HN=ffffffffffff@(127.0.0.1:15000)"},
       1,
       "\\[FATAL\\] pid\\[[0-9]+\\] invalid binding namespace "
       "HN=ffffffffffff@\\(127\\.0\\.0\\.1:15000\\)"},
      {{"--host-id=5", "--api-token=t", "--fetch-config=false", "--log-type=stderr",
        "--binding=vt@127.0.0.1:15000"},
       1,
       "invalid binding namespace vt@127\\.0\\.0\\.1:15000"},
      {{"--license"}, 0, ""},
      {{"--help-secret"}, 0, ""},
  };
  for (const auto& c : cases) {
    // Cases with status 0 run quietly and expect an empty pattern, which matches any output. The
    // first argument labels a failing case.
    EXPECT_EXIT(Configure(c.args, c.status == 0), ::testing::ExitedWithCode(c.status),
                c.stderr_pattern)
        << c.args[0];
  }
}

TEST_F(ConfigureAgentExit, SuccessLeavesProcessWideSettings) {
  auto run = [] {
    // Traces: max-sample-length=0 becomes 63488 for both lengths; max-digest-length=-1 becomes
    // 65000; "*" turns the restriction on with a null pattern; "0:3306" comes back as "[::]:3306".
    const Agent agent = Configure({"--host-id=42", "--api-token=t", "--fetch-config=false", "--log-type=stderr",
               "--credentials-file=/etc/creds_%h_%t.json", "--max-sample-length=0",
               "--max-digest-length=-1", "--sample-text-whitelist=12, x, 13",
               "--query-comment-pattern=*", "--disable-sampling", "--disable-sampling-text",
               "--binding=127.0.0.1:15000,0:3306"});
    const Options& o = Flags();
    bool ok = o.credentials_file == "/etc/creds_42_vitess.json" && o.max_sample_length == 63488 &&
              o.max_important_sample_length == 63488 && o.max_digest_length == 65000 &&
              WhiteList().Get(12) && !WhiteList().Get(13) && QueryCommentRestriction().on &&
              QueryCommentRestriction().pattern == nullptr && agent.patterns != nullptr &&
              agent.security_gateway == nullptr &&  // sample text disabled: no gateway
              o.binding == "127.0.0.1:15000,[::]:3306";
    // The child reports through its exit status, with 9 meaning a check failed, because
    // EXPECT_EXIT sees only the status and stderr.
    std::exit(ok ? 0 : 9);
  };
  // The pattern also checks that the starting line shows the unrewritten binding text and the
  // aggregator and API addresses that apply when none are given.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              "starting \\(binding 127.0.0.1:15000,0:3306\\), sending to \\[/var/run/tarnwhistle/tw-aggregator/ipc.gob "
              "127.0.0.1:8034\\] and https://api.tarnwhistle.com/api(.|\n)*"
              "Ignoring sample-text-whitelist due to error: strconv.ParseUint: parsing \"x\": "
              "invalid syntax(.|\n)*"
              "Sampling is disabled: Samples will not be sent to the API");
}

TEST_F(ConfigureAgentExit, SecurityGatewayOnlyWhenTextMaySeeIt) {
  auto run = [](const char* extra) {
    const Agent agent =
        Configure({"--host-id=42", "--api-token=t", "--fetch-config=false", "--log-type=stderr",
                   "--security-gateway=https://sg.example:8443", "--query-blacklist-pattern=secret",
                   extra});
    const bool blocks = !agent.patterns->CanSample("select secret");
    // Exit 10 means the blacklist blocks and a gateway exists, 11 means it blocks with no gateway,
    // and 9 means the blacklist did not block. --dry-run still gets a gateway; the other two flags
    // remove it.
    std::exit(blocks ? (agent.security_gateway ? 10 : 11) : 9);
  };
  EXPECT_EXIT(run("--dry-run"), ::testing::ExitedWithCode(10),
              "Sample text will be sent to Security Gateway at https://sg.example:8443");
  EXPECT_EXIT(run("--disable-sampling-text"), ::testing::ExitedWithCode(11), "");
  EXPECT_EXIT(run("--disable-sampling"), ::testing::ExitedWithCode(11), "");
}

}  // namespace
}  // namespace tw::metricagent

namespace tw::metricagent {
namespace {

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15+16 as windowBits makes zlib expect a gzip wrapper.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "";
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  // Output is limited to 64 KiB. Larger or malformed input never reaches Z_STREAM_END, so the
  // result is empty.
  out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
  inflateEnd(&zs);
  return out;
}

// The configuration comes from the API (without overriding the command line
// or --dyn-sample-text), is reported back with the token masked, and the
// client is left behind as the process-wide one.
TEST_F(ConfigureAgentExit, FetchesAndReportsConfigurationThroughTheApi) {
  xnet::testing::HttpServer api([](const xnet::testing::SeenRequest& req, int fd) {
    // GET gets the settings and any other method gets "{}". 123 is in range and survives clamping,
    // log-level 2 loses to the command line's 4, and the fetched dyn-sample-text is discarded.
    std::string body =
        req.method == "GET"
            ? R"({"max-digest-length":"123","log-level":"2","dyn-sample-text":"true"})"
            : "{}";
    xnet::testing::WriteAll(fd, xnet::testing::HttpServer::Reply(200, body));
  });
  auto run = [&] {
    const std::string uri = "--api-uri=" + api.url("/api");
    const Agent agent = Configure(
        {"--host-id=42", "--api-token=s3cret", "--log-type=stderr", "--log-level=4", uri.c_str()});
    const Options& o = Flags();
    // Requests come out in arrival order, fetch first and report second; a missing request fails
    // the check.
    auto get = api.requests().TryRecv();
    auto put = api.requests().TryRecv();
    bool ok = o.max_digest_length == 123 && o.log_level == 4 && !o.dyn_sample_text && get &&
              get->method == "GET" &&
              get->target == "/api/v2/hosts/42/agents/tw-vitess-metrics/config" &&
              get->Header("Authorization") == "Bearer s3cret" && put && put->method == "PUT" &&
              put->target == "/api/v2/hosts/42/agents/tw-vitess-metrics/config/current?version=1" &&
              Gunzip(put->body).find(R"("api-token":{"value":"secret",)") != std::string::npos &&
              Gunzip(put->body).find("s3cret") == std::string::npos && agent.api != nullptr &&
              !agent.api->ReadOnly();
    std::exit(ok ? 0 : 9);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "starting");
}

}  // namespace
}  // namespace tw::metricagent
