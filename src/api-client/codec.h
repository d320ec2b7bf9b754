// JSON encoding and decoding of the API records (records.h).
//
// Encoding writes the texts the service expects byte for byte (see
// core/json/text.h for strings, numbers and Base64). Decoding reads the first
// JSON value of a body, as a stream reader would, ignores members a record
// does not have, matches member names exactly or else without regard to
// ASCII case, leaves fields whose member is absent or null untouched (absent
// lists, maps and optional values are reset by null), and keeps decoding
// after a member of the wrong kind: the first such error is returned and the
// rest of the record is still filled in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "core/errors/errors.h"
#include "core/json/writer.h"

namespace tw::apiclient {

using StringMap = std::map<std::string, std::string>;
using IntMap = std::map<std::string, std::int64_t>;

void Write(json::Writer& w, const AgentTaskStatus& v);
void Write(json::Writer& w, const AgentStatus& v);
void Write(json::Writer& w, const AgentFeature& v);
void Write(json::Writer& w, const Event& v);
void Write(json::Writer& w, const Query& v);
void Write(json::Writer& w, const RuleResult& v);
void Write(json::Writer& w, const ExplainError& v);
void Write(json::Writer& w, const QuerySample& v);
void Write(json::Writer& w, const Tag& v);
void Write(json::Writer& w, const TagsPayload& v);
void Write(json::Writer& w, const ConfigElem& v);
void Write(json::Writer& w, const ConfigData& v);
void Write(json::Writer& w, const Assert& v);
void Write(json::Writer& w, const ClusterName& v);
// An object with the entries in key order.
void Write(json::Writer& w, const StringMap& v);
void Write(json::Writer& w, const std::string& v);

// A list; [] when empty.
template <typename T>
void Write(json::Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const T& e : v) Write(w, e);
  w.EndArray();
}

// null when absent.
template <typename T>
void Write(json::Writer& w, const std::optional<T>& v) {
  if (v) {
    Write(w, *v);
  } else {
    w.Null();
  }
}

// The JSON text of a record, list or map, or the first error met (a NaN or
// infinite number, raw JSON text that is not valid).
template <typename T>
Result<std::string> Encode(const T& v) {
  json::Writer w(256);
  Write(w, v);
  return std::move(w).Take();
}

// A byte string as a JSON string of its Base64 text.
std::string EncodeBytes(std::string_view bytes);

Status Decode(std::string_view text, AgentStatus& out);
Status Decode(std::string_view text, AgentFeature& out);
Status Decode(std::string_view text, std::vector<AgentFeature>& out);
Status Decode(std::string_view text, Event& out);
Status Decode(std::string_view text, Query& out);
Status Decode(std::string_view text, std::vector<Query>& out);
Status Decode(std::string_view text, QuerySample& out);
Status Decode(std::string_view text, std::vector<QuerySample>& out);
Status Decode(std::string_view text, TagsPayload& out);
Status Decode(std::string_view text, ConfigData& out);
Status Decode(std::string_view text, Assert& out);
Status Decode(std::string_view text, std::vector<Assert>& out);
Status Decode(std::string_view text, ClusterName& out);
// The answers of the configuration and credential fetches (objects of
// texts) and of the cluster registration (objects of integers). With the
// plain map, null empties it; with the optional one, null resets it.
Status Decode(std::string_view text, StringMap& out);
Status Decode(std::string_view text, std::optional<StringMap>& out);
Status Decode(std::string_view text, IntMap& out);
Status Decode(std::string_view text, std::optional<IntMap>& out);

}  // namespace tw::apiclient
