#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#include <mutex>
#include <utility>

#include "core/os/exit.h"
#include "log/sink_internal.h"

namespace tw::log {

std::atomic<int> g_level{INFO};

namespace {

// One write call per text; a short write is retried for the rest.
void WriteFd2(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

class StderrSink final : public Sink {
 public:
  void Write(std::string_view record) override { WriteFd2(record); }
};

struct OutputState {
  std::mutex mu;  // serialises records; guards the fields below
  std::unique_ptr<Sink> sink = std::make_unique<StderrSink>();
  bool date_time = true;  // the date and time header
  bool source_positions = false;
  bool sealed = false;  // the process is ending: no record is written any more
};

OutputState& State() {
  static OutputState* state = new OutputState();  // never destroyed: used until exit
  return *state;
}

std::mutex g_level_mu;

void AppendTimestamp(std::string& out) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  out.append(buf, n);
}

// The header, `prefix` and `text`, and a newline unless the text ends with
// one. Called with the state's mutex held.
std::string FormatRecord(const OutputState& st, std::string_view prefix, std::string_view text,
                         const SourceLocation& where) {
  std::string record;
  record.reserve(prefix.size() + text.size() + 64);
  if (st.date_time) AppendTimestamp(record);
  if (st.source_positions) {
    std::string_view file = where.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    fmt::format_to(std::back_inserter(record), "{}:{}: ", file, where.line());
  }
  record.append(prefix);
  record.append(text);
  if (record.empty() || record.back() != '\n') record.push_back('\n');
  return record;
}

// One record, one write on the sink.
void WriteRecord(std::string_view prefix, std::string_view text, const SourceLocation& where) {
  OutputState& st = State();
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.sealed) return;
  st.sink->Write(FormatRecord(st, prefix, text, where));
}

std::string OutputPrefix(std::string_view tag) {
  return Level() >= INFO ? fmt::format("[{}] pid[{}] ", tag, ::getpid())
                         : fmt::format("[{}] ", tag);
}

constexpr auto kExitWatchdogDelay = std::chrono::seconds(5);

// Seals the log, lets `write_last` write the last record with the log's
// mutex held, and ends the process with `code`. Only the first caller gets
// this far; later ones wait here until the process ends.
[[noreturn]] void Exit(int code, const std::function<void(OutputState&)>& write_last) {
  static std::atomic<bool> exiting{false};
  if (exiting.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // Started first: the mutex below may be held by a write that never ends.
  std::thread([code] {
    std::this_thread::sleep_for(kExitWatchdogDelay);
    _exit(code);
  }).detach();
  OutputState& st = State();
  st.mu.lock();  // held until the process ends, so nothing follows the last record
  st.sealed = true;
  try {
    if (write_last) write_last(st);
  } catch (...) {
    // The exit status is what matters now.
  }
  os::ExitProcess(code);
}

}  // namespace

std::string_view LevelName(int level) {
  static constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                                "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level < 0 || level > 7) throw Failure(fmt::format("log level {} has no name", level));
  return kNames[level];
}

void SetLevel(int level) {
  if (level < DISABLED) level = DISABLED;
  if (level > SOURCE) level = SOURCE;
  std::lock_guard<std::mutex> lk(g_level_mu);
  OutputState& st = State();
  {
    std::lock_guard<std::mutex> out(st.mu);
    st.source_positions = (level == SOURCE);
  }
  g_level.store(level == SOURCE ? DEBUG : level, std::memory_order_relaxed);
}

void Output(std::string_view tag, std::string_view text, const SourceLocation& where) {
  WriteRecord(OutputPrefix(tag), text, where);
}

void OutputLine(std::string_view line, const SourceLocation& where) {
  WriteRecord({}, line, where);
}

void SetSink(std::unique_ptr<Sink> sink) {
  if (!sink) sink = std::make_unique<StderrSink>();
  const bool date_time = sink->WantsTimestamp();
  internal::ReplaceSink(std::move(sink), date_time);
}

namespace internal {

bool DateTimeHeader() {
  OutputState& st = State();
  std::lock_guard<std::mutex> lk(st.mu);
  return st.date_time;
}

void ReplaceSink(std::unique_ptr<Sink> sink, bool date_time) {
  OutputState& st = State();
  std::unique_ptr<Sink> old;
  {
    std::lock_guard<std::mutex> lk(st.mu);
    old = std::exchange(st.sink, std::move(sink));
    st.date_time = date_time;
  }
  // `old` closes its file or socket here, outside the lock.
}

}  // namespace internal

void ExitWith(int code, int min_level, std::string_view tag, std::string_view text,
              const SourceLocation& where) {
  if (Level() < min_level) ExitQuietly(code);
  std::string prefix = OutputPrefix(tag);
  Exit(code, [&](OutputState& st) { st.sink->Write(FormatRecord(st, prefix, text, where)); });
}

void ExitWithLine(int code, std::string_view line, const SourceLocation& where) {
  Exit(code, [&](OutputState& st) { st.sink->Write(FormatRecord(st, {}, line, where)); });
}

void ExitWithStderr(int code, std::string_view text) {
  Exit(code, [&](OutputState&) { WriteFd2(text); });
}

void ExitQuietly(int code) { Exit(code, nullptr); }

void WriteStderr(std::string_view text) {
  OutputState& st = State();
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.sealed) return;
  WriteFd2(text);
}

namespace detail {
void Throw(std::string text) { throw Failure(text); }
}  // namespace detail

}  // namespace tw::log
