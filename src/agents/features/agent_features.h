// The features every run of the agent registers at start-up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agents/features/features.h"
#include "agents/metricagent/options.h"

namespace tw::features {

// The option values the registration depends on.
struct AgentFeatureOptions {
  bool disable_sampling = false;
  bool disable_sampling_text = false;
  bool dyn_sample_text = false;
  std::string query_comment_pattern;
  bool sample_text_to_gateway = false;  // texts go to the security gateway
  bool offhost_capture = false;         // --enable-offhost other than "false"
  bool explains = false;                // --enable-explains in force

  static AgentFeatureOptions From(const metricagent::Options& o);
};

inline constexpr char kDBConnection[] = "DB Connection";
inline constexpr char kQuerySamples[] = "Query Samples";
inline constexpr char kQueryMetrics[] = "Query Metrics";
inline constexpr char kExplainQuerySamples[] = "Explain Query Samples";

struct AgentFeatures {
  std::shared_ptr<Feature> db_connection;  // set by the connection bootstrap
  std::shared_ptr<Feature> query_samples;  // mirrors "sendQuerySamplesToAPI" when on-host
  std::shared_ptr<Feature> query_metrics;  // mirrors the query-log task
  std::shared_ptr<Feature> explain_samples;
};

// Registers, in order, "DB Connection" and "Query Samples", calls
// `start_publisher` (which starts Registry::SendLoop under the robust
// runner), then registers "Query Metrics" and "Explain Query Samples".
AgentFeatures RegisterAgentFeatures(Registry& registry, const AgentFeatureOptions& o,
                                    const std::function<void()>& start_publisher);

}  // namespace tw::features
