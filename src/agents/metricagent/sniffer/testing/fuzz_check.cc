/*
 * Checks decoder properties on any input by decoding it several ways and comparing the results. It
 * decodes once in one piece and once in 3-byte pieces, then decodes each record alone after
 * re-encoding it with the test encoder. It also asks a failed decoder for one more record.
 * DecodeAll collects the records and the ending status, and Same compares two samples with the
 * latency taken by its bits.
 */
#include "agents/metricagent/sniffer/testing/fuzz_check.h"

#include <cstring>
#include <vector>

#include "agents/metricagent/sniffer/stream.h"
#include "agents/metricagent/sniffer/testing/encode.h"

namespace tw::sniffer::fuzzing {
namespace {

// Far more than fit in a fuzz input; bounds the work per input.
constexpr int kMaxRecords = 100000;

struct Decoded {
  std::vector<apiclient::QuerySample> records;
  Status end;
};

// Reads until the first non-ok status, which becomes `end`. If kMaxRecords records come first,
// `end` stays the last ok status.
Decoded DecodeAll(std::string_view input, std::size_t chunk) {
  MemorySource source(input, chunk);
  Decoder decoder(source);
  Decoded out;
  for (int i = 0; i < kMaxRecords; ++i) {
    apiclient::QuerySample s;
    out.end = decoder.Next(s);
    if (!out.end.ok()) break;
    out.records.push_back(std::move(s));
  }
  return out;
}

// Equal as the receiver sees them: a latency compares by its bits, except
// that both zeros are zero (neither is ever sent).
bool Same(apiclient::QuerySample a, apiclient::QuerySample b) {
  // The samples are taken by value so the latencies can be zeroed before the full comparison.
  // Comparing bits makes identical NaNs equal, and the zero test makes 0.0 and -0.0 equal.
  std::uint64_t ba = 0;
  std::uint64_t bb = 0;
  std::memcpy(&ba, &a.Latency, sizeof ba);
  std::memcpy(&bb, &b.Latency, sizeof bb);
  const bool latency = (a.Latency == 0 && b.Latency == 0) || ba == bb;
  a.Latency = 0;
  b.Latency = 0;
  return latency && a == b;
}

}  // namespace

std::string CheckInput(std::string_view input) {
  // SIZE_MAX hands over the input in one piece, while 3-byte pieces split most values across
  // reads.
  const Decoded whole = DecodeAll(input, SIZE_MAX);
  const Decoded pieces = DecodeAll(input, 3);
  if (whole.records.size() != pieces.records.size()) {
    return "reading in pieces changed the number of records";
  }
  if (whole.end.message() != pieces.end.message() || whole.end.kind() != pieces.end.kind()) {
    return "reading in pieces changed the end: " + whole.end.message() + " / " +
           pieces.end.message();
  }
  for (std::size_t i = 0; i < whole.records.size(); ++i) {
    if (!Same(whole.records[i], pieces.records[i])) {
      return "reading in pieces changed record " + std::to_string(i);
    }
    // Each record alone, after the definitions, must decode to itself and then end with kClosed
    // rather than an error.
    const std::string again = testing::EncodeSamples({whole.records[i]});
    const Decoded round = DecodeAll(again, SIZE_MAX);
    if (round.records.size() != 1 || !Same(round.records[0], whole.records[i])) {
      return "record " + std::to_string(i) + " does not survive re-encoding";
    }
    if (!round.end.is(ErrorKind::kClosed)) {
      return "re-encoded record " + std::to_string(i) + " ends with " + round.end.message();
    }
  }
  // An ok end means kMaxRecords was reached without any error.
  if (whole.end.ok()) return "";
  // An error ends the stream for good.
  MemorySource source(input);
  Decoder decoder(source);
  Status first;
  apiclient::QuerySample s;
  // Reads up to the first error, then asks once more; the second status must fail with the same
  // message.
  for (int i = 0; i < kMaxRecords && first.ok(); ++i) first = decoder.Next(s);
  const Status second = decoder.Next(s);
  if (second.ok() || second.message() != first.message()) {
    return "the decoder went on after " + first.message();
  }
  return "";
}

}  // namespace tw::sniffer::fuzzing
