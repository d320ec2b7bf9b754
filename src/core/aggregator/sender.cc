/*
 * Runs the loops that take samples from a channel and send them to the aggregator through a
 * Client, using one of three senders: stream frames, paced UDP frames or UDP text lines. Each loop
 * waits on the channel and its deadlines through SenderBase::WaitOnce, which also prints and
 * resets the counters every kReportPeriod. A closed channel ends the loop: the final counters are
 * reported with "(exiting)", and Finish closes the client and signals `exited`.
 * SendGobsToAggregator picks the packet sender for a packet-oriented client and the stream sender
 * otherwise. SendPlainToAggregator always uses text.
 */
#include "core/aggregator/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <random>
#include <utility>
#include <vector>

#include "core/aggregator/encode.h"
#include "core/sync/select.h"

namespace tw::aggregator {

namespace {

using std::chrono::milliseconds;
using telemetry::Sample;

// Moves a periodic deadline past `now`, dropping missed periods as a
// ticker does for a slow reader.
void NextPeriod(sync::TimePoint& t, sync::Duration period, sync::TimePoint now) {
  // Advances at least one period, then skips any already past: t = 10, period 3 and now 17 give
  // 13, 16, then 19.
  do t += period;
  while (t <= now);
}

// State shared by the three senders: counters, report timer, self-metric.
class SenderBase {
 public:
  // The clock is dereferenced from opt.clock, so it must be set; the first report falls one period
  // after construction.
  SenderBase(const char* who, sync::Chan<Sample>& in, Client& client, const SenderOptions& opt)
      : who_(who),
        in_(in),
        client_(client),
        opt_(opt),
        clock_(*opt.clock),
        self_metric_(SelfMetricName(opt.agent_name)),
        next_report_(clock_.Now() + kReportPeriod) {}

 protected:
  // Waits for a sample or the earliest deadline (the report timer, or
  // `other` when earlier). Returns false once the input is closed.
  template <typename OnSample, typename OnTimer>
  bool WaitOnce(std::optional<sync::TimePoint> other, OnSample&& on_sample, OnTimer&& on_timer) {
    // One wait serves both timers. The report runs only when its own deadline has passed, while
    // on_timer gets every wake-up so the caller can check its own deadline.
    bool closed = false;
    sync::TimePoint deadline = next_report_;
    if (other && *other < deadline) deadline = *other;
    sync::Select(clock_)
        .Recv<Sample>(in_,
                      [&](std::optional<Sample> s) {
                        if (s) {
                          on_sample(std::move(*s));
                        } else {
                          closed = true;
                        }
                      })
        .Until(deadline,
               [&] {
                 const sync::TimePoint now = clock_.Now();
                 if (now >= next_report_) {
                   // NextPeriod's catch-up means several missed periods produce one line, not one
                   // line per period.
                   Report(false);
                   NextPeriod(next_report_, kReportPeriod, now);
                 }
                 on_timer(now);
               })
        .Wait();
    return !closed;
  }

  void Report(bool exiting) {
    if (opt_.log) opt_.log->Print(cnt_.ReportLine(who_, client_.Addr(), exiting));
    // The counters restart after each line, so every line covers one period.
    cnt_ = SenderCounters{};
  }

  // Frames the sample's observations into `buf`-sized frames and writes
  // each one, counting everything.
  void SendFrames(Sample s, std::span<uint8_t> buf) {
    const std::vector<telemetry::Observation> obs = std::move(s).GetObservations();
    const PackResult r = PackFrames(obs, buf, [&](std::span<const uint8_t> frame, std::size_t n) {
      // These are counted before the write, so metrics, bytes and writes include frames that then
      // fail.
      cnt_.metrics += n;
      cnt_.bytes += frame.size();
      ++cnt_.writes;
      WriteResult w = client_.Write(frame);
      if (!w.err.ok()) {
        // Resetting makes the client's next Write open a new connection; for the unix client, that
        // is the reconnect after a failure.
        client_.Reset();
        ++cnt_.write_errors;
        cnt_.last_error = w.err.message();
      } else if (w.n != frame.size()) {
        client_.Reset();
        ++cnt_.write_errors;
        cnt_.last_error =
            fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes", n,
                        frame.size(), w.n);
      }
    });
    cnt_.long_names += r.long_names;
    // An observation that cannot fit an empty frame is dropped together with all after it; only
    // last_error is set and write_errors is not counted.
    if (r.abandoned) cnt_.last_error = "encodeObservationsBinbuf returned 0";
  }

