// Error values and the one failure exception of the agent.
//
// Operations at a boundary (I/O, parsing of outside input, peers) return a
// Status or a Result<T>. The message is the exact text the agent prints;
// the kind lets callers tell apart the cases they must treat differently
// (a time-out from any other failure, say). Programming errors throw
// Failure, which the robust runner catches.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace tw {

enum class ErrorKind {
  kOther,
  kTimeout,    // a deadline or time-out expired
  kCanceled,   // the caller asked to stop
  kClosed,     // the peer or queue is gone
  kNotFound,   // a file, key or page that does not exist
  kInvalid,    // input that could not be parsed or accepted
  kIO,         // an operating-system call failed
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status Ok() { return Status(); }
  static Status Error(std::string message, ErrorKind kind = ErrorKind::kOther,
                      std::string code = {}) {
    return Status(std::move(message), kind, std::move(code));
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return failed_ && kind_ == k; }
  // A stable code for de-duplication: the explicit code when one was given,
  // otherwise the message.
  const std::string& code() const { return code_.empty() ? message_ : code_; }

 private:
  Status(std::string message, ErrorKind kind, std::string code)
      : failed_(true), kind_(kind), message_(std::move(message)), code_(std::move(code)) {}

  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::kOther;
  std::string message_;
  std::string code_;
};

// A value or the Status that explains why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status error) : v_(std::move(error)) {
    if (std::get<Status>(v_).ok()) throw std::logic_error("Result built from an ok Status");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }

 private:
  std::variant<T, Status> v_;
};

// The unwinding failure of a programming error or of the log's Panic family.
// what() is the message without any log prefix.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tw
