// The JSON records exchanged with the monitoring service's API.
//
// Members are written in declaration order under the names the service
// expects. A member documented "omitted when empty" is left out when its
// value is zero, false, empty text, an empty map or list, or absent. Where a
// record tells an absent value from an empty one, the field is a
// std::optional: absent lists, maps and values are written as null, present
// empty ones as [], {} or "". 64-bit identifiers documented "as text" are
// written as JSON strings of their decimal digits so that no reader loses
// precision; byte strings are written as Base64 text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw::apiclient {

struct AgentTaskStatus {
  std::string Name;      // "name": the task's check-in name
  std::string Status;    // "status": the state text
  std::string Event;     // "event": the message that goes with the state
  std::uint32_t Ts = 0;  // "ts": Unix seconds of the state's last change

  bool operator==(const AgentTaskStatus&) const = default;
};

// Body of the check-in.
struct AgentStatus {
  std::int64_t Pid = 0;                               // "pid"
  std::string Version;                                // "version"
  std::uint32_t Started = 0;                          // "started": Unix seconds
  std::string Sha;                                    // "sha": the build revision
  std::uint32_t Ts = 0;                               // "ts": Unix seconds of this report
  std::optional<std::vector<AgentTaskStatus>> tasks;  // "tasks"; null when absent

  bool operator==(const AgentStatus&) const = default;
};

// One entry of the feature report.
struct AgentFeature {
  std::string Name;                               // "name"
  std::string Description;                        // "description"
  std::string State;                              // "state": the state's name
  std::string Severity;                           // "severity": the severity's name
  std::string StateExtra;                         // "extra": the message that goes with the state
  std::map<std::string, std::string> Attributes;  // "attributes", omitted when empty
  std::uint32_t Ts = 0;                           // "ts"

  bool operator==(const AgentFeature&) const = default;
};

// Body of the event report.
struct Event {
  std::uint32_t Start = 0;   // "start": Unix seconds when the event began
  std::string UUID;          // "uuid": 32 lower-case hexadecimal digits
  std::uint64_t Host = 0;    // "host": the host id, a JSON number
  std::string Type;          // "type", e.g. "Agent Startup"
  std::string Category;      // "category", omitted when empty
  std::string Group;         // "group" (the API client fills in "system")
  std::string Metric;        // "metric"
  double Duration = 0;       // "duration"
  std::string Level;         // "level"
  double Score = 0;          // "score"
  std::uint64_t Digest = 0;  // "digest", as text
  std::string Message;       // "message"
  std::string Meta;          // "meta"
  std::string Action;        // "action", omitted when empty
  std::uint32_t Alert = 0;   // "alert", omitted when zero
  bool Internal = false;     // "internal", omitted when false
  bool Resolved = false;     // "resolved", omitted when false

  bool operator==(const Event&) const = default;
};

// One entry of the digest upload.
struct Query {
  std::uint64_t Id = 0;       // "id", as text
  std::uint32_t Created = 0;  // "created": Unix seconds
  std::string Type;           // "type"
  std::string Digest;         // "digest": the normalised query text
  // "tags": query tags by name; null when absent. The service reads the
  // value lists as given, so an empty list is written as [].
  std::optional<std::map<std::string, std::vector<std::string>>> Tags;

  bool operator==(const Query&) const = default;
};

struct RuleResult {
  std::string Id;       // "id"
  std::string Message;  // "message", omitted when empty

  bool operator==(const RuleResult&) const = default;
};

struct ExplainError {
  std::int64_t Code = 0;  // "code"
  std::string CodeStr;    // "codeStr"
  std::string Message;    // "message"

  bool operator==(const ExplainError&) const = default;
};

// One sampled query execution: the list body of the sample upload, and the
// record the security gateway receives.
struct QuerySample {
  std::uint64_t Query = 0;      // "query": the query id, as text
  std::string Database;         // "db"
  std::string User;             // "user"
  std::string Origin;           // "origin"
  std::string ApplicationName;  // "applicationName"
  std::uint64_t Host = 0;       // "host": the host id, a JSON number
  std::uint32_t Ts = 0;         // "ts": Unix seconds of the execution
  double Latency = 0;           // "latency": seconds
  // "text": the SQL text as Base64; null when absent, "" when present and
  // empty.
  std::optional<std::string> Text;
  bool Truncated = false;            // "truncated"
  std::string SampleError;           // "sampleerror", omitted when empty
  std::uint32_t SampleWarnings = 0;  // "samplewarnings", omitted when zero
  // "plan": the execution plan text, written as a JSON string; omitted when
  // absent (a present empty plan is written as "").
  std::optional<std::string> Plan;
  std::optional<std::vector<RuleResult>> FailedRules;   // "FailedRules"; null when absent
  std::optional<apiclient::ExplainError> ExplainError;  // "explainError", omitted when absent
  std::string ConnectionId;                             // "connectionId", omitted when empty
  std::map<std::string, std::string> Internal;          // agent-side attributes; never written
  std::string TextEmptyReason;                          // "textEmptyReason", omitted when empty

  // Whether a plan may be asked for: the text is whole, has no error and is
  // not empty.
  bool CanExplain() const { return !Truncated && SampleError.empty() && Text && !Text->empty(); }

  bool operator==(const QuerySample&) const = default;
};

struct Tag {
  std::string Key;    // "key"
  std::string Value;  // "value"

  bool operator==(const Tag&) const = default;
};

// Body of the host tag change.
struct TagsPayload {
  std::optional<std::vector<Tag>> additions;         // "additions"; null when absent
  std::optional<std::vector<std::string>> removals;  // "removals": tag keys; null when absent

  bool operator==(const TagsPayload&) const = default;
};

struct ConfigElem {
  std::optional<std::string> Value;  // "value"; null when the option has no value
  std::string Source;                // "source", omitted when empty
  bool Sensitive = false;            // "sensitive", omitted when false

  bool operator==(const ConfigElem&) const = default;
};

// Body of the configuration report.
struct ConfigData {
  std::optional<std::map<std::string, ConfigElem>> Elems;  // "Elems"; null when absent

  bool operator==(const ConfigData&) const = default;
};

// One entry of the assert upload.
struct Assert {
  std::uint64_t ID = 0;              // "id"
  std::uint64_t Host = 0;            // "host"
  std::uint32_t AssertType = 0;      // "assertType"
  std::uint32_t CheckTs = 0;         // "checkTs": Unix seconds
  std::uint32_t LastSeen = 0;        // "lastSeen"
  bool Passed = false;               // "passed"
  std::uint8_t Suppressed = 0;       // "suppressed"
  std::uint32_t UserSuppressed = 0;  // "userSuppressed"
  std::string Condition;             // "condition"
  std::string Message;               // "message"
  std::string Severity;              // "severity"
  std::uint64_t ObjectsID = 0;       // "objectsID", omitted when zero
  // "objects": JSON text copied in as it is (checked and compacted), omitted
  // when empty.
  std::string Objects;

  bool operator==(const Assert&) const = default;
};

// Body of the cluster registration.
struct ClusterName {
  std::string Name;  // "name"

  bool operator==(const ClusterName&) const = default;
};

}  // namespace tw::apiclient
