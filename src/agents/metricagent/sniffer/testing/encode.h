// Test support: writes sample streams the way the sniffer's encoder does,
// from the byte rules alone (it shares no code with the decoder). Used by
// the tests, the fuzz check and the benchmark; never linked into the agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"

namespace tw::sniffer::testing {

// Low-level pieces, to build streams by hand (also broken ones).
class Writer {
 public:
  Writer& Uint(std::uint64_t u);
  Writer& Int(std::int64_t i);
  Writer& Float(double f);
  Writer& Bytes(std::string_view b);  // length, then the bytes
  Writer& Raw(std::string_view b);
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// `body` framed as one message: its byte count, then the bytes.
std::string Message(std::string_view body);

// A record definition message: type `id` with fields (name, type id).
std::string RecordDefinition(std::int64_t id, std::string_view name,
                             const std::vector<std::pair<std::string, std::int64_t>>& fields);

// The five definitions of the sniffer's record (ids 65 to 69), as every
// connection sends them first.
std::string SampleDefinitions();

// One value message of the record of SampleDefinitions(); zero fields are
// left out, as the sender does.
std::string SampleMessage(const apiclient::QuerySample& s);

// A whole stream: the definitions, then one message per record.
std::string EncodeSamples(const std::vector<apiclient::QuerySample>& samples);

}  // namespace tw::sniffer::testing
