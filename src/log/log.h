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
// line.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <concepts>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/errors/errors.h"

namespace tw::log {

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
void Output(std::string_view tag, std::string_view text, const std::source_location& where);

// A format string that remembers where it was written, for source positions.
template <typename... Args>
struct Format {
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  consteval Format(const S& s, std::source_location w = std::source_location::current())
      : str(s), where(w) {}
  fmt::format_string<Args...> str;
  std::source_location where;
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
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

template <typename... Args>
std::string JoinPrint(const Args&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  (
      [&] {
        constexpr bool text = kIsText<Args>;
        if (!first && !text && !prev_text) out.push_back(' ');
        AppendOperand(out, args);
        prev_text = text;
        first = false;
      }(),
      ...);
  return out;
}

template <typename... Args>
std::string JoinLine(const Args&... args) {
  std::string out;
  bool first = true;
  (
      [&] {
        if (!first) out.push_back(' ');
        AppendOperand(out, args);
        first = false;
      }(),
      ...);
  out.push_back('\n');
  return out;
}

[[noreturn]] void ExitFatal();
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
  if (Level() >= FATAL) Output("FATAL", fmt::format(f.str, std::forward<Args>(args)...), f.where);
  detail::ExitFatal();
}
template <typename... Args>
[[noreturn]] void Panicf(FormatFor<Args...> f, Args&&... args) {
  std::string text = fmt::format(f.str, std::forward<Args>(args)...);
  if (Level() >= ERROR) Output("FATAL", text, f.where);
  detail::Throw(std::move(text));
}

// The plain and ln forms are class templates whose constructor logs, so that
// the caller's source position can follow the operands as a default
// argument:  log::Println("connected to", addr);
#define TW_LOG_OPERAND_FORM(Name, Join, MinLevel, Tag)                                 \
  template <typename... Args>                                                        \
  struct Name {                                                                      \
    Name(const Args&... args, std::source_location w = std::source_location::current()) { \
      if (Level() >= (MinLevel)) Output(Tag, detail::Join(args...), w);              \
    }                                                                                \
  };                                                                                 \
  template <typename... Args>                                                        \
  Name(const Args&...) -> Name<Args...>;

TW_LOG_OPERAND_FORM(Debug, JoinPrint, DEBUG, "DEBUG")
TW_LOG_OPERAND_FORM(Debugln, JoinLine, DEBUG, "DEBUG")
TW_LOG_OPERAND_FORM(Warn, JoinPrint, WARN, "WARN")
TW_LOG_OPERAND_FORM(Warnln, JoinLine, WARN, "WARN")
TW_LOG_OPERAND_FORM(Print, JoinPrint, INFO, "INFO")
TW_LOG_OPERAND_FORM(Println, JoinLine, INFO, "INFO")
#undef TW_LOG_OPERAND_FORM

#define TW_LOG_FATAL_FORM(Name, Join)                                                \
  template <typename... Args>                                                        \
  struct Name {                                                                      \
    [[noreturn]] Name(const Args&... args,                                           \
                      std::source_location w = std::source_location::current()) {    \
      if (Level() >= FATAL) Output("FATAL", detail::Join(args...), w);               \
      detail::ExitFatal();                                                           \
    }                                                                                \
  };                                                                                 \
  template <typename... Args>                                                        \
  Name(const Args&...) -> Name<Args...>;
TW_LOG_FATAL_FORM(Fatal, JoinPrint)
TW_LOG_FATAL_FORM(Fatalln, JoinLine)
#undef TW_LOG_FATAL_FORM

#define TW_LOG_PANIC_FORM(Name, Join)                                                \
  template <typename... Args>                                                        \
  struct Name {                                                                      \
    [[noreturn]] Name(const Args&... args,                                           \
                      std::source_location w = std::source_location::current()) {    \
      std::string text = detail::Join(args...);                                      \
      if (Level() >= ERROR) Output("FATAL", text, w);                                \
      detail::Throw(std::move(text));                                                \
    }                                                                                \
  };                                                                                 \
  template <typename... Args>                                                        \
  Name(const Args&...) -> Name<Args...>;
TW_LOG_PANIC_FORM(Panic, JoinPrint)
TW_LOG_PANIC_FORM(Panicln, JoinLine)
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

// Replaces the output. Meant for start-up, before other tasks log.
void SetSink(std::unique_ptr<Sink> sink);

}  // namespace tw::log
