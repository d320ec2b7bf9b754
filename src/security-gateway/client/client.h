// The security gateway's client: stores sample texts, plans and plan errors
// on premises and hands back one opaque identifier per sample. Works like
// the API client (JSON bodies, gzip, redirects refused) with its own base
// URL, version "v1" and no traffic statistics.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api-client/client.h"
#include "core/errors/errors.h"
#include "xnet/http/http.h"

namespace tw::sgclient {

inline constexpr char kClientVersion[] = "v0.1";

// What the gateway stores for one sample.
struct QuerySample {
  std::string text;        // "text"
  std::string plan;        // "plan": raw JSON; empty is written as null
  std::string planErrMsg;  // "planErrMsg"
  std::string twsgId;      // "twsgId", omitted when empty
  bool operator==(const QuerySample&) const = default;
};

struct SaveSamplesResponse {
  std::vector<std::string> hashes;  // one per stored sample, in order
  int known = 0, queued = 0, overload = 0;
};

struct SaveResult {
  SaveSamplesResponse value;
  std::optional<apiclient::ApiResponse> response;
  Status error;
};

// The JSON array the gateway receives; fails when a plan is not JSON.
Result<std::string> EncodeSamples(const std::vector<QuerySample>& samples);

class Client {
 public:
  // `http` null: the process's default HTTP client.
  Client(std::string base_url, std::string token, std::shared_ptr<xnet::Client> http = nullptr);

  // POST <base>/v1/queries/samples.
  SaveResult SaveSamples(const std::vector<QuerySample>& samples);

  void SetCompressionLevel(int level) { compression_level_ = level; }
  void SetReadOnly(bool on) { read_only_ = on; }
  void SetGzip(bool on) { gzip_enabled_ = on; }

  xnet::Headers Headers;

 private:
  std::string base_url_;
  std::shared_ptr<xnet::Client> http_;
  bool gzip_enabled_ = true;
  int compression_level_ = -1;
  bool read_only_ = false;
};

}  // namespace tw::sgclient
