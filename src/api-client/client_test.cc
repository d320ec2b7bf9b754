/*
 * Tests that drive a real Client through ScriptedHttp, a fake transport that records each request
 * and plays back queued answers or errors, so nothing reaches the network. Each ClientTest builds
 * a fresh client with its own transport and a Warnings logger, sets a test base URL, then checks
 * the recorded requests (URL, headers, gzipped JSON body) and the ApiResult the client returned.
 * Some tests call the public endpoint methods and others call makeRequest directly. The statistics
 * test also reads the process-wide totals and checks only differences, because other clients in
 * the process add to them.
 */
#include "api-client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <deque>
#include <string>
#include <vector>

namespace tw::apiclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Answers requests from a script and keeps what it was asked.
class ScriptedHttp final : public xnet::Client {
 public:
  // Every call is recorded first, so a request the client actually sent always shows up in `seen`,
  // even when the scripted answer is an error.
  Result<xnet::Response> Do(const xnet::Request& req) override {
    seen.push_back(req);
    // When nothing is queued, the answer is an empty 200 carrying "Content-Length: 0", so tests
    // that only inspect the request need no script.
    if (answers.empty()) return Reply(200, "");
    Result<xnet::Response> r = std::move(answers.front());
    answers.pop_front();
    return r;
  }
  static xnet::Response Reply(int status, std::string body, xnet::Headers headers = {},
                              bool with_length = true) {
    xnet::Response r;
    r.status = status;
    r.headers = std::move(headers);
    // With with_length false no Content-Length is added. The status cases use this to tell an
    // empty body with no announced length (accepted) from one whose header announces bytes that
    // never arrive.
    if (with_length) r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    r.body = std::move(body);
    return r;
  }
  void Push(Result<xnet::Response> r) { answers.push_back(std::move(r)); }

  // Requests in the order they were sent. Tests read back() for the latest one and size() to prove
  // nothing was sent.
  std::vector<xnet::Request> seen;
  // FIFO of answers. Holding Result lets a test queue a transport error instead of a response.
  std::deque<Result<xnet::Response>> answers;
};

