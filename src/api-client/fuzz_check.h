// Properties every input must keep, shared by the fuzz target and by the test
// that replays its seed corpus: decoding never fails in a way that leaves an
// unencodable value, and what decodes cleanly survives an encode/decode round
// trip unchanged.
#pragma once

#include <string>
#include <string_view>

#include "api-client/codec.h"
#include "core/json/raw.h"
#include "core/json/text.h"

namespace tw::apiclient::fuzzing {

// Returns an empty text when the properties hold, otherwise what broke.
template <typename T>
std::string CheckRoundTrip(std::string_view input, const char* what) {
  T first{};
  const Status st = Decode(input, first);
  auto enc = Encode(first);
  if (!enc.ok())
    return std::string(what) + ": decoded value does not encode: " + enc.status().message();
  if (!st.ok()) return {};
  T second{};
  const Status st2 = Decode(*enc, second);
  if (!st2.ok()) return std::string(what) + ": own encoding does not decode: " + st2.message();
  if (!(first == second)) return std::string(what) + ": round trip changed the value: " + *enc;
  auto enc2 = Encode(second);
  if (!enc2.ok() || *enc2 != *enc) return std::string(what) + ": encoding is not stable";
  return {};
}

inline std::string CheckJsonHelpers(std::string_view input) {
  std::string once;
  if (json::AppendCompact(once, input).ok()) {
    std::string twice;
    if (!json::AppendCompact(twice, once).ok() || twice != once) return "compact is not idempotent";
    if (!json::FirstValueLength(input).ok())
      return "compact accepts what the stream reader refuses";
  }
  std::string quoted = json::QuoteString(input);
  std::string check;
  if (!json::AppendCompact(check, quoted).ok()) return "quoted text is not valid JSON";
  std::string b64;
  json::AppendBase64(b64, input);
  auto back = json::DecodeBase64(b64);
  if (!back.ok() || *back != input) return "Base64 round trip failed";
  return {};
}

inline std::string CheckInput(std::string_view input) {
  std::string failure;
  const auto check = [&](std::string r) {
    if (failure.empty()) failure = std::move(r);
  };
  check(CheckJsonHelpers(input));
  check(CheckRoundTrip<std::vector<QuerySample>>(input, "QuerySample list"));
  check(CheckRoundTrip<QuerySample>(input, "QuerySample"));
  check(CheckRoundTrip<AgentStatus>(input, "AgentStatus"));
  check(CheckRoundTrip<std::vector<AgentFeature>>(input, "AgentFeature list"));
  check(CheckRoundTrip<Event>(input, "Event"));
  check(CheckRoundTrip<std::vector<Query>>(input, "Query list"));
  check(CheckRoundTrip<TagsPayload>(input, "TagsPayload"));
  check(CheckRoundTrip<ConfigData>(input, "ConfigData"));
  check(CheckRoundTrip<std::vector<Assert>>(input, "Assert list"));
  check(CheckRoundTrip<StringMap>(input, "string map"));
  check(CheckRoundTrip<std::optional<StringMap>>(input, "optional string map"));
  IntMap ints;
  (void)Decode(input, ints);  // no encoder of its own; must merely not crash
  return failure;
}

}  // namespace tw::apiclient::fuzzing
