/*
 * Turns the metric agent options into the flags the start-up registration needs, then registers
 * four features with their first states and attributes. Query samples are disabled only when
 * sampling is off and no run-time text switch is allowed. Their "default" attribute takes the
 * first of disabled, metadata or comments that applies, else enabled. The publisher is started
 * between the second and third registrations, so the first two are already in the registry when it
 * begins.
 */
#include "agents/features/agent_features.h"

namespace tw::features {

AgentFeatureOptions AgentFeatureOptions::From(const metricagent::Options& o) {
  AgentFeatureOptions f;
  f.disable_sampling = o.disable_sampling;
  f.disable_sampling_text = o.disable_sampling_text;
  f.dyn_sample_text = o.dyn_sample_text;
  f.query_comment_pattern = o.query_comment_pattern;
  // The same condition under which the security gateway client exists.
  f.sample_text_to_gateway =
      !o.security_gateway.empty() && !o.disable_sampling && !o.disable_sampling_text;
  // Only the value "false" turns off-host capture off.
  f.offhost_capture = !o.enable_offhost.Is("false");
  f.explains = o.enable_explains;
  return f;
}

AgentFeatures RegisterAgentFeatures(Registry& registry, const AgentFeatureOptions& o,
                                    const std::function<void()>& start_publisher) {
  AgentFeatures out;
  out.db_connection = registry.Register(kDBConnection, "DB Connection");
  out.db_connection->SetState(ServiceState::kInitializing);

  out.query_samples = registry.Register(kQuerySamples, "Query samples");
  // With dynamic sample text allowed the feature stays Initializing even when sampling is
  // disabled.
  const bool samples_off = o.disable_sampling && !o.dyn_sample_text;
  out.query_samples->SetState(samples_off ? ServiceState::kDisabled : ServiceState::kInitializing);
  std::string mode = "enabled";
  if (o.disable_sampling) {
    mode = "disabled";
  } else if (o.disable_sampling_text) {
    mode = "metadata";
  } else if (!o.query_comment_pattern.empty()) {
    mode = "comments";
  }
  out.query_samples->SetAttribute("default", mode);
  if (o.dyn_sample_text) {
    // Samples may flow, but full text waits for the run-time switch.
    out.query_samples->OverrideOkState(ServiceState::kInitializing, ServiceStateSeverity::kDefault,
                                       "");
    out.query_samples->SetAttribute("dyn", "allowed");
  } else {
    out.query_samples->SetAttribute("dyn", "forbidden");
  }
  out.query_samples->SetAttribute("sdv", o.sample_text_to_gateway ? "on" : "off");

  // A null callback means no publisher is started here.
  if (start_publisher) start_publisher();

  out.query_metrics = registry.Register(kQueryMetrics, "Off-host query metrics");
  out.query_metrics->SetState(o.offhost_capture ? ServiceState::kInitializing
                                                : ServiceState::kDisabled);
  out.explain_samples = registry.Register(kExplainQuerySamples, "Explain query samples");
  out.explain_samples->SetState(o.explains ? ServiceState::kInitializing : ServiceState::kDisabled);
  return out;
}

}  // namespace tw::features