class Warnings final : public Logger {
 public:
  // Keeps each warning text so a test can check the exact message and how many warnings there
  // were.
  void Warn(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // A window-bits value of 15+16 makes zlib accept only a gzip wrapper, so this also checks that
  // the body is real gzip and not raw deflate.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // One 64 KiB output buffer and a single Z_FINISH inflate, so any body decompressed here must
  // stay under that size.
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

std::string HeaderOf(const xnet::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    // The match is case-sensitive on purpose, so the lookup also checks that the name was sent in
    // canonical form. "<absent>" tells a missing header apart from one with an empty value.
    if (k == name) return v;
  }
  return "<absent>";
}

class ClientTest : public ::testing::Test {
 protected:
  // http_ is declared before client_ and must stay that way, because client_ is initialised from
  // it and keeps a reference to it.
  ClientTest() : client_(NewClient("tok-1", http_)) {
    client_->SetBaseURL("http://api.test/api");
    client_->SetLogger(warnings_);
  }
  ScriptedHttp http_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Warnings> warnings_ = std::make_shared<Warnings>();
};

TEST_F(ClientTest, RequestCarriesHeadersAndGzippedJson) {
  Event e;
  e.Type = "Agent Startup";
  e.Message = "a<b";
  ApiResult r = client_->Events.Create(e);
  ASSERT_TRUE(r.ok()) << r.Error.message();
  EXPECT_EQ(e.Group, "system");  // the caller's record is completed

  ASSERT_EQ(http_.seen.size(), 1u);
  const xnet::Request& req = http_.seen[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://api.test/api/v2/events");
  EXPECT_EQ(req.timeout, kDefaultTimeout);
  // The whole header list is compared, so both order and exact values matter: the fixed headers
  // come first, then the body's type and encoding.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Accept", "application/json"},
      {"Authorization", "Bearer tok-1"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"User-Agent", "tarnwhistle-api-client/v0.2.4"},
      {"Content-Type", "application/json"},
      {"Content-Encoding", "gzip"},
  };
  EXPECT_EQ(req.headers, expected);
  const std::string json = Gunzip(req.body);
  EXPECT_THAT(json, HasSubstr(R"("type":"Agent Startup")"));
  EXPECT_THAT(json, HasSubstr(R"("group":"system")"));
  EXPECT_THAT(json, HasSubstr(R"("message":"a\u003cb")"));
}

TEST_F(ClientTest, UncompressedBodiesAndCompressionLevels) {
  client_->SetGzip(false);
  ASSERT_TRUE(client_->Hosts.PutConfig(7, {{"a", "b"}}).ok());
  // With gzip off, the JSON goes out as plain text ending in a newline, and no Content-Encoding
  // header is sent.
  EXPECT_EQ(http_.seen.back().body, "{\"a\":\"b\"}\n");
  EXPECT_EQ(HeaderOf(http_.seen.back(), "Content-Encoding"), "<absent>");

  client_->SetGzip(true);
  // Covers -2 (Huffman only), -1 (default), 0, 1 and 9. Each must round-trip through Gunzip.
  for (int level : {-2, -1, 0, 1, 9}) {
    client_->SetCompressionLevel(level);
    ASSERT_TRUE(client_->Hosts.PutConfig(7, {{"a", "b"}}).ok()) << level;
    EXPECT_EQ(Gunzip(http_.seen.back().body), R"({"a":"b"})") << level;
  }
  const std::size_t sent = http_.seen.size();
  // Level 11 is out of range, so compression fails before sending. The error comes back, and the
  // seen count stays equal to `sent`.
  client_->SetCompressionLevel(11);
  ApiResult bad = client_->Hosts.PutConfig(7, {{"a", "b"}});
  EXPECT_EQ(bad.Error.message(), "gzip: invalid compression level: 11");
  EXPECT_EQ(http_.seen.size(), sent);  // nothing sent

  // A stream that is already encoded goes as it is.
  client_->SetCompressionLevel(-1);
  // gzip_it is false here, so the stream's bytes, type and encoding pass through unchanged even
  // though gzip is on.
  ASSERT_TRUE(client_
                  ->makeRequest("POST", "/x", {},
                                RequestBody::FromStream({"raw", "text/plain", "identity", false}))
                  .ok());
  EXPECT_EQ(http_.seen.back().body, "raw");
  EXPECT_EQ(HeaderOf(http_.seen.back(), "Content-Type"), "text/plain");
  EXPECT_EQ(HeaderOf(http_.seen.back(), "Content-Encoding"), "identity");
}

TEST_F(ClientTest, HeaderNamesAreSentInCanonicalForm) {
  client_->Headers["x-trace-id"] = "abc";
  // A header set under a lowercase key goes out as "X-Trace-Id". A name with a space has no
  // canonical form and is kept as it is.
  client_->makeRequest("GET", "/ping", {}, {});
  EXPECT_EQ(HeaderOf(http_.seen.back(), "X-Trace-Id"), "abc");
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(QueryString, FormEncoding) {
  struct Case {
    QueryParams params;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"type", {"vitess"}}}, "?type=vitess"},
      {{{"b", {"2"}}, {"a", {"1", "x y"}}}, "?a=1&a=x+y&b=2"},
      {{{"q", {"a&b=c/d?é~"}}}, "?q=a%26b%3Dc%2Fd%3F%C3%A9~"},
      {{{"empty", {}}}, ""},
  };
  // Keys come out sorted with each key's values in order. A space becomes "+", reserved bytes and
  // each UTF-8 byte of "é" become %XX, "~" stays literal, and a key with no values adds nothing.
  for (const auto& c : cases) EXPECT_EQ(buildQueryString(c.params), c.want);
}

TEST(Stats, SegmentOfPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/queries/samples", "queries"},
      {"/hosts/5/tags", "hosts"},
      {"/events", "events"},
      {"/", "_"},
      {"", "_"},
      {"//x", "_"},
      {"events", "_"},
  };
  // Only a path that starts with "/" and has a non-empty first segment gets a named key. "/", "",
  // "//x" and "events" all fall into "_".
  for (const auto& [path, want] : cases) EXPECT_EQ(StatsSegment(path), want) << path;
}

