/*
 * Exercises the parameter store client's pieces without a real service: INI parsing and profile
 * merging, region and endpoint resolution from table-driven environments, the JSON request and
 * answer codecs, error decoding, credential documents, and the credential cache driven by an
 * injected clock. One test runs a real client against a local HTTP server that stalls, to check
 * that the request time-out bounds the wait.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ssm/client.h"
#include "config/ssm/credentials.h"
#include "config/ssm/region.h"
#include "config/ssm/shared_files.h"
#include "xnet/testing/servers.h"

namespace tw::config::ssm {
namespace {

using namespace std::chrono_literals;

// Trace: "orphan" comes before any section and is dropped, and the key loses its case and trailing
// blanks. "s3 =" keeps an empty value while its indented child is skipped. "region:" is
// overwritten by "region =". The unclosed "[broken" ends the section, so "lost" lands nowhere and
// only two sections remain.
TEST(SharedFiles, ParsesSectionsKeysAndComments) {
  const IniFile f = ParseIni(
      "# comment\r\n"
      "orphan = ignored\n"
      "[default]\r\n"
      "AWS_Access_Key_ID = AKID1  \n"
      "aws_secret_access_key=abc/def+ghi=\n"
      "; another comment\n"
      "s3 =\n"
      "  max_concurrent_requests = 20\n"
      "[ profile ops ]\n"
      "region: eu-west-1\n"
      "region = eu-west-2\n"
      "[broken\n"
      "lost = yes\n");
  ASSERT_EQ(f.count("default"), 1u);
  const Section& d = f.at("default");
  EXPECT_EQ(d.at("aws_access_key_id"), "AKID1");
  EXPECT_EQ(d.at("aws_secret_access_key"), "abc/def+ghi=");  // '=' inside the value kept
  EXPECT_EQ(d.count("max_concurrent_requests"), 0u);
  EXPECT_EQ(d.count("orphan"), 0u);
  EXPECT_EQ(f.at("profile ops").at("region"), "eu-west-2");
  EXPECT_EQ(f.size(), 2u);
}

TEST(SharedFiles, CredentialsFileWinsOverConfigFile) {
  const char* creds = "[ops]\naws_access_key_id = FROM-CREDS\n";
  const char* config =
      "[default]\nregion = d\n[profile ops]\naws_access_key_id = FROM-CONFIG\nregion = r\n"
      "[ops]\nregion = bare-name-is-not-a-config-profile\n";
  // For "ops", the config's bare [ops] is not read, "profile ops" supplies region r, and the
  // credentials file overrides the config's access key. For "default", the bare [default] section
  // counts.
  Profile p = ProfileFromTexts("ops", creds, config);
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.settings["aws_access_key_id"], "FROM-CREDS");
  EXPECT_EQ(p.settings["region"], "r");
  EXPECT_EQ(ProfileFromTexts("default", "", config).settings["region"], "d");
  // With no section named for the profile in either file, found stays false.
  EXPECT_FALSE(ProfileFromTexts("nope", creds, config).found);
}

TEST(Region, ResolutionOrder) {
  Profile with_region;
  with_region.settings["region"] = "p-region";
  struct Case {
    std::map<std::string, std::string> env;
    const Profile* profile;
    std::optional<std::string> want;
  };
  const Profile none;
  // The second case expects an empty AWS_REGION to be passed over in favour of AWS_DEFAULT_REGION.
  const std::vector<Case> cases = {
      {{{"AWS_REGION", "a"}, {"AWS_DEFAULT_REGION", "b"}}, &with_region, "a"},
      {{{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "b"}}, &with_region, "b"},
      {{}, &with_region, "p-region"},
      {{}, &none, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveRegion(TableEnv(c.env), *c.profile), c.want);
}

TEST(Region, Endpoint) {
  Profile with_url;
  with_url.settings["endpoint_url"] = "https://profile.example";
  const Profile none;
  struct Case {
    std::map<std::string, std::string> env;
    const Profile* profile;
    std::string region;
    std::string want;  // or the error message
  };
  const std::vector<Case> cases = {
      {{}, &none, "eu-west-1", "https://ssm.eu-west-1.amazonaws.com/"},
      {{}, &none, "cn-north-1", "https://ssm.cn-north-1.amazonaws.com.cn/"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}}, &none, "r", "http://127.0.0.1:9/"},
      {{{"AWS_ENDPOINT_URL", "http://g"}, {"AWS_ENDPOINT_URL_SSM", "https://s/base"}},
       &none,
       "r",
       "https://s/base"},
      {{}, &with_url, "r", "https://profile.example/"},
      {{{"AWS_ENDPOINT_URL", "http://g"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "True"}},
       &with_url,
       "r",
       "https://ssm.r.amazonaws.com/"},
      {{{"AWS_ENDPOINT_URL_SSM", "ftp://x"}},
       &none,
       "r",
       "ssm: invalid endpoint URL in AWS_ENDPOINT_URL_SSM"},
      {{{"AWS_ENDPOINT_URL_SSM", "http://"}},
       &none,
       "r",
       "ssm: invalid endpoint URL in AWS_ENDPOINT_URL_SSM"},
      // The region ends up in the host name and the signing scope.
      {{}, &none, "evil.com/x", "ssm: invalid region name"},
      {{{"AWS_ENDPOINT_URL", "http://g"}}, &none, "a:b", "ssm: invalid region name"},
  };
  for (const auto& c : cases) {
    auto got = ResolveEndpoint(TableEnv(c.env), *c.profile, c.region);
    // Successes and failures share one column, which holds either the URL or the error message.
    EXPECT_EQ(got.ok() ? *got : got.status().message(), c.want) << c.region;
  }
}

TEST(Client, RequestAndAnswerDocuments) {
  // The expected keys are in alphabetical order, the quotes in the path are escaped, and NextToken
  // appears only when a token is passed.
  EXPECT_EQ(EncodeRequest("/a/\"b\"/", false, true, std::nullopt),
            R"({"Path":"/a/\"b\"/","Recursive":false,"WithDecryption":true})");
  EXPECT_EQ(EncodeRequest("/a/", true, true, "tok"),
            R"({"NextToken":"tok","Path":"/a/","Recursive":true,"WithDecryption":true})");

  // The trailing 7 is not a parameter object and is expected to be skipped, leaving two parameters
  // from three entries.
  auto page = DecodeResponse(
      R"({"Parameters":[{"Name":"/a/x","Value":"1","Type":"String"},{"Name":"/a/y","Value":"a,b"},7],)"
      R"("NextToken":"n1"})");
  ASSERT_TRUE(page.ok() && page->has_value());
  ASSERT_EQ((*page)->parameters.size(), 2u);
  EXPECT_EQ((*page)->parameters[1].value, "a,b");
  EXPECT_EQ((*page)->next_token, "n1");

  auto last = DecodeResponse(R"({"Parameters":[]})");
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_FALSE((*last)->next_token);

  // Empty, blank or null bodies are not errors; they decode to an answer with no page.
  for (const char* empty : {"", "  \n", "null"}) {
    auto r = DecodeResponse(empty);
    ASSERT_TRUE(r.ok()) << empty;
    EXPECT_FALSE(r->has_value()) << empty;
  }
  // An unterminated object, a top-level array and an object in place of the Parameters list all
  // count as malformed.
  for (const char* bad : {"{", "[]", R"({"Parameters":{}})"}) {
    EXPECT_EQ(DecodeResponse(bad).status().message(), "ssm: GetParametersByPath: malformed answer");
  }
}

// A store that accepts the request and then answers too slowly (nothing, a
// head only, a body a byte at a time) costs one request time-out, no more.
TEST(Client, SlowStoreGivesUpAtTheRequestTimeOut) {
  enum class Drip { kSilent, kHeadOnly, kPartialBody };
  // Each mode stalls at a different point: before the status line, after a head that promises 100
  // bytes, or seven bytes into that body.
  for (Drip drip : {Drip::kSilent, Drip::kHeadOnly, Drip::kPartialBody}) {
    SCOPED_TRACE(static_cast<int>(drip));
    xnet::testing::HttpServer srv([drip, &srv](const xnet::testing::SeenRequest&, int fd) {
      if (drip != Drip::kSilent) {
        xnet::testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
      }
      if (drip == Drip::kPartialBody) xnet::testing::WriteAll(fd, "{\"Param");
      srv.stopping().Wait();  // holds the answer open until the server stops
    });
    ClientOptions o;
    o.region = "eu-west-1";
    o.endpoint = srv.url();
    o.credentials = std::make_shared<CredentialCache>(
        [] { return Result<Credentials>(Credentials{"AKID", "secret", "", {}, "test"}); });
    // The handler returns only when the server stops, so the call must end through its own 200 ms
    // time-out with a kTimeout status.
    o.timeout = std::chrono::milliseconds(200);
    Client c(o);
    auto page = c.GetParametersByPath("/a/", false, true, std::nullopt);
    ASSERT_FALSE(page.ok());
    EXPECT_TRUE(page.status().is(ErrorKind::kTimeout)) << page.status().message();
  }
}

TEST(Client, ErrorAnswers) {
  // The type after '#' is kept, both "Message" and "message" are read, and a body that is not JSON
  // gives UnknownError. Each expected message ends with the HTTP status.
  EXPECT_EQ(
      DecodeError(400, R"({"__type":"com.amazonaws.ssm#AccessDeniedException","Message":"no"})")
          .message(),
      "ssm: GetParametersByPath: AccessDeniedException: no (HTTP 400)");
  EXPECT_EQ(DecodeError(400, R"({"__type":"ThrottlingException","message":"slow down"})").message(),
            "ssm: GetParametersByPath: ThrottlingException: slow down (HTTP 400)");
  EXPECT_EQ(DecodeError(502, "<html>bad gateway</html>").message(),
            "ssm: GetParametersByPath: UnknownError (HTTP 502)");
}

TEST(Credentials, Document) {
  auto c = DecodeCredentialsDocument(
      R"({"Code":"Success","AccessKeyId":"A","SecretAccessKey":"S","Token":"T",)"
      R"("Expiration":"2030-01-02T03:04:05Z"})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->session_token, "T");
  ASSERT_TRUE(c->expiration);
  // 2030-01-02T03:04:05Z, read as UTC, is 1893553445 seconds after the epoch.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*c->expiration), 1893553445);
  // Fractional seconds and a numeric +00:00 offset are accepted as well.
  EXPECT_TRUE(
      DecodeCredentialsDocument(
          R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"2030-01-02T03:04:05.123+00:00"})")
          ->expiration);
  // Beyond the clock's range: never expires, without overflowing.
  EXPECT_EQ(DecodeCredentialsDocument(
                R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"2999-01-01T00:00:00Z"})")
                ->expiration,
            std::chrono::system_clock::time_point::max());

  // Failures say what is wrong without repeating the document.
  struct Case {
    const char* body;
    const char* want;
  };
  // The bodies contain "S3CRET", so a message that echoed the document would fail the exact match.
  for (const Case& k : std::vector<Case>{
           {R"({"Code":"Failed","AccessKeyId":"A","SecretAccessKey":"S3CRET"})",
            "ssm: credentials document reports a failure"},
           {R"({"AccessKeyId":"A"})", "ssm: credentials document lacks a key"},
           {R"(S3CRET)", "ssm: credentials document is not a JSON object"},
       }) {
    EXPECT_EQ(DecodeCredentialsDocument(k.body).status().message(), k.want);
  }
}

TEST(Credentials, CacheRefreshesBeforeExpiry) {
  // Trace with credentials valid for 10 minutes: at +4 min, 6 minutes remain and A1 is reused. At
  // +6 min only 4 remain, so call 2 gives A2, valid until +16. At +12 min, 4 remain again and call
  // 3 fails. The next Get then makes call 4 rather than serving A2.
  auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  int calls = 0;
  CredentialCache cache(
      [&]() -> Result<Credentials> {
        ++calls;
        if (calls == 3) return Status::Error("ssm: down");
        Credentials c;
        c.access_key_id = "A" + std::to_string(calls);
        c.expiration = now + 10min;
        return c;
      },
      [&] { return now; });
  EXPECT_EQ(cache.Get()->access_key_id, "A1");
  now += 4min;
  EXPECT_EQ(cache.Get()->access_key_id, "A1");  // still more than 5 minutes left
  now += 2min;
  EXPECT_EQ(cache.Get()->access_key_id, "A2");
  now += 6min;
  EXPECT_FALSE(cache.Get().ok());  // a failure is not cached
  EXPECT_EQ(cache.Get()->access_key_id, "A4");
}

TEST(Credentials, EnvironmentNeedsBothHalves) {
  xnet::CurlClient http;  // never reached: the chain stops before the network
  Profile none;
  // Only the key id is set, without its secret, and instance metadata is disabled. Every source
  // comes up empty, and the message lists the sources tried.
  auto env = TableEnv({{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_EC2_METADATA_DISABLED", "true"}});
  auto c = ResolveCredentials(env, none, http);
  EXPECT_EQ(c.status().message(),
            "ssm: no credentials found (environment, shared files; instance metadata disabled)");

  Profile missing;
  missing.name = "ops";
  // A named profile that has no section fails with its own message rather than the generic one.
  missing.explicitly_named = true;
  EXPECT_EQ(ResolveCredentials(env, missing, http).status().message(),
            "ssm: profile \"ops\" not found in the shared files");
}

}  // namespace
}  // namespace tw::config::ssm
