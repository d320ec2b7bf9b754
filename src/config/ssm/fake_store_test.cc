// The client against the fake store of tests/e2e/fake_ssm.py, which checks
// every signature on its own and pages its answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/ssm/client.h"
#include "config/ssm/environment.h"

// posix_spawn takes this array, so the child inherits this process's real variables, not the
// test's table Env.
extern char** environ;

namespace tw::config::ssm {
namespace {

// This is the one key pair the fake accepts. Each test passes it as "id:secret", with an optional
// third ":token" part, and a request signed with any other pair fails.
constexpr const char* kKeyId = "AKIDFAKE0001";
constexpr const char* kSecret = "fake/secret+key0001";

// The fake store as a child process; it reports its port on its first line.
class FakeStore {
 public:
  // Runs the fake under python3 from the source tree named by TW_TEST_SOURCE_DIR, with args placed
  // after the script path, and blocks until the fake's port line arrives.
  explicit FakeStore(std::vector<std::string> args) {
    const char* root = std::getenv("TW_TEST_SOURCE_DIR");
    if (root == nullptr) throw std::runtime_error("TW_TEST_SOURCE_DIR is not set");
    args.insert(args.begin(), {"/usr/bin/python3", std::string(root) + "/tests/e2e/fake_ssm.py"});
    std::vector<char*> argv;
    // argv points into the strings of args, which outlive the posix_spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto descriptors 0 and 1
    // clears the flag on the copies the child keeps.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // Its standard input stays open while this process lives, so the fake
    // ends with us even when we end abnormally.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stdin_ = in[1];
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Closing the write end here lets the read loop see end of file if the child exits without
    // printing a line, instead of blocking forever.
    close(fds[1]);
    close(in[0]);
    if (rc != 0) throw std::runtime_error("cannot start the fake store");
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    // atoi gives 0 for non-numeric or empty text, which the check below treats as no port.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the fake store did not report a port");
  }
  // Closes the fake's standard input, then sends SIGTERM and reaps the child so that no zombie
  // outlives the test.
  ~FakeStore() {
    close(stdin_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// With a page size of 2, the three parameters directly under /tw/agent/ come back in two pages.
// /tw/agent/deeper/d lies below a non-recursive query, and /tw/other/e lies outside the path.
std::vector<std::string> StoreArgs(const std::string& key, const std::string& region) {
  return {"--key",       key,
          "--region",    region,
          "--page-size", "2",
          "--param",     "/tw/agent/a=1",
          "--param",     "/tw/agent/b=two",
          "--param",     "/tw/agent/c=3",
          "--param",     "/tw/agent/deeper/d=4",
          "--param",     "/tw/other/e=5"};
}

// A private HOME so that no developer's own shared files are read.
class FakeStoreTest : public ::testing::Test {
 protected:
  // The directory name includes the pid, so concurrent test processes do not share it; the
  // destructor removes it.
  FakeStoreTest()
      : home_(std::filesystem::temp_directory_path() / ("ssm-home-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(home_ / ".aws");
  }
  ~FakeStoreTest() override { std::filesystem::remove_all(home_); }

  void WriteAws(const std::string& leaf, const std::string& text) {
    std::ofstream(home_ / ".aws" / leaf) << text;
  }
  // Metadata is disabled so that a failing chain ends with an error instead of contacting the
  // metadata address. Tests that need the metadata or container source build their own map.
  std::map<std::string, std::string> BaseEnv(const FakeStore& fake) const {
    return {{"HOME", home_.string()},
            {"AWS_ENDPOINT_URL_SSM", fake.url()},
            {"AWS_EC2_METADATA_DISABLED", "true"}};
  }
  // Every parameter under `path`, following the continuation tokens.
  static Result<std::vector<Parameter>> All(ParameterStore& store, const std::string& path,
                                            int* pages = nullptr) {
    std::vector<Parameter> out;
    std::optional<std::string> token;
    // n counts requests, so pages ends as the number of pages read. A page without next_token ends
    // the loop, and a page that is nullopt is an error.
    for (int n = 1;; ++n) {
      auto page = store.GetParametersByPath(path, false, true, token);
      if (!page.ok()) return page.status();
      if (!page->has_value()) return Status::Error("no response object");
      for (auto& p : (*page)->parameters) out.push_back(p);
      if (pages != nullptr) *pages = n;
      if (!(*page)->next_token) return out;
      token = (*page)->next_token;
    }
  }
  // Each entry is followed by a space, so every expected string ends with one too.
  static std::string Names(const std::vector<Parameter>& ps) {
    std::string s;
    for (const auto& p : ps) s += p.name + "=" + p.value + " ";
    return s;
  }

  std::filesystem::path home_;
};

// A non-recursive listing at two per page gives a and b, then c, so pages is 2 and deeper/d is
// absent.
TEST_F(FakeStoreTest, FollowsContinuationTokensAcrossPages) {
  FakeStore fake(StoreArgs(std::string(kKeyId) + ":" + kSecret, "eu-west-1"));
  auto env = BaseEnv(fake);
  env.insert({{"AWS_ACCESS_KEY_ID", kKeyId},
              {"AWS_SECRET_ACCESS_KEY", kSecret},
              {"AWS_REGION", "eu-west-1"}});
  auto store = NewClientFromEnvironment(TableEnv(env));
  ASSERT_NE(store, nullptr);
  int pages = 0;
  auto all = All(*store, "/tw/agent/", &pages);
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(Names(*all), "/tw/agent/a=1 /tw/agent/b=two /tw/agent/c=3 ");
}

// The fake is started with a session token, and the region comes only from AWS_DEFAULT_REGION, so
// both variables must be read for the parse to succeed.
TEST_F(FakeStoreTest, FillsOptionsThroughTheFramework) {
  FakeStore fake(StoreArgs(std::string(kKeyId) + ":" + kSecret + ":sess-token", "us-east-2"));
  auto env = BaseEnv(fake);
  env.insert({{"AWS_ACCESS_KEY_ID", kKeyId},
              {"AWS_SECRET_ACCESS_KEY", kSecret},
              {"AWS_SESSION_TOKEN", "sess-token"},
              {"AWS_DEFAULT_REGION", "us-east-2"}});
  Config cfg;
  cfg.name = "t";
  // An empty environment list and no config file leave the store and the arguments as the only
  // sources.
  cfg.environment = std::vector<std::string>{};
  cfg.config_file.clear();
  cfg.parameter_store_prefix = "/tw/agent";
  cfg.parameter_store_factory = [&env] { return NewClientFromEnvironment(TableEnv(env)); };
  std::string a, b = "given", c;
  cfg.Add(&a, "a", "");
  cfg.Add(&b, "b", "");
  cfg.Add(&c, "c", "");
  // The argument -b=cli wins over the store's "two", while a and c come from /tw/agent and are
  // reported with source "awsps".
  ASSERT_TRUE(cfg.Parse({"-b=cli"}).ok());
  EXPECT_EQ(a, "1");
  EXPECT_EQ(b, "cli");
  EXPECT_EQ(c, "3");
  auto cur = cfg.CurrentConfig();
  EXPECT_EQ(cur["a"].source, "awsps");
  EXPECT_EQ(cur["b"].source, "args");
}

// The fake rejects the signature with HTTP 400. The message must name the error type and status
// but must not contain the wrong secret.
TEST_F(FakeStoreTest, WrongSecretIsRejectedWithoutShowingIt) {
  FakeStore fake(StoreArgs(std::string(kKeyId) + ":" + kSecret, "eu-west-1"));
  auto env = BaseEnv(fake);
  env.insert({{"AWS_ACCESS_KEY_ID", kKeyId},
              {"AWS_SECRET_ACCESS_KEY", "not-the-secret"},
              {"AWS_REGION", "eu-west-1"}});
  auto store = NewClientFromEnvironment(TableEnv(env));
  ASSERT_NE(store, nullptr);
  auto page = store->GetParametersByPath("/tw/agent/", false, true, std::nullopt);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(
      page.status().message().rfind("ssm: GetParametersByPath: InvalidSignatureException: ", 0), 0u)
      << page.status().message();
  EXPECT_NE(page.status().message().find("(HTTP 400)"), std::string::npos);
  EXPECT_EQ(page.status().message().find("not-the-secret"), std::string::npos);
}

// Where the credentials and the region come from. The fake knows one key
// and one region, so a request signed with anything else fails.
TEST_F(FakeStoreTest, CredentialAndRegionSources) {
  FakeStore fake(StoreArgs(std::string(kKeyId) + ":" + kSecret + ":tok-1", "ap-south-1"));
  // The default profile holds a wrong key and region eu-west-1. Only profile ops matches the fake,
  // through its key, its token and region ap-south-1.
  WriteAws("credentials",
           "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = wrong\n\n"
           "[ops]\naws_access_key_id = " +
               std::string(kKeyId) + "\naws_secret_access_key = " + kSecret +
               "\naws_session_token = tok-1\n");
  WriteAws("config", "[default]\nregion = eu-west-1\n[profile ops]\nregion = ap-south-1\n");
  const std::map<std::string, std::string> good_env = {{"AWS_ACCESS_KEY_ID", kKeyId},
                                                       {"AWS_SECRET_ACCESS_KEY", kSecret},
                                                       {"AWS_SESSION_TOKEN", "tok-1"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool ok;
  };
  // Each case adds its variables to BaseEnv; ok is true only when both the key and the region
  // resolve to the pair the fake accepts.
  std::vector<Case> cases = {
      {"profile gives key, token and region", {{"AWS_PROFILE", "ops"}}, true},
      {"default profile has the wrong key", {{"AWS_REGION", "ap-south-1"}}, false},
      {"environment key beats the profile", good_env, false /* region from default: eu-west-1 */},
      {"AWS_REGION beats the profile's region",
       {{"AWS_PROFILE", "ops"}, {"AWS_REGION", "eu-west-1"}},
       false},
      {"AWS_REGION beats AWS_DEFAULT_REGION",
       {{"AWS_PROFILE", "ops"}, {"AWS_REGION", "ap-south-1"}, {"AWS_DEFAULT_REGION", "eu-west-1"}},
       true},
      {"AWS_DEFAULT_REGION beats the profile's region",
       {{"AWS_PROFILE", "ops"}, {"AWS_DEFAULT_REGION", "eu-west-1"}},
       false},
  };
  // With AWS_REGION set to the fake's region, this case passes only because the environment key is
  // chosen over the default profile's wrong key.
  cases[2].env["AWS_REGION"] = "ap-south-1";
  cases[2].ok = true;
  for (auto& c : cases) {
    auto env = BaseEnv(fake);
    env.insert(c.env.begin(), c.env.end());
    auto store = NewClientFromEnvironment(TableEnv(env));
    ASSERT_NE(store, nullptr) << c.name;
    auto all = All(*store, "/tw/agent/");
    EXPECT_EQ(all.ok(), c.ok) << c.name << ": " << all.status().message();
  }
}

// The credentials and config files come from the two variables, not from HOME; in the config file
// the profile section is written as "[profile x]".
TEST_F(FakeStoreTest, SharedFilesNamedByEnvironment) {
  FakeStore fake(StoreArgs(std::string(kKeyId) + ":" + kSecret, "eu-north-1"));
  const auto dir = home_ / "elsewhere";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "creds") << "[x]\naws_access_key_id=" << kKeyId
                               << "\naws_secret_access_key=" << kSecret << "\n";
  std::ofstream(dir / "conf") << "[profile x]\nregion=eu-north-1\n";
  auto env = BaseEnv(fake);
  env.insert({{"AWS_PROFILE", "x"},
              {"AWS_SHARED_CREDENTIALS_FILE", (dir / "creds").string()},
              {"AWS_CONFIG_FILE", (dir / "conf").string()}});
  auto store = NewClientFromEnvironment(TableEnv(env));
  ASSERT_NE(store, nullptr);
  auto all = All(*store, "/tw/agent/");
  EXPECT_TRUE(all.ok()) << all.status().message();

  // A named profile that exists nowhere gives no client at all.
  env["AWS_PROFILE"] = "missing";
  EXPECT_EQ(NewClientFromEnvironment(TableEnv(env)), nullptr);
}

// At first only the global AWS_ENDPOINT_URL points at the fake.
TEST_F(FakeStoreTest, EndpointOverrides) {
  FakeStore fake(StoreArgs(std::string(kKeyId) + ":" + kSecret, "eu-west-1"));
  std::map<std::string, std::string> env = {
      {"HOME", home_.string()},      {"AWS_EC2_METADATA_DISABLED", "true"},
      {"AWS_ACCESS_KEY_ID", kKeyId}, {"AWS_SECRET_ACCESS_KEY", kSecret},
      {"AWS_REGION", "eu-west-1"},   {"AWS_ENDPOINT_URL", fake.url()}};
  auto store = NewClientFromEnvironment(TableEnv(env));
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(All(*store, "/tw/agent/").ok());

  // The service-specific variable wins over the global one.
  env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:1/";
  env["AWS_ENDPOINT_URL_SSM"] = fake.url("/");
  store = NewClientFromEnvironment(TableEnv(env));
  EXPECT_TRUE(All(*store, "/tw/agent/").ok());
}

// There are no key variables and no shared files, and metadata is not disabled, so the chain
// reaches the instance metadata service, which here is the fake.
TEST_F(FakeStoreTest, InstanceMetadataWithSessionToken) {
  FakeStore fake(StoreArgs(std::string(kKeyId) + ":" + kSecret + ":imds-creds-token", "eu-west-1"));
  std::map<std::string, std::string> env = {{"HOME", home_.string()},
                                            {"AWS_REGION", "eu-west-1"},
                                            {"AWS_ENDPOINT_URL_SSM", fake.url()},
                                            {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.url("/")}};
  auto store = NewClientFromEnvironment(TableEnv(env));
  ASSERT_NE(store, nullptr);
  auto all = All(*store, "/tw/agent/");
  EXPECT_TRUE(all.ok()) << all.status().message();

  // Upper-case "TRUE" also disables the service. Creating the client still succeeds, because
  // credentials are looked up only at the first request, and that request fails with "ssm: no
  // credentials found".
  env["AWS_EC2_METADATA_DISABLED"] = "TRUE";
  store = NewClientFromEnvironment(TableEnv(env));
  auto none = All(*store, "/tw/agent/");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message().rfind("ssm: no credentials found", 0), 0u)
      << none.status().message();
}

TEST_F(FakeStoreTest, ContainerCredentials) {
  FakeStore fake({"--key", std::string(kKeyId) + ":" + kSecret + ":ctr-token", "--region",
                  "eu-west-1", "--param", "/p/x=1", "--container-auth", "Bearer abc"});
  std::map<std::string, std::string> env = {
      {"HOME", home_.string()},
      {"AWS_REGION", "eu-west-1"},
      {"AWS_ENDPOINT_URL_SSM", fake.url()},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.url("/container-credentials")},
      {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer abc"}};
  // The fake serves container credentials only when the Authorization value is "Bearer abc".
  auto all = All(*NewClientFromEnvironment(TableEnv(env)), "/p/");
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_EQ(Names(*all), "/p/x=1 ");

  // A wrong token gets HTTP 403, which the message reports without the body.
  env["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "Bearer wrong";
  auto denied = All(*NewClientFromEnvironment(TableEnv(env)), "/p/");
  EXPECT_EQ(denied.status().message(), "ssm: container credentials: HTTP 403");

  // Plain HTTP to a host that is not the loopback would send the token
  // to whoever answers there.
  env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://example.com/creds";
  // The request is refused before anything is sent, because AllowedContainerURL accepts plain HTTP
  // only to loopback and container agent addresses.
  auto refused = All(*NewClientFromEnvironment(TableEnv(env)), "/p/");
  EXPECT_EQ(refused.status().message(),
            "ssm: container credentials URL must use https or a loopback host");
}

}  // namespace
}  // namespace tw::config::ssm