TEST_F(ClientTest, StatisticsCountRequestsAndCompressedBytes) {
  // Process totals are shared with every other test's clients, so only the difference from this
  // snapshot is checked.
  const Stats before = GetStats();
  ASSERT_TRUE(client_->PostSamples({QuerySample{}}).ok());
  const std::size_t samples_bytes = http_.seen.back().body.size();
  ASSERT_TRUE(client_->Hosts.ModifyTags(5, std::vector<Tag>{{"k", "v"}}, std::nullopt).ok());
  const std::size_t tags_bytes = http_.seen.back().body.size();
  client_->makeRequest("GET", "/ping", {}, {});  // no body: counted, no bytes
  http_.Push(Status::Error("Get \"x\": connection refused", ErrorKind::kIO));
  // A transport failure still counts as a request. So the total is 4: samples, tags, and two
  // bodiless GETs.
  EXPECT_FALSE(client_->makeRequest("GET", "/ping", {}, {}).ok());  // still counted

  Stats s = client_->GetStats();
  EXPECT_EQ(s.requests, 4u);
  // Bytes are the sizes of the bodies as sent (gzipped here); the two GETs add 0.
  EXPECT_EQ(s.bytes_sent, samples_bytes + tags_bytes);
  // The per-segment map is ordered by key, so "hosts" comes before "queries".
  EXPECT_THAT(s.bytes_by_segment,
              ElementsAre(Pair("hosts", tags_bytes), Pair("queries", samples_bytes)));

  // The process-wide totals include this client (and outlive it).
  auto other = NewClient("tok-2", http_);
  other->SetBaseURL("http://api.test/api");
  other->makeRequest("PUT", "/queries", {}, RequestBody::Json(std::vector<Query>{}));
  const std::size_t other_bytes = http_.seen.back().body.size();
  other.reset();
  const Stats after = GetStats();
  // 4 from client_ plus 1 from `other`, and the count remains after `other` is destroyed.
  EXPECT_EQ(after.requests - before.requests, 5u);
  EXPECT_EQ(after.bytes_sent - before.bytes_sent, samples_bytes + tags_bytes + other_bytes);
}

TEST_F(ClientTest, ReadOnlySendsNoWrites) {
  client_->SetReadOnly(true);
  // A fresh Event is used each time because Create takes a non-const reference and fills in the
  // group.
  ApiResult r = client_->Events.Create(*std::make_unique<Event>());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->status_code, 200);
  EXPECT_EQ(r.response->Status, "200 OK");
  EXPECT_TRUE(http_.seen.empty());
  // The read-only POST produced a synthetic "200 OK" without touching the transport, and it is not
  // counted.
  EXPECT_EQ(client_->GetStats().requests, 0u);

  http_.Push(ScriptedHttp::Reply(200, R"({"log-level":"6"})"));
  ApiValue<StringMap> cfg = client_->Agents.GetConfig(3, "tw-vitess-metrics");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg.Value, (StringMap{{"log-level", "6"}}));
  // GET bypasses read-only mode: it is sent, decoded and counted.
  EXPECT_EQ(http_.seen.size(), 1u);
  EXPECT_EQ(client_->GetStats().requests, 1u);

  client_->SetReadOnly(false);
  // Switching read-only off applies to the very next request.
  EXPECT_TRUE(client_->Events.Create(*std::make_unique<Event>()).ok());
  EXPECT_EQ(http_.seen.size(), 2u);
}

