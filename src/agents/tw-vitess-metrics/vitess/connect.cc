#include "agents/tw-vitess-metrics/vitess/connect.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "agents/sys/netns/netns.h"
#include "core/json/decode_error.h"
#include "core/json/raw.h"
#include "core/sync/task.h"
#include "core/text/text.h"
#include "log/log.h"
#include "xnet/http/http.h"

namespace tw::vitess {
namespace {

constexpr std::string_view kHealthPath = "/debug/health";

// Peer-supplied texts quoted into messages are cut to a short prefix: a
// wrong endpoint must not fill the log (or an assert) with its answer.
std::string Excerpt(std::string_view s) {
  constexpr std::size_t kMax = 64;
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "...";
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The error for an answer other than 200. Redirects are refused the way a
// client with a refusing redirect policy reports them: naming the target.
Status StatusError(const xnet::Response& head) {
  if (IsRedirect(head.status)) {
    std::string_view loc = head.Header("Location");
    if (!loc.empty()) {
      return Status::Error(fmt::format("Get {}: HTTP redirects attempted",
                                       text::Quote(Excerpt(xnet::RedactURL(loc)))));
    }
  }
  return Status::Error(fmt::format("HTTP {}", head.status));
}

// What the transfer task reports once the answer's head is known.
struct HeadOutcome {
  Status error;
};

}  // namespace

intVitessDB::intVitessDB(URL uri) : uri_(std::move(uri)) {}

intVitessDB::~intVitessDB() { Close(); }

void intVitessDB::Close() {
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    uri_ = URL();
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (cancel) cancel();
}

void intVitessDB::SetCancel(std::function<bool()> canceled) {
  std::lock_guard<std::mutex> lock(mu_);
  canceled_ = std::move(canceled);
}

void intVitessDB::SetTimeout(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  timeout_ = d;
}

std::string intVitessDB::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (uri_.host.empty()) throw Failure("String(): access to uninitialized intVitessDB");
  return urlMaskPassword(uri_);
}

Result<std::string> intVitessDB::RequestURL(std::string_view path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (uri_.host.empty()) {
    return Status::Error("rawRequest: access to closed/uninitialized intVitessDB",
                         ErrorKind::kClosed);
  }
  URL u = uri_;
  u.path = std::string(path);
  return u.String();
}

Result<std::string> intVitessDB::rawRequest(std::string_view path) {
  Result<std::string> url = RequestURL(path);
  if (!url.ok()) return url.status();
  xnet::Request req;
  req.url = std::move(*url);
  req.open_socket = netns::EndpointSocketOpener();
  {
    std::lock_guard<std::mutex> lock(mu_);
    req.timeout = timeout_;
    req.canceled = canceled_;
  }
  // The health answer is a word or two; anything longer is not a Vitess
  // endpoint and is refused before it costs memory.
  if (path == kHealthPath) req.max_body = xnet::kSmallMaxBody;
  Result<xnet::Response> resp = xnet::Do(req);
  if (!resp.ok()) return resp.status();
  if (resp->status != 200) return StatusError(*resp);
  return std::move(resp->body);
}

Result<std::string> intVitessDB::StringRequest(std::string_view path) {
  return rawRequest(path);
}

Status intVitessDB::JsonRequest(std::string_view path, nlohmann::json* target) {
  if (target == nullptr) throw Failure("JsonRequest: nil target");
  Result<std::string> body = rawRequest(path);
  if (!body.ok()) return body.status();
  return DecodeJsonBody(*body, target);
}

Status DecodeJsonBody(std::string_view body, nlohmann::json* target) {
  // One value is decoded and anything after it ignored, as a streaming
  // decoder does.
  Result<std::size_t> len = json::FirstValueLength(body);
  if (!len.ok()) return len.status();
  try {
    // Every number becomes a double, whatever its spelling.
    *target = nlohmann::json::parse(
        body.substr(0, *len),
        [](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          if (event == nlohmann::json::parse_event_t::value && parsed.is_number()) {
            parsed = parsed.get<double>();
          }
          return true;
        });
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(json::DecodeErrorText(e), ErrorKind::kInvalid);
  }
  return Status::Ok();
}

Result<Stream> intVitessDB::StreamRequest(std::string_view path) {
  Result<std::string> url = RequestURL(path);
  if (!url.ok()) return url.status();
  auto shared = std::make_shared<StreamShared>();
  auto head = std::make_shared<sync::Chan<HeadOutcome>>(1);
  auto req = std::make_shared<xnet::Request>();
  req->url = std::move(*url);
  {
    std::lock_guard<std::mutex> lock(mu_);
    req->timeout = timeout_;
  }
  req->cancel = &shared->cancel;
  req->open_socket = netns::EndpointSocketOpener();

  // The transfer runs on its own task so that the caller can read at its
  // pace.
  sync::StartTask("vitess-stream", [shared, head, req] {
    bool head_sent = false;
    req->on_head = [&](const xnet::Response& r) {
      head_sent = true;
      if (r.status == 200) {
        head->Send(HeadOutcome{});
        return true;
      }
      head->Send(HeadOutcome{StatusError(r)});
      return false;
    };
    req->on_body = [&](std::string_view piece) {
      if (shared->cancel.load()) return false;
      return shared->pieces.Send(std::string(piece)) && !shared->cancel.load();
    };
    Result<xnet::Response> resp = xnet::Do(*req);
    if (!head_sent) {
      head->Send(HeadOutcome{resp.ok() ? StatusError(*resp) : resp.status()});
    } else if (!resp.ok()) {
      shared->final = resp.status();
    }
    shared->pieces.Close();
  });

  std::optional<HeadOutcome> outcome = head->Recv();
  if (!outcome->error.ok()) return outcome->error;

  auto reader = std::make_shared<BodyReader>(shared);
  std::weak_ptr<BodyReader> weak = reader;
  // The client's slot and the caller's operation both close this body;
  // closing twice is harmless, and neither keeps the reader alive.
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel_ = [weak] {
      if (auto r = weak.lock()) r->Close();
    };
  }
  return Stream{reader, [weak] {
                  if (auto r = weak.lock()) r->Close();
                }};
}

