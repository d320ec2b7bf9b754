/*
 * Runs the variables report as one loop that waits on both the batch queue and the task's ticker
 * subscription. Batches merge into a pending map and push the next tick 5 s out. A tick sends the
 * map through the client and, on success, clears the map and pauses the subscription. A
 * process-wide map of last queued values, guarded by a mutex, lets a task skip values that have
 * not changed.
 */
#include "agents/common/sendstuff/vars.h"

#include <fmt/format.h>

#include <mutex>
#include <random>
#include <utility>

#include "core/sync/select.h"
#include "log/log.h"

namespace tw::sendstuff {

namespace {

// Postponements allowed per round; the counter restarts after each report attempt, whether it
// succeeds or fails.
constexpr int kMaxPostponements = 10;
constexpr std::size_t kMaxVarsShown = 50;

// Every value ever queued, by name, across all tasks of the process.
struct LastValues {
  std::mutex mu;
  Vars values;  // guarded by mu
};
LastValues& Last() {
  // Allocated once and never deleted, so no destructor runs on it at process exit.
  static auto* last = new LastValues();
  return *last;
}

std::int64_t DrawPause() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Both bounds are inclusive, so r is one of 600 values; the generator is seeded once per thread.
  return std::uniform_int_distribution<std::int64_t>(0, 599)(gen);
}

// "map[a:1 b:2]": the pending variables as the log shows them.
std::string ShowVars(const Vars& vars) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : vars) {
    if (!first) out.push_back(' ');
    first = false;
    out += k;
    out.push_back(':');
    out += v;
  }
  out.push_back(']');
  return out;
}

class VarsTask {
 public:
  VarsTask(VarsClient& client, std::uint64_t host_id, polytick::Subscriber& sub, bool only_changed,
           const VarsTaskOptions& opts)
      : client_(client), host_id_(host_id), sub_(sub), only_changed_(only_changed), opts_(opts) {}

  // Returns whether the task goes on.
  bool OnBatch(const Vars& batch) {
    // A batch whose values were all skipped as unchanged keeps this false and so does not postpone
    // the report.
    bool stored = false;
    {
      LastValues& last = Last();
      std::lock_guard<std::mutex> lk(last.mu);
      for (const auto& [name, value] : batch) {
        if (only_changed_) {
          auto it = last.values.find(name);
          if (it != last.values.end() && it->second == value) continue;
        }
        // Kept values are recorded process-wide even without only_changed, so a later only_changed
        // task compares against them.
        last.values[name] = value;
        pending_[name] = value;
        stored = true;
      }
    }
    if (stored && postponed_ < kMaxPostponements) {
      // Logged once per task, at the tenth postponement: with batches at seconds 0 to 9, the
      // pending map then holds v0 to v9.
      if (postponed_ == kMaxPostponements - 1 && !hammered_logged_) {
        if (pending_.size() < kMaxVarsShown) {
          log::Printf("SendVarsToAPI hammered by {}", ShowVars(pending_));
        } else {
          log::Printf("SendVarsToAPI hammered by {} vars", pending_.size());
        }
        hammered_logged_ = true;
      }
      const std::int64_t r = opts_.draw_pause ? opts_.draw_pause() : DrawPause();
      sub_.SetPeriod(r + 300, r + 295);  // next tick in 5 s, retries every r + 300 s
      ++postponed_;
    }
    return true;
  }

  // A closed queue ends the task at once only when nothing is pending; otherwise the loop waits
  // for the tick that sends it.
  bool OnClosed() { return !pending_.empty(); }

  // Returns whether the task goes on.
  bool OnTick(bool queue_open) {
    if (!pending_.empty()) {
      log::Printf("sending {} variables to API", pending_.size());
      apiclient::Reply reply = client_.ReportVariables(host_id_, pending_);
      if (!reply.error.ok()) {
        Failed(fmt::format("error sending variables: {}", reply.error.message()));
        log::Warnln("error sending variables:", reply.error);
        return true;
      }
      // The transport error is checked first; a reply without a status code counts as success.
      if (reply.status_code && *reply.status_code != 200) {
        Failed(
            fmt::format("error sending variables: {} {}", *reply.status_code, reply.status_text));
        log::Warnln("error sending variables:", *reply.status_code, reply.status_text);
        return true;
      }
    }
    // Pauses ticks until the next kept batch; returning queue_open ends the task after the last
    // report of a closed queue.
    sub_.SetPeriod(0, 0);
    opts_.health->Ok();
    pending_.clear();
    postponed_ = 0;
    return queue_open;
  }

  void OnTicksClosed() {
    if (!pending_.empty())
      log::Warnln("exiting SendVarsToAPI with", pending_.size(), "unsent variables");
  }

 private:
  // Pending variables and the retry period stay as they are.
  void Failed(const std::string& message) {
    opts_.health->Error(message);
    // Keeps pending_ and the r + 300 period set at the last postponement, so the next tick
    // retries, and lets new batches postpone it again.
    postponed_ = 0;
  }

  VarsClient& client_;
  const std::uint64_t host_id_;
  polytick::Subscriber& sub_;
  const bool only_changed_;
  const VarsTaskOptions& opts_;
  Vars pending_;
  int postponed_ = 0;
  bool hammered_logged_ = false;
};

}  // namespace

void SendVarsToAPI(sync::Chan<Vars>& vars, VarsClient& client, std::uint64_t host_id,
                   polytick::Ticker& ticker, bool only_changed, const VarsTaskOptions& opts) {
  auto sub = ticker.Subscribe(std::string(kVarsTaskName));
  struct Unsubscribe {
    polytick::Subscriber& s;
    ~Unsubscribe() { s.Unsubscribe(); }
  } unsubscribe{*sub};
  sub->SetPeriod(0, 0);
  auto& ticks = sub->C();

  VarsTask task(client, host_id, *sub, only_changed, opts);
  bool queue_open = true;
  for (bool go_on = true; go_on;) {
    sync::Select sel;
    // Once the batch queue is closed it is left out of the select, and the loop waits on ticks
    // only.
    if (queue_open) {
      sel.Recv<Vars>(vars, [&](std::optional<Vars> batch) {
        if (batch) {
          go_on = task.OnBatch(*batch);
        } else {
          queue_open = false;
          go_on = task.OnClosed();
        }
        if (opts.input_handled) opts.input_handled();
      });
    }
    sel.Recv<polytick::Tick>(ticks, [&](std::optional<polytick::Tick> t) {
      if (t) {
        go_on = task.OnTick(queue_open);
      } else {
        task.OnTicksClosed();
        go_on = false;
      }
    });
    sel.Wait();
  }
}

}  // namespace tw::sendstuff
