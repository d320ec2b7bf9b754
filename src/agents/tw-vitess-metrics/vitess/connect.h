// The client for the watched process's HTTP endpoint (--binding-http), and
// the connector through which the connection bootstrap creates and checks
// one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agents/metricagent/connect/connect.h"
#include "agents/tw-vitess-metrics/vitess/stream.h"
#include "agents/tw-vitess-metrics/vitess/url.h"
#include "core/errors/errors.h"
#include "core/sync/signal.h"

namespace tw::vitess {

// An open stream: the reader over the body and the operation that closes it.
struct Stream {
  std::shared_ptr<BodyReader> reader;
  std::function<void()> cancel;
};

// How every other part of the agent talks to the endpoint. Once the agent
// has joined the watched process's network namespace, each request
// connects through a socket opened inside it (agents/sys/netns); the
// calling task stays where it is. Errors carry the exact texts the agent logs; a request that
// outlives the time-out fails with kind kTimeout and no other failure does.
class vitessDB {
 public:
  virtual ~vitessDB() = default;
  // Marks the client closed and closes an open stream (from any task).
  virtual void Close() = 0;
  // Decodes the page at `path` into `target` (must not be null: throws
  // tw::Failure "JsonRequest: nil target"). Numbers decode as doubles.
  virtual Status JsonRequest(std::string_view path, nlohmann::json* target) = 0;
  // The overall time-out of each later request (default 60 seconds); for a
  // stream it bounds the whole stream, not only its start.
  virtual void SetTimeout(std::chrono::milliseconds d) = 0;
  // Opens the page at `path` as a stream; the caller calls `cancel` when
  // done. Only the latest stream is tracked for Close.
  virtual Result<Stream> StreamRequest(std::string_view path) = 0;
  // The endpoint address, password masked. Throws tw::Failure
  // "String(): access to uninitialized intVitessDB" once closed.
  virtual std::string String() const = 0;
  virtual Result<std::string> StringRequest(std::string_view path) = 0;
};

class intVitessDB final : public vitessDB {
 public:
  explicit intVitessDB(URL uri);
  ~intVitessDB() override;
  void Close() override;
  Status JsonRequest(std::string_view path, nlohmann::json* target) override;
  void SetTimeout(std::chrono::milliseconds d) override;
  Result<Stream> StreamRequest(std::string_view path) override;
  std::string String() const override;
  Result<std::string> StringRequest(std::string_view path) override;
  // Collected requests (not streams) end with kCanceled once `canceled`
  // returns true: a stop must not wait for an endpoint that never answers.
  void SetCancel(std::function<bool()> canceled);

 private:
  // The body of a plain GET (collected), or an error for anything but 200.
  Result<std::string> rawRequest(std::string_view path);
  // The request URL for `path`, or the closed-client error.
  Result<std::string> RequestURL(std::string_view path);

  mutable std::mutex mu_;  // guards every field: Close may come from another task
  URL uri_;                // empty host: closed
  std::chrono::milliseconds timeout_{std::chrono::seconds(60)};
  std::function<void()> cancel_;  // closes the open stream, if any
  std::function<bool()> canceled_;
};

// How JsonRequest decodes a page: the first JSON value of `body` (anything
// after it ignored), every number as a double. Pure, so that it can be
// fuzzed as production runs it.
Status DecodeJsonBody(std::string_view body, nlohmann::json* target);

// A client for `endpoint`: trailing slashes removed, "http://" put in front
// when no scheme is given, then validated by parseURL.
// `canceled`, when given, is the client's cancellation (see SetCancel).
Result<std::unique_ptr<vitessDB>> NewVitessDB(std::string_view endpoint,
                                              std::function<bool()> canceled = {});

// The connector of the bootstrap. TryConnecting ignores the credentials: it
// connects to `binding_http` (--binding-http) and requires the health page
// to read exactly "ok" or "not ok". Its client is a
// std::shared_ptr<vitessDB> inside the std::any.
class driver final : public metricagent::Connector {
 public:
  // `cancel` (may be null): once raised, an attempt in progress ends at
  // once instead of waiting for the endpoint.
  explicit driver(std::string binding_http, const sync::Signal* cancel = nullptr)
      : binding_http_(std::move(binding_http)), cancel_(cancel) {}
  std::string HostType() const override { return "vitess"; }
  Result<metricagent::Credentials> SetupUser(const metricagent::Credentials& creds,
                                             const std::string& binding) override;
  metricagent::Attempt TryConnecting(const metricagent::Credentials& creds,
                                     const std::string& binding) override;

 private:
  std::string binding_http_;
  const sync::Signal* cancel_;
};

}  // namespace tw::vitess