Result<std::unique_ptr<vitessDB>> NewVitessDB(std::string_view endpoint,
                                              std::function<bool()> canceled) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string text(endpoint);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  Result<URL> u = parseURL(text);
  if (!u.ok()) return u.status();
  auto db = std::make_unique<intVitessDB>(std::move(*u));
  if (canceled) db->SetCancel(std::move(canceled));
  return std::unique_ptr<vitessDB>(std::move(db));
}

Result<metricagent::Credentials> driver::SetupUser(const metricagent::Credentials& creds,
                                                   const std::string&) {
  return creds;
}

metricagent::Attempt driver::TryConnecting(const metricagent::Credentials& creds,
                                           const std::string&) {
  metricagent::Attempt out;
  out.creds = creds;
  std::function<bool()> canceled;
  if (cancel_ != nullptr) canceled = [cancel = cancel_] { return cancel->raised(); };
  Result<std::unique_ptr<vitessDB>> db = NewVitessDB(binding_http_, std::move(canceled));
  if (!db.ok()) {
    out.error = db.status();
    return out;
  }
  std::shared_ptr<vitessDB> client = std::move(*db);
  log::Debugf("trying credentials: {}", text::Quote(client->String()));
  Result<std::string> body = client->StringRequest(kHealthPath);
  if (!body.ok()) {
    client->Close();
    out.error = body.status();
    return out;
  }
  if (*body != "ok" && *body != "not ok") {
    client->Close();
    out.error = Status::Error(
        fmt::format("VT /debug/health: expected 'ok' or 'not ok' and got {}",
                    text::Quote(Excerpt(*body))));
    return out;
  }
  log::Printf("connected to VT on {} [{}]", client->String(), *body);
  out.client = std::move(client);
  return out;
}

}  // namespace tw::vitess
