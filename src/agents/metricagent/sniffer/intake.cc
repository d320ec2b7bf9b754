/*
 * Reads records from one connection through a Decoder until reading fails. Each record passes the
 * sampling gate, is shown to the callback, and is then sent or offered to the queue depending on
 * options.blocking. CollectQuerySamples only adds a check-in state from start, which ExitGuard
 * reports as exited however the intake returns.
 */
#include "agents/metricagent/sniffer/intake.h"

#include <cstdint>

#include "log/log.h"

namespace tw::sniffer {

void HandleSampleConn(ByteSource& conn, SampleQueue& queue, const IntakeOptions& options,
                      health::Reporter& health) {
  Decoder decoder(conn);
  // Counts the records lost in the current run of full-queue failures; it resets once a record is
  // queued again.
  std::uint64_t discarded = 0;
  for (;;) {
    apiclient::QuerySample sample;
    const Status s = decoder.Next(sample);
    if (!s.ok()) {
      health.Error(s.message());
      log::Warnln("error reading sample:", s);
      return;
    }
    // Records dropped by the gate still count as handled, so health stays Ok.
    if (options.disable_sampling &&
        !(options.dyn_sample_text != nullptr && options.dyn_sample_text->load())) {
      health.Ok();
      continue;
    }
    if (options.callback) options.callback(sample);
    if (options.blocking) {
      // A blocking Send fails only when the queue is closed, and that ends the intake.
      if (!queue.Send(std::move(sample))) {
        health.Error("sample queue closed");
        log::Warnln("error reading sample:", "sample queue closed");
        return;
      }
      health.Ok();
      continue;
    }
    if (queue.TrySend(std::move(sample))) {
      health.Ok();
      if (discarded > 0) {
        log::Println("collectQuerySamples: queued sample successfully after discarding",
                     discarded);
        discarded = 0;
      }
    } else {
      health.Error("cannot queue sample");
      // Warns only at the start of a run. For example, 44 lost records produce one warning and,
      // later, one line with the count.
      if (discarded == 0) log::Warnln("collectQuerySamples: cannot queue sample");
      ++discarded;
    }
  }
}

void CollectQuerySamples(ByteSource& conn, SampleQueue& queue, const IntakeOptions& options,
                         const health::Starter& start) {
  const std::shared_ptr<health::Reporter> st = start(kCollectTaskName);
  health::ExitGuard guard(*st);
  HandleSampleConn(conn, queue, options, *st);
}

}  // namespace tw::sniffer
