// Sample delivery: the last privacy and sampling rules for every query
// sample, then one upload per tick of what the queue held.
//
// Per sample, in order: the sampling gate (--disable-sampling unless text
// was enabled at run time), the whitelist/blacklist patterns, the text gate
// (--disable-sampling-text unless enabled at run time or the family is on
// the sample-text whitelist), empty texts, and the comment restriction.
// With a security gateway, texts, plans and plan errors go there and the
// API receives "TWSG:" references; when the gateway fails, they go nowhere.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/health/health.h"
#include "agents/queryagent/filter/pattern.h"
#include "api-client/records.h"
#include "core/errors/errors.h"
#include "core/polytick/polytick.h"
#include "core/sync/chan.h"
#include "security-gateway/client/client.h"

namespace tw::metricagent {

inline constexpr char kSendSamplesTaskName[] = "sendQuerySamplesToAPI";
inline constexpr char kGatewayMarker[] = "TWSG:";

using QuerySampleQueue = sync::Chan<apiclient::QuerySample>;

// What the gateway stores for one sample.
using GatewaySample = sgclient::QuerySample;

// The security gateway's queries service.
class GatewayQueries {
 public:
  virtual ~GatewayQueries() = default;
  // One identifier per stored sample, in order.
  virtual Result<std::vector<std::string>> SaveSamples(const std::vector<GatewaySample>& s) = 0;
};

// The gateway's client behind the interface delivery uses.
class SgClientGateway final : public GatewayQueries {
 public:
  explicit SgClientGateway(std::shared_ptr<sgclient::Client> c) : c_(std::move(c)) {}
  Result<std::vector<std::string>> SaveSamples(const std::vector<GatewaySample>& s) override {
    auto r = c_->SaveSamples(s);
    if (!r.error.ok()) return r.error;
    return std::move(r.value.hashes);
  }

 private:
  std::shared_ptr<sgclient::Client> c_;
};

// POST /queries/samples with the list as a JSON array.
class SamplesApi {
 public:
  virtual ~SamplesApi() = default;
  virtual Status PostSamples(const std::vector<apiclient::QuerySample>& samples) = 0;
};

struct SampleRules {
  bool disable_sampling = false;      // --disable-sampling
  bool disable_sampling_text = false;  // --disable-sampling-text
  const std::atomic<bool>* dyn_sample_text = nullptr;  // run-time text flag; null: false
  std::function<bool(uint64_t)> text_whitelisted;     // empty: no family is
  bool comments_only = false;                         // --query-comment-pattern set
  std::shared_ptr<const RE2> comment_pattern;         // null: every comment
  std::shared_ptr<const filter::PatternFilter> pattern;  // null: every text
  GatewayQueries* gateway = nullptr;                     // null: no gateway
};

struct TakenSample {
  std::optional<apiclient::QuerySample> sample;
  bool open = true;   // the queue is still open
  bool more = false;  // worth asking again at once
};

// One non-waiting take from the queue with the rules applied.
TakenSample tryGetSample(QuerySampleQueue& q, const SampleRules& rules);

// Moves texts, plans and plan errors to the gateway, leaving references.
void preProcessSecGwSamples(std::vector<apiclient::QuerySample>& batch, GatewayQueries* gateway);

// Runs until the samples queue is found closed or the tick queue closes
// (then one last cycle). `st` may be null.
void SendQuerySamplesToAPI(QuerySampleQueue& samples, sync::Chan<polytick::Tick>& ticks,
                           health::Reporter* st, const SampleRules& rules, SamplesApi& api);

}  // namespace tw::metricagent
