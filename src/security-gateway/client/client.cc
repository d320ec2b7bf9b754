/*
 * Encodes query samples as a JSON array, posts it to the gateway and turns the reply into a
 * SaveResult holding the decoded counts, the status line and headers, and at most one error.
 * EncodeSamples runs before any request is built. So a plan that is not JSON fails with no network
 * traffic and no response set. Later errors never overwrite an earlier one.
 */
#include "security-gateway/client/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json/writer.h"

namespace tw::sgclient {

Result<std::string> EncodeSamples(const std::vector<QuerySample>& samples) {
  json::Writer w;
  w.BeginArray();
  for (const auto& s : samples) {
    w.BeginObject();
    w.Key("text");
    w.String(s.text);
    w.Key("plan");
    if (s.plan.empty()) {
      w.Null();
    } else {
      // Plans are spliced in unchanged by w.Raw, so each one is parsed here first; otherwise a bad
      // plan would break the syntax of the whole array.
      if (!nlohmann::json::accept(s.plan)) {
        return Status::Error("json: error calling MarshalJSON for type sgclient.RawJsonString",
                             ErrorKind::kInvalid);
      }
      w.Raw(s.plan);
    }
    w.Key("planErrMsg");
    w.String(s.planErrMsg);
    if (!s.twsgId.empty()) {
      w.Key("twsgId");
      w.String(s.twsgId);
    }
    w.EndObject();
  }
  w.EndArray();
  return std::move(w).Take();
}

Client::Client(std::string base_url, std::string token, std::shared_ptr<xnet::Client> http)
    : base_url_(std::move(base_url)),
      http_(http ? std::move(http) : std::make_shared<xnet::CurlClient>()) {
  // The token is appended as it is, so an empty token still sends "Bearer ". Headers is public and
  // is copied into every request under canonical keys.
  Headers = {{"Accept", "application/json"},
             {"Cache-Control", "no-cache, no-store"},
             {"Pragma", "no-cache"},
             {"Authorization", "Bearer " + token},
             {"User-Agent", fmt::format("tarnwhistle-sg-client/{}", kClientVersion)}};
}

SaveResult Client::SaveSamples(const std::vector<QuerySample>& samples) {
  SaveResult out;
  // Read-only mode reports a made-up 200 without encoding or sending anything and leaves the value
  // empty.
  if (read_only_) {
    out.response = apiclient::ApiResponse{200, "200 OK", {}};
    return out;
  }
  auto body = EncodeSamples(samples);
  if (!body.ok()) {
    out.error = body.status();
    return out;
  }
  xnet::Request req;
  req.method = "POST";
  req.url = base_url_ + "/v1/queries/samples";
  for (const auto& [name, value] : Headers) {
    req.headers.emplace_back(apiclient::CanonicalHeaderKey(name), value);
  }
  req.headers.emplace_back("Content-Type", "application/json");
  // The gzip body is the bare encoding, while the uncompressed body gets a trailing "\n".
  if (gzip_enabled_) {
    auto gz = apiclient::Gzip(*body, compression_level_);
    if (!gz.ok()) {
      out.error = gz.status();
      return out;
    }
    req.body = std::move(*gz);
    req.headers.emplace_back("Content-Encoding", "gzip");
  } else {
    req.body = std::move(*body) + "\n";
  }

  auto sent = http_->Do(req);
  if (!sent.ok()) {
    out.error = sent.status();
    return out;
  }
  const xnet::Response& r = *sent;
  out.response = apiclient::ApiResponse{r.status, apiclient::StatusText(r.status), r.headers};
  // A redirect carrying a Location header is refused before its body is looked at, so the value
  // stays empty.
  if (r.status >= 300 && r.status < 400 && !r.Header("Location").empty()) {
    out.error = Status::Error("sg-client does not follow HTTP redirects");
    return out;
  }
  // An error status does not stop decoding: a JSON body still fills the value, and this error
  // keeps priority over any decoding error, since those are stored only while out.error is still
  // ok.
  if (r.status > 299) out.error = Status::Error("HTTP Status Code: " + out.response->Status);
  if (r.body.find_first_not_of(" \t\r\n") == std::string::npos) {
    // Nothing to decode; a failure only when a body was announced.
    const std::string_view length = r.Header("Content-Length");
    // For example, a Content-Length of "12" with a blank body gives "unexpected EOF", but an
    // absent or "0" length does not.
    if (!length.empty() && length != "0" && out.error.ok()) {
      out.error = Status::Error("unexpected EOF", ErrorKind::kInvalid);
    }
    return out;
  }
  try {
    const auto j = nlohmann::json::parse(r.body);
    if (j.is_object()) {
      if (auto h = j.find("hashes"); h != j.end() && h->is_array()) {
        for (const auto& v : *h) out.value.hashes.push_back(v.get<std::string>());
      }
      // A missing count stays 0, and a "hashes" that is not an array is skipped.
      out.value.known = j.value("known", 0);
      out.value.queued = j.value("queued", 0);
      out.value.overload = j.value("overload", 0);
    } else if (!j.is_null() && out.error.ok()) {
      out.error = Status::Error("json: cannot unmarshal into sgclient.SaveSamplesResponse",
                                ErrorKind::kInvalid);
    }
  } catch (const std::exception& e) {
    // A hash that is not a string, or a count of the wrong type, throws. The hashes read so far
    // are then dropped, so a partial list never reaches the caller.
    out.value.hashes.clear();
    if (out.error.ok()) out.error = Status::Error(e.what(), ErrorKind::kInvalid);
  }
  return out;
}

}  // namespace tw::sgclient