  const char* who_;
  sync::Chan<Sample>& in_;
  Client& client_;
  const SenderOptions& opt_;
  sync::Clock& clock_;
  const std::string self_metric_;
  sync::TimePoint next_report_;
  SenderCounters cnt_;
};

class StreamSender final : public SenderBase {
 public:
  StreamSender(sync::Chan<Sample>& in, Client& c, const SenderOptions& o)
      : SenderBase("sendGobsToAggregatorStream", in, c, o) {}

  void Run() {
    std::vector<uint8_t> buf(kStreamFrameCapacity);
    // Each sample is framed and written at once; the timer callback does nothing because only the
    // report timer applies.
    while (WaitOnce(
        std::nullopt,
        [&](Sample s) {
          AddSelfMetric(s, self_metric_);
          SendFrames(std::move(s), buf);
        },
        [](sync::TimePoint) {})) {
    }
    Report(true);
  }
};

// Spreads the samples of each second over its first 725 ms.
class PacketSender final : public SenderBase {
 public:
  static constexpr sync::Duration kPace = milliseconds(29);
  static constexpr sync::Duration kFlushAfter = milliseconds(725);

  PacketSender(sync::Chan<Sample>& in, Client& c, const SenderOptions& o)
      : SenderBase("sendGobsToAggregatorPacket", in, c, o), buf_(kPacketFrameCapacity) {}

  void Run() {
    std::mt19937_64 rng(static_cast<uint64_t>(clock_.Now().time_since_epoch().count()));
    // Waits a random 0 to 29 ms before the first sample unless opt.start_delay is set; the
    // generator is seeded from the clock.
    clock_.SleepFor(opt_.start_delay ? *opt_.start_delay
                                     : sync::Duration(milliseconds(rng() % 30)));
    sync::TimePoint next_pace = clock_.Now() + kPace;
    while (WaitOnce(
        next_pace, [&](Sample s) { OnSample(std::move(s)); },
        [&](sync::TimePoint now) {
          if (now >= next_pace) {
            OnPace(now);
            NextPeriod(next_pace, kPace, now);
          }
        })) {
    }
    SendAllPending();
    Report(true);
  }

 private:
  // Gives the time since the last whole second: 12.345 s after the epoch gives 345 ms.
  static sync::Duration IntoSecond(sync::TimePoint t) {
    const auto since = t.time_since_epoch();
    return since - std::chrono::floor<std::chrono::seconds>(since);
  }

  void OnSample(Sample s) {
    AddSelfMetric(s, self_metric_);
    const sync::TimePoint now = clock_.Now();
    const auto sec = static_cast<uint32_t>(
        std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
    // A sample stamped before the current whole second is late and skips the queue. Within the
    // first 725 ms of a second it waits for pacing; after that the queue is flushed and the sample
    // is sent behind it, keeping order.
    if (s.Timestamp < sec) {
      SendFrames(std::move(s), buf_);  // late: ahead of the pending ones
    } else if (IntoSecond(now) < kFlushAfter) {
      pending_.push_back(std::move(s));
    } else {
      SendAllPending();
      SendFrames(std::move(s), buf_);
    }
  }

  void OnPace(sync::TimePoint now) {
    const sync::Duration into = IntoSecond(now);
    // Nothing is sent in the first 29 ms of a second, then one pending sample per tick up to 725
    // ms, and all the rest after that.
    if (into <= kPace) return;
    if (into > kFlushAfter) {
      SendAllPending();
    } else if (!pending_.empty()) {
      Sample s = std::move(pending_.front());
      pending_.pop_front();
      SendFrames(std::move(s), buf_);
    }
  }

  void SendAllPending() {
    while (!pending_.empty()) {
      Sample s = std::move(pending_.front());
      pending_.pop_front();
      SendFrames(std::move(s), buf_);
    }
  }

  std::vector<uint8_t> buf_;
  std::deque<Sample> pending_;
};

class TextSender final : public SenderBase {
 public:
  TextSender(sync::Chan<Sample>& in, Client& c, const SenderOptions& o)
      : SenderBase("SendToAggregator", in, c, o) {}