TEST_F(ClientTest, StatusAndPayloadHandling) {
  struct Case {
    const char* name;
    xnet::Response answer;
    bool with_target;
    std::string want_error;  // empty: ok
    StringMap want_target;
  } cases[] = {
      {"404 with a JSON body: decoded, the status error stays",
       ScriptedHttp::Reply(404, R"({"error":"no such host"})"),
       true,
       "HTTP Status Code: 404 Not Found [sending 0 bytes]",
       {{"error", "no such host"}}},
      {"204 without body", ScriptedHttp::Reply(204, "", {}, false), true, "", {}},
      {"200 with an empty chunked body", ScriptedHttp::Reply(200, "", {}, false), true, "", {}},
      {"200 announcing a body that is empty",
       ScriptedHttp::Reply(200, "", {{"Content-Length", "12"}}, false),
       true,
       "unexpected EOF",
       {}},
      {"200 with a body that does not decode", ScriptedHttp::Reply(200, "[1,2]"), true, "*", {}},
      {"500 without target",
       ScriptedHttp::Reply(500, "oops"),
       false,
       "HTTP Status Code: 500 Internal Server Error [sending 0 bytes]",
       {}},
      {"302 without Location is an ordinary status error",
       ScriptedHttp::Reply(302, ""),
       false,
       "HTTP Status Code: 302 Found [sending 0 bytes]",
       {}},
      {"302 with Location is refused",
       ScriptedHttp::Reply(302, "moved", {{"Location", "http://elsewhere/x"}}),
       true,
       "Get \"http://elsewhere/x\": api-client does not follow HTTP redirects",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_.Push(c.answer);
    StringMap target;
    // A fresh target each iteration, so want_target reflects only this case's decode. For example,
    // the 404 still decodes {"error":...} into it.
    ApiResult r = client_->makeRequest("GET", "/hosts/1/config", {}, {},
                                      c.with_target ? Into(target) : ResultTarget{});
    ASSERT_TRUE(r.response.has_value());
    EXPECT_EQ(r.response->status_code, c.answer.status);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.ok()) << r.Error.message();
    } else if (c.want_error != "*") {
      EXPECT_EQ(r.Error.message(), c.want_error);
    } else {
      EXPECT_FALSE(r.ok());
    }
    EXPECT_EQ(target, c.want_target);
  }
  // None of these answers may produce the unexpected-payload warning, including the failing ones
  // whose bodies were not decoded.
  EXPECT_TRUE(warnings_->lines.empty()) << warnings_->lines[0];

  // Transport failures come back unchanged, without a response.
  http_.Push(Status::Error("Get \"http://api.test/api/v2/x\": timeout", ErrorKind::kTimeout));
  ApiResult failed = client_->makeRequest("GET", "/x", {}, {});
  EXPECT_FALSE(failed.response.has_value());
  EXPECT_TRUE(failed.Error.is(ErrorKind::kTimeout));
}

TEST_F(ClientTest, StatusErrorNamesTheBytesSent) {
  http_.Push(ScriptedHttp::Reply(400, ""));
  ApiResult r = client_->Hosts.ReportVariables(9, {{"version", "15"}});
  const std::size_t sent = http_.seen.back().body.size();
  // For 400, the size in brackets equals the gzipped body actually sent for ReportVariables.
  EXPECT_EQ(r.Error.message(),
            "HTTP Status Code: 400 Bad Request [sending " + std::to_string(sent) + " bytes]");
}

TEST_F(ClientTest, UnexpectedPayloadIsWarnedAboutOnce) {
  // The three bytes after "ok" are non-printable. Past them the body runs beyond 50 bytes.
  std::string body = "ok\x01\x7f\xff\"quoted\" and a long tail that goes past fifty bytes";
  http_.Push(ScriptedHttp::Reply(200, body));
  ASSERT_TRUE(client_->Events.Create(*std::make_unique<Event>()).ok());
  ASSERT_EQ(warnings_->lines.size(), 1u);
  // The excerpt is the first 50 bytes: "ok" (2), three bytes shown as "." (3), the 8-byte quoted
  // word with its quotes escaped, and 37 more, which is 50. The bracket holds the full body
  // length.
  EXPECT_EQ(warnings_->lines[0],
            "POST /events unexpected payload[" + std::to_string(body.size()) +
                "] \"ok...\\\"quoted\\\" and a long tail that goes past fifty\"");

  // Not when the request failed, nor without a logger.
  http_.Push(ScriptedHttp::Reply(500, "boom"));
  client_->Events.Create(*std::make_unique<Event>());
  client_->SetLogger(nullptr);
  http_.Push(ScriptedHttp::Reply(200, "boom"));
  client_->Events.Create(*std::make_unique<Event>());
  EXPECT_EQ(warnings_->lines.size(), 1u);
}

