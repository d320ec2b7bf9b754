// The process log: a current level, one output (standard error, a rotating
// file or the system log) and one line format.
//
// Families, by the level at which they write:
//   Debug*  DEBUG  tag DEBUG
//   Warn*   WARN   tag WARN
//   Print*  INFO   tag INFO
//   Fatal*  FATAL  tag FATAL, then the process exits with status 1
//   Panic*  ERROR  tag FATAL, then throws tw::Failure with the message
// Each family has three forms: X(args...) joins its operands, with a blank
// only between two operands neither of which is text; Xf(format, args...)
// formats with {fmt} syntax; Xln(args...) joins with blanks and ends the
// line. A tw::Status operand prints its message. All are plain functions
// whose source position is taken where they are called.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <version>

#include "core/errors/errors.h"
#include "log/logfile/logfile.h"

namespace tw::log {

// Where a logging call was written. std::source_location where the standard
// library provides it; clang 14 with libstdc++ 12 does not, and the fuzz
// targets build with it.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

enum LogLevel : int {
  DISABLED = 0,
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7,
};

// The name of a level in 0..7; throws tw::Failure outside that range.
std::string_view LevelName(int level);

// The current level. Read without a lock by every logging call; written by
// SetLevel only.
extern std::atomic<int> g_level;
inline int Level() { return g_level.load(std::memory_order_relaxed); }

// Clamps into 0..7; SOURCE stores DEBUG and switches on source positions.
void SetLevel(int level);

// Writes one record: the prefix for `tag` at the current level, the output's
// header (with `where` when source positions are on) and `text`.
void Output(std::string_view tag, std::string_view text, const SourceLocation& where);

// Writes `line` as one record with only the output's header (date and time,
// source position) in front and a newline at the end if it lacks one. For
// callers that build their own prefix, such as the fatal-exit operations.
void OutputLine(std::string_view line, const SourceLocation& where);

// The process's last words. Ending the process goes through these so that an
// operator or a supervisor reading the end of the log reads why it ended:
// from the call on, records of every other thread are dropped (one already
// being written finishes first), and a second thread that tries to end the
// process waits for the first. A watchdog ends the process with the same
// status 5 seconds later should the write block (a full pipe, a hung system
// log).
//
// ExitWith writes `text` as Output does, when the level is at least
// `min_level`; ExitWithLine writes `line` as OutputLine does, whatever the
// level; ExitWithStderr writes `text` as it is on standard error, whatever
// the log's output; ExitQuietly writes nothing.
[[noreturn]] void ExitWith(int code, int min_level, std::string_view tag, std::string_view text,
                           const SourceLocation& where = SourceLocation::current());
[[noreturn]] void ExitWithLine(int code, std::string_view line,
                               const SourceLocation& where = SourceLocation::current());
[[noreturn]] void ExitWithStderr(int code, std::string_view text);
[[noreturn]] void ExitQuietly(int code);

// Writes `text` as it is on standard error, unless the process is ending:
// for the few reports that go to standard error whatever the log's output.
void WriteStderr(std::string_view text);

// A format string that remembers where it was written, for source positions.
template <typename... Args>
struct Format {
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  consteval Format(const S& s, SourceLocation w = SourceLocation::current())
      : str(s), where(w) {}
  fmt::format_string<Args...> str;
  SourceLocation where;
};
template <typename... Args>
using FormatFor = Format<std::type_identity_t<Args>...>;

// Operand joining of the plain and ln forms.
namespace detail {
template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void AppendOperand(std::string& out, const T& v) {
  if constexpr (kIsText<T>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Status>) {
    out.append(v.ok() ? std::string_view("<nil>") : std::string_view(v.message()));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// The first operand of a plain or ln call. Taking it through this implicit
// conversion lets the caller's source position follow as a default argument
// while the call stays an ordinary function call. Refers to the caller's
// value, which lives until the end of the call.
class Operand {
 public:
  template <typename T>
  Operand(const T& v, SourceLocation w = SourceLocation::current())  // NOLINT
      : value_(&v), append_(&AppendErased<T>), text_(kIsText<T>), where_(w) {}

  void AppendTo(std::string& out) const { append_(out, value_); }
  bool text() const { return text_; }
  const SourceLocation& where() const { return where_; }

 private:
  template <typename T>
  static void AppendErased(std::string& out, const void* v) {
    AppendOperand(out, *static_cast<const T*>(v));
  }

  const void* value_;
  void (*append_)(std::string&, const void*);
  bool text_;
  SourceLocation where_;
};

template <typename... Rest>
std::string JoinPrint(const Operand& first, const Rest&... rest) {
  std::string out;
  first.AppendTo(out);
  bool prev_text = first.text();
  (
      [&] {
        constexpr bool kText = kIsText<Rest>;
        if (!kText && !prev_text) out.push_back(' ');
        AppendOperand(out, rest);
        prev_text = kText;
      }(),
      ...);
  (void)prev_text;
  return out;
}

template <typename... Rest>
std::string JoinLine(const Operand& first, const Rest&... rest) {
  std::string out;
  first.AppendTo(out);
  ((out.push_back(' '), AppendOperand(out, rest)), ...);
  out.push_back('\n');
  return out;
}

[[noreturn]] void Throw(std::string text);
}  // namespace detail

// The f forms: a format string and its arguments.
template <typename... Args>
void Debugf(FormatFor<Args...> f, Args&&... args) {
  if (Level() >= DEBUG) Output("DEBUG", fmt::format(f.str, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
void Warnf(FormatFor<Args...> f, Args&&... args) {
  if (Level() >= WARN) Output("WARN", fmt::format(f.str, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
void Printf(FormatFor<Args...> f, Args&&... args) {
  if (Level() >= INFO) Output("INFO", fmt::format(f.str, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
[[noreturn]] void Fatalf(FormatFor<Args...> f, Args&&... args) {
  ExitWith(1, FATAL, "FATAL", fmt::format(f.str, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
[[noreturn]] void Panicf(FormatFor<Args...> f, Args&&... args) {
  std::string text = fmt::format(f.str, std::forward<Args>(args)...);
  if (Level() >= ERROR) Output("FATAL", text, f.where);
  detail::Throw(std::move(text));
}

// The plain and ln forms:  log::Println("connected to", addr);
// Without operands they write an empty message.
#define TW_LOG_OPERAND_FORM(Name, Join, Empty, MinLevel, Tag)                          \
  template <typename... Rest>                                                        \
  void Name(detail::Operand first, const Rest&... rest) {                            \
    if (Level() >= (MinLevel)) Output(Tag, detail::Join(first, rest...), first.where()); \
  }                                                                                  \
  inline void Name(SourceLocation w = SourceLocation::current()) {       \
    if (Level() >= (MinLevel)) Output(Tag, Empty, w);                                \
  }
TW_LOG_OPERAND_FORM(Debug, JoinPrint, "", DEBUG, "DEBUG")
TW_LOG_OPERAND_FORM(Debugln, JoinLine, "\n", DEBUG, "DEBUG")
TW_LOG_OPERAND_FORM(Warn, JoinPrint, "", WARN, "WARN")
TW_LOG_OPERAND_FORM(Warnln, JoinLine, "\n", WARN, "WARN")
TW_LOG_OPERAND_FORM(Print, JoinPrint, "", INFO, "INFO")
TW_LOG_OPERAND_FORM(Println, JoinLine, "\n", INFO, "INFO")
#undef TW_LOG_OPERAND_FORM

// Fatal forms: write at FATAL and above, then exit with status 1 either way.
#define TW_LOG_FATAL_FORM(Name, Join, Empty)                                         \
  template <typename... Rest>                                                        \
  [[noreturn]] void Name(detail::Operand first, const Rest&... rest) {               \
    ExitWith(1, FATAL, "FATAL", detail::Join(first, rest...), first.where());        \
  }                                                                                  \
  [[noreturn]] inline void Name(SourceLocation w = SourceLocation::current()) {      \
    ExitWith(1, FATAL, "FATAL", Empty, w);                                           \
  }
TW_LOG_FATAL_FORM(Fatal, JoinPrint, "")
TW_LOG_FATAL_FORM(Fatalln, JoinLine, "\n")
#undef TW_LOG_FATAL_FORM

// Panic forms: write at ERROR and above with the tag FATAL, then throw
// tw::Failure whose text is the message without prefix.
#define TW_LOG_PANIC_FORM(Name, Join, Empty)                                         \
  template <typename... Rest>                                                        \
  [[noreturn]] void Name(detail::Operand first, const Rest&... rest) {               \
    std::string text = detail::Join(first, rest...);                                 \
    if (Level() >= ERROR) Output("FATAL", text, first.where());                      \
    detail::Throw(std::move(text));                                                  \
  }                                                                                  \
  [[noreturn]] inline void Name(SourceLocation w = SourceLocation::current()) { \
    if (Level() >= ERROR) Output("FATAL", Empty, w);                                 \
    detail::Throw(Empty);                                                            \
  }
TW_LOG_PANIC_FORM(Panic, JoinPrint, "")
TW_LOG_PANIC_FORM(Panicln, JoinLine, "\n")
#undef TW_LOG_PANIC_FORM

// The output writer behind the log: standard error at start.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one whole record; errors drop the record.
  virtual void Write(std::string_view record) = 0;
  // Whether the sink wants the date and time header (the system log stamps
  // its own).
  virtual bool WantsTimestamp() const { return true; }
};

// Replaces the output; nullptr restores standard error. The date and time
// header follows the new sink's WantsTimestamp. Meant for start-up, before
// other tasks log.
void SetSink(std::unique_ptr<Sink> sink);

// Sends the log to a rotating file (opened at once). On failure returns the
// error and leaves the output as it was. The header stays as it was.
Status UseLogfile(const std::string& file_name, const logfile::Options& opts = {});

// Sends the log to the local system log with priority 6 (informational,
// facility 0) under `tag`; the system log stamps its own time, so records
// lose the date and time header. `socketPath` empty means the local
// default sockets ("/dev/log", then "/var/run/syslog", "/var/run/log").
Status UseSyslog(const std::string& tag, const std::string& socket_path = {});

// The start-up choice of output, by the value of --log-type:
//   "file"    <logDir>/<configName>_<hostId>.log, rotated at maxSizeMB
//             decimal megabytes, maxBackups backups, standard error and
//             output captured into it;
//   "syslog"  the system log with the tag <configName>_<hostId>;
//   "stderr"  unchanged.
// Any other value, or a target that cannot be opened, ends the process
// through Fatal. The caller sets the level afterwards.
void SetupOutput(std::string_view log_type, std::string_view log_dir, std::string_view config_name,
                 int64_t host_id, int64_t max_size_mb, int max_backups);

}  // namespace tw::log
