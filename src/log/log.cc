#include "log/log.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "core/os/exit.h"

namespace tw::log {

std::atomic<int> g_level{INFO};

namespace {

class StderrSink final : public Sink {
 public:
  void Write(std::string_view record) override {
    // One write call per record; a short write is retried for the rest.
    while (!record.empty()) {
      ssize_t n = ::write(2, record.data(), record.size());
      if (n <= 0) return;
      record.remove_prefix(static_cast<size_t>(n));
    }
  }
};

struct OutputState {
  std::mutex mu;  // serialises records and guards sink and flags
  std::unique_ptr<Sink> sink = std::make_unique<StderrSink>();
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

void Output(std::string_view tag, std::string_view text, const std::source_location& where) {
  std::string record;
  record.reserve(text.size() + 64);
  OutputState& st = State();
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.sink->WantsTimestamp()) AppendTimestamp(record);
  if (st.source_positions) {
    std::string_view file = where.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    fmt::format_to(std::back_inserter(record), "{}:{}: ", file, where.line());
  }
  if (Level() >= INFO) {
    fmt::format_to(std::back_inserter(record), "[{}] pid[{}] ", tag, ::getpid());
  } else {
    fmt::format_to(std::back_inserter(record), "[{}] ", tag);
  }
  record.append(text);
  if (record.empty() || record.back() != '\n') record.push_back('\n');
  st.sink->Write(record);
}

void SetSink(std::unique_ptr<Sink> sink) {
  OutputState& st = State();
  std::lock_guard<std::mutex> lk(st.mu);
  st.sink = std::move(sink);
}

namespace detail {
void ExitFatal() { os::ExitProcess(1); }
void Throw(std::string text) { throw Failure(text); }
}  // namespace detail

}  // namespace tw::log