TEST_F(ClientTest, EndpointRules) {
  // Credentials need a host type; nothing is sent without one.
  auto none = client_->Hosts.GetCredentials(4, "");
  // Both the get and the set refuse an empty type before building a request, so `seen` stays
  // empty.
  EXPECT_EQ(none.Error.message(), "empty host type");
  EXPECT_FALSE(none.Value.has_value());
  EXPECT_EQ(client_->Hosts.SetCredentials(4, "", {}).Error.message(), "empty host type");
  EXPECT_TRUE(http_.seen.empty());

  http_.Push(ScriptedHttp::Reply(200, R"({"user":"u","password":"p"})"));
  auto creds = client_->Hosts.GetCredentials(4, "vitess");
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(http_.seen.back().url, "http://api.test/api/v2/hosts/4/credentials?type=vitess");
  EXPECT_EQ(creds.Value, (StringMap{{"password", "p"}, {"user", "u"}}));

  // Sensitive values and secret-* options are masked unless empty.
  std::map<std::string, ConfigElem> config = {
      {"api-token", {"t0ken", "flag", true}}, {"secret-key", {"k", "file", false}},
      {"secret-empty", {"", "file", false}},  {"secret-null", {std::nullopt, "", false}},
      {"log-level", {"6", "default", false}},
  };
  ASSERT_TRUE(client_->Agents.ReportConfig(4, "tw-vitess-metrics", config).ok());
  EXPECT_EQ(http_.seen.back().method, "PUT");
  EXPECT_EQ(http_.seen.back().url,
            "http://api.test/api/v2/hosts/4/agents/tw-vitess-metrics/config/current?version=1");
  // Masking here: sensitive "api-token" and non-empty "secret-key" become "secret", while an empty
  // "secret-empty" stays "". A null value is sent as null with its empty source and false
  // sensitive flag omitted.
  EXPECT_EQ(Gunzip(http_.seen.back().body),
            R"({"Elems":{"api-token":{"value":"secret","source":"flag","sensitive":true},)"
            R"("log-level":{"value":"6","source":"default"},)"
            R"("secret-empty":{"value":"","source":"file"},"secret-key":{"value":"secret",)"
            R"("source":"file"},"secret-null":{"value":null}}})");
  EXPECT_EQ(config["api-token"].Value, "t0ken");  // the caller's map is unchanged
}

TEST_F(ClientTest, SetCluster) {
  struct Case {
    const char* name;
    xnet::Response answer;
    std::string want_error;
    std::int64_t want_id;
  } cases[] = {
      {"id", ScriptedHttp::Reply(200, R"({"cluster":12})"), "", 12},
      {"missing", ScriptedHttp::Reply(200, R"({"other":1})"),
       "cluster field invalid or not present", 0},
      {"negative", ScriptedHttp::Reply(200, R"({"cluster":-1})"),
       "cluster field invalid or not present", 0},
      {"created", ScriptedHttp::Reply(201, R"({"cluster":12})"), "unexpected http status", 0},
      {"refused", ScriptedHttp::Reply(403, ""), "HTTP Status Code: 403 Forbidden [sending ", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_.Push(c.answer);
    // The name "  main \n" is trimmed to "main". Every case sends the request, so the body and URL
    // are checked each time.
    auto r = client_->Hosts.SetCluster(8, "  main \n");
    EXPECT_EQ(Gunzip(http_.seen.back().body), R"({"name":"main"})");
    EXPECT_EQ(http_.seen.back().url, "http://api.test/api/v2/hosts/8/cluster");
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.ok()) << r.Error.message();
    } else {
      EXPECT_THAT(r.Error.message(), HasSubstr(c.want_error));
    }
    // Only a 200 whose "cluster" field is present and not negative yields an id. Every error case
    // leaves Value at 0.
    EXPECT_EQ(r.Value, c.want_id);
  }
}

}  // namespace
}  // namespace tw::apiclient
