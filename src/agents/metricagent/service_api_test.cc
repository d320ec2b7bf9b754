// The adapter over the API client, against a real HTTP server: each
// interface reaches the right endpoint, and answers are mapped faithfully
// (status codes kept, HTTP errors reported as errors).
#include "agents/metricagent/service_api.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "xnet/testing/child.h"
#include "xnet/testing/servers.h"

namespace tw::metricagent {
namespace {

using xnet::testing::HttpServer;

// Each test gets a local HTTP server that answers every request with the status held in status_
// and an empty body. It also gets a ServiceApi whose client points at that server's /api path.
class ServiceApiTest : public ::testing::Test {
 protected:
  ServiceApiTest()
      : server_([this](const xnet::testing::SeenRequest&, int fd) {
          // status_ is read on every request, so a test can change the answer between calls.
          const std::string reply = HttpServer::Reply(status_.load(), "");
          (void)!::write(fd, reply.data(), reply.size());
        }) {
    auto client = apiclient::NewClient("token");
    client->SetBaseURL(server_.url("/api"));
    client->SetGzip(false);
    api_ = std::make_unique<ServiceApi>(client);
  }

  // Returns the next request the server saw, formatted as method and target, or "none" when the
  // request channel yields nothing.
  std::string NextTarget() {
    auto seen = server_.requests().Recv();
    return seen ? seen->method + " " + seen->target : "none";
  }

  // Declared before server_, so it is initialized before the server can run the handler that reads
  // it.
  std::atomic<int> status_{200};
  HttpServer server_;
  std::unique_ptr<ServiceApi> api_;
};

TEST_F(ServiceApiTest, EachCallReachesItsEndpoint) {
  auto answer = api_->CheckIn(42, "agent", {});
  ASSERT_TRUE(answer.ok()) << answer.error.message();
  EXPECT_EQ(answer.status_code, 200);
  EXPECT_EQ(answer.status_text, "200 OK");
  EXPECT_EQ(NextTarget(), "POST /api/v2/hosts/42/agents/agent/checkin");

  EXPECT_TRUE(api_->PublishFeatures(42, "agent", {}).ok());
  EXPECT_EQ(NextTarget(), "POST /api/v2/hosts/42/agents/agent/features");

  apiclient::Event event;
  EXPECT_TRUE(api_->Create(event).ok());
  EXPECT_EQ(event.Group, "system");  // filled in by the client, seen by the caller
  EXPECT_EQ(NextTarget(), "POST /api/v2/events");
  EXPECT_TRUE(api_->CreateEvent(apiclient::Event{}).ok());
  EXPECT_EQ(NextTarget(), "POST /api/v2/events");

  apiclient::Reply tagged = api_->ModifyTags(42, {});
  EXPECT_TRUE(tagged.error.ok());
  EXPECT_EQ(tagged.status_code, 200);
  EXPECT_EQ(NextTarget(), "PUT /api/v2/hosts/42/tags");

  apiclient::Reply reported = api_->ReportVariables(42, {{"version", "19"}});
  EXPECT_TRUE(reported.error.ok());
  EXPECT_EQ(reported.status_code, 200);
  EXPECT_EQ(NextTarget(), "PUT /api/v2/hosts/42/variables");
}

TEST_F(ServiceApiTest, HttpErrorsAreErrorsWithTheirStatus) {
  // Every call now receives a 500 answer. The calls that return a Reply keep that 500 alongside
  // the error.
  status_ = 500;
  EXPECT_FALSE(api_->CheckIn(42, "agent", {}).ok());
  EXPECT_FALSE(api_->PublishFeatures(42, "agent", {}).ok());
  EXPECT_FALSE(api_->CreateEvent(apiclient::Event{}).ok());

  apiclient::Reply tagged = api_->ModifyTags(42, {});
  EXPECT_FALSE(tagged.error.ok());
  EXPECT_EQ(tagged.status_code, 500);

  apiclient::Reply reported = api_->ReportVariables(42, {});
  EXPECT_FALSE(reported.error.ok());
  EXPECT_EQ(reported.status_code, 500);
  EXPECT_EQ(reported.status_text, "500 Internal Server Error");
}

TEST(ServiceApiNoAnswer, ACallWithoutAnAnswerHasNoStatus) {
  auto client = apiclient::NewClient("token");
  // Nothing listens on the port from FreePort, so each call fails before any HTTP answer and
  // status_code stays empty.
  client->SetBaseURL("http://127.0.0.1:" + std::to_string(xnet::testing::FreePort()) + "/api");
  ServiceApi api(client);
  apiclient::Reply tagged = api.ModifyTags(42, {});
  EXPECT_FALSE(tagged.error.ok());
  EXPECT_FALSE(tagged.status_code.has_value());
  apiclient::Reply reported = api.ReportVariables(42, {});
  EXPECT_FALSE(reported.error.ok());
  EXPECT_FALSE(reported.status_code.has_value());
}

}  // namespace
}  // namespace tw::metricagent