  void Run() {
    std::string buf;
    buf.reserve(kTextBufferCapacity);
    while (WaitOnce(
        std::nullopt, [&](Sample s) { Send(std::move(s), buf); }, [](sync::TimePoint) {})) {
    }
    Report(true);
  }

 private:
  // Empty samples are dropped before the self-metric is added, and metrics counts every
  // observation, including lines whose datagram then fails.
  void Send(Sample s, std::string& buf) {
    if (s.Points.empty()) return;
    AddSelfMetric(s, self_metric_);
    const std::vector<telemetry::Observation> obs = std::move(s).GetObservations();
    cnt_.metrics += obs.size();
    PackTextDatagrams(obs, buf, [&](std::string_view d) {
      cnt_.bytes += d.size();
      ++cnt_.writes;
      // Errors and short writes are counted here without resetting the client.
      WriteResult w = client_.Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
      if (!w.err.ok()) {
        ++cnt_.write_errors;
        cnt_.last_error = w.err.message();
      } else if (w.n != d.size()) {
        ++cnt_.write_errors;
        cnt_.last_error = fmt::format(
            "error sending packet ({} bytes) to aggregator: sent {} bytes", d.size(), w.n);
      }
    });
  }
};

// An address error is logged as fatal when a log is set, then thrown as tw::Failure, so no sender
// runs without a client.
std::unique_ptr<Client> CreateClient(const std::string& address, const SenderOptions& opt) {
  auto c = NewClient("auto", address);
  if (!c.ok()) {
    if (opt.log) {
      opt.log->Fatal(
          fmt::format("unable to create client for {} : {}", address, c.status().message()));
    }
    throw Failure("unable to create client");
  }
  return std::move(c).value();
}

void Finish(Client& client, sync::Chan<int>* exited) {
  // The sender is stopping: nothing is left to send, so a failed close has
  // no one to tell.
  static_cast<void>(client.Close());
  // Sending 0 on `exited` tells a waiting caller that the sender has finished and the client is
  // closed.
  if (exited) exited->Send(0);
}

}  // namespace

std::string SenderCounters::ReportLine(std::string_view who, std::string_view addr,
                                       bool exiting) const {
  // last_error prints as "<nil>" when no error was recorded in the period.
  std::string line = fmt::format(
      "{}({}){}: cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={} (last error: {})", who,
      addr, exiting ? " (exiting)" : "", metrics, bytes, writes, write_errors,
      last_error ? std::string_view(*last_error) : std::string_view("<nil>"));
  if (long_names > 0) {
    fmt::format_to(std::back_inserter(line), "  cntLongNames={} (names over 255 bytes dropped)",
                   long_names);
  }
  return line;
}

void RunStreamSender(sync::Chan<Sample>& in, Client& client, const SenderOptions& opt) {
  StreamSender(in, client, opt).Run();
}

void RunPacketSender(sync::Chan<Sample>& in, Client& client, const SenderOptions& opt) {
  PacketSender(in, client, opt).Run();
}

void RunTextSender(sync::Chan<Sample>& in, Client& client, const SenderOptions& opt) {
  // A client that is not packet-oriented is refused with tw::Failure before any sample is read.
  if (!client.IsPacketOriented()) throw Failure("plain over unix socket not yet supported");
  TextSender(in, client, opt).Run();
}

void SendGobsToAggregator(const std::string& address, sync::Chan<Sample>& in,
                          sync::Chan<int>* exited, const SenderOptions& opt) {
  std::unique_ptr<Client> client = CreateClient(address, opt);
  if (client->IsPacketOriented()) {
    RunPacketSender(in, *client, opt);
  } else {
    RunStreamSender(in, *client, opt);
  }
  Finish(*client, exited);
}

void SendPlainToAggregator(const std::string& address, sync::Chan<Sample>& in,
                           sync::Chan<int>* exited, const SenderOptions& opt) {
  std::unique_ptr<Client> client = CreateClient(address, opt);
  RunTextSender(in, *client, opt);
  Finish(*client, exited);
}

}  // namespace tw::aggregator
