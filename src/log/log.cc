#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "core/os/exit.h"
#include "log/sink_internal.h"

namespace tw::log {

std::atomic<int> g_level{INFO};

namespace {

class StderrSink final : public Sink {
 public:
  void Write(std::string_view record) override {
    // One write call per record; a short write is retried for the rest.
    while (!record.empty()) {
      ssize_t n = ::write(2, record.data(), record.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      record.remove_prefix(static_cast<size_t>(n));
    }
  }
};

struct OutputState {
  std::mutex mu;  // serialises records; guards the fields below
  std::unique_ptr<Sink> sink = std::make_unique<StderrSink>();
  bool date_time = true;  // the date and time header
  bool source_positions = false;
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
// one: one write on the sink.
void WriteRecord(std::string_view prefix, std::string_view text,
                 const SourceLocation& where) {
  std::string record;
  record.reserve(prefix.size() + text.size() + 64);
  OutputState& st = State();
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.date_time) AppendTimestamp(record);
  if (st.source_positions) {
    std::string_view file = where.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    fmt::format_to(std::back_inserter(record), "{}:{}: ", file, where.line());
  }
  record.append(prefix);
  record.append(text);
  if (record.empty() || record.back() != '\n') record.push_back('\n');
  st.sink->Write(record);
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
  std::string prefix = Level() >= INFO ? fmt::format("[{}] pid[{}] ", tag, ::getpid())
                                       : fmt::format("[{}] ", tag);
  WriteRecord(prefix, text, where);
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

namespace detail {
void ExitFatal() { os::ExitProcess(1); }
void Throw(std::string text) { throw Failure(text); }
}  // namespace detail

}  // namespace tw::log
