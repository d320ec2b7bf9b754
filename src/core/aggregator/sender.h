// The three aggregator senders: binary frames over a stream (unix socket),
// binary frames over datagrams with pacing inside each second (UDP), and
// text lines over datagrams (UDP). Each reads samples until its input queue
// is closed, counts what it sent and writes a report line every 10 minutes
// and when it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/aggregator/client.h"
#include "core/errors/errors.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"
#include "core/telemetry/telemetry.h"

namespace tw::aggregator {

// Where the senders' report lines go: the log's output as it is, without
// level filtering.
class ReportLog {
 public:
  virtual ~ReportLog() = default;
  virtual void Print(std::string_view line) = 0;
  // Writes a fatal line and ends the process (a test double may return).
  virtual void Fatal(std::string_view line) = 0;
};

inline constexpr sync::Duration kReportPeriod = std::chrono::seconds(600);

struct SenderOptions {
  std::string agent_name;    // empty: no self-metric
  ReportLog* log = nullptr;  // null: no report lines
  sync::Clock* clock = &sync::Clock::Real();
  // The packet sender waits a random 0-29 ms before it starts pacing, so
  // that agents on one host do not send together; tests fix the wait.
  std::optional<sync::Duration> start_delay;
};

// What a sender counted since its last report.
struct SenderCounters {
  uint64_t metrics = 0;       // observations encoded
  uint64_t bytes = 0;         // bytes handed to Write
  uint64_t writes = 0;        // Write calls
  uint64_t write_errors = 0;  // failed or short writes
  uint64_t long_names = 0;    // observations dropped: name over 255 bytes
  std::optional<std::string> last_error;

  // "<who>(<addr>)[ (exiting)]: cntMetrics=…  cntBytes=…  cntWrites=…
  // cntWriteErrors=… (last error: …)", followed by
  // "  cntLongNames=… (names over 255 bytes dropped)" when any was dropped.
  std::string ReportLine(std::string_view who, std::string_view addr, bool exiting) const;
};

// Run one sender on an existing client until `in` is closed. The client
// stays open. The stream and packet senders send binary frames; the text
// sender needs a packet-oriented client and throws tw::Failure
// "plain over unix socket not yet supported" otherwise.
void RunStreamSender(sync::Chan<telemetry::Sample>& in, Client& client, const SenderOptions& opt);
void RunPacketSender(sync::Chan<telemetry::Sample>& in, Client& client, const SenderOptions& opt);
void RunTextSender(sync::Chan<telemetry::Sample>& in, Client& client, const SenderOptions& opt);

// The entry functions: create the client for `address` (network "auto"),
// run the binary sender that suits it (stream or packet) or the text
// sender, close the client, then put one value into `exited` when given.
// A client that cannot be created: a fatal report line "unable to create
// client for <address> : <error>" when a log is given, then tw::Failure
// "unable to create client".
void SendGobsToAggregator(const std::string& address, sync::Chan<telemetry::Sample>& in,
                          sync::Chan<int>* exited, const SenderOptions& opt);
void SendPlainToAggregator(const std::string& address, sync::Chan<telemetry::Sample>& in,
                           sync::Chan<int>* exited, const SenderOptions& opt);

}  // namespace tw::aggregator
