#include "agents/common/aggregator/task.h"

#include <fmt/format.h>

#include "core/aggregator/client.h"
#include "log/log.h"

namespace tw::aggregator {

namespace {

class ProcessLog final : public ReportLog {
 public:
  // Report lines carry no level tag and no process id, and are written
  // whatever the level.
  void Print(std::string_view line) override {
    log::OutputLine(line, log::SourceLocation::current());
  }
  void Fatal(std::string_view line) override {
    log::ExitWith(1, log::DISABLED, "FATAL", line, log::SourceLocation::current());
  }
};

Status Probe(const std::string& address) {
  auto c = NewClient("auto", address);
  if (!c.ok()) return c.status();
  WriteResult w = (*c)->Write({});
  // The probe's verdict is the write; closing the probe socket cannot change it.
  static_cast<void>((*c)->Close());
  return w.err;
}

}  // namespace

ReportLog& ProcessReportLog() {
  static ProcessLog* log = new ProcessLog();
  return *log;
}

Result<std::string> ChooseAggregatorAddress(const std::vector<std::string>& addresses,
                                            sync::Clock& clock) {
  const sync::TimePoint start = clock.Now();
  for (const std::string& addr : addresses) {
    for (;;) {
      Status st = Probe(addr);
      if (st.ok()) {
        log::Printf("Using aggregator URI {}", addr);
        return addr;
      }
      if (clock.Now() - start >= kSelectBudget) {
        log::Printf("Ignoring aggregator URI {}: {}", addr, st.message());
        break;
      }
      clock.SleepFor(kSelectRetry);
    }
  }
  return Status::Error("No valid aggregator URIs", ErrorKind::kNotFound);
}

void SendToAggregator(const AggregatorTaskConfig& cfg, sync::Chan<telemetry::Sample>& in,
                      sync::Chan<int>& exited) {
  std::shared_ptr<health::Reporter> started = cfg.health ? cfg.health(kCheckinName) : nullptr;
  health::Reporter& health = started ? *started : health::Discard();
  health::ExitGuard guard(health);
  auto addr = ChooseAggregatorAddress(cfg.addresses, *cfg.clock);
  if (!addr.ok()) {
    health.Error(addr.status().message());
    log::Fatalln(addr.status().message());
  }
  if (!cfg.binary) {
    // Text lines need a datagram peer. A stream address here comes from
    // the user's options, not from a bug: restarting the sender could never
    // help, so stop with a line that says what to change.
    auto probe = NewClient("auto", *addr);
    if (probe.ok() && !(*probe)->IsPacketOriented()) {
      const std::string why = fmt::format(
          "plain over unix socket not yet supported: {} needs --aggr-bin-proto=true or a UDP "
          "aggregator address", *addr);
      health.Error(why);
      log::Fatalln(why);
    }
  }
  health.Ok();
  SenderOptions opt;
  opt.agent_name = cfg.agent_name;
  opt.log = cfg.log;
  opt.clock = cfg.clock;
  opt.start_delay = cfg.start_delay;
  if (cfg.binary) {
    SendGobsToAggregator(*addr, in, &exited, opt);
  } else {
    SendPlainToAggregator(*addr, in, &exited, opt);
  }
}

}  // namespace tw::aggregator
