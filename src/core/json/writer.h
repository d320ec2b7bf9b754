// A small streaming JSON writer whose texts match Go's standard encoder (see
// text.h). The caller lays out members in order; the writer places commas and
// colons and keeps the first error (a NaN, an invalid raw value).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/json/raw.h"
#include "core/json/text.h"

namespace tw::json {

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  // A member name; the next call writes its value.
  void Key(std::string_view name) {
    Separate();
    AppendString(out_, name);
    out_.push_back(':');
    comma_ = false;
  }

  void String(std::string_view s) {
    Separate();
    AppendString(out_, s);
  }
  void Bool(bool b) {
    Separate();
    out_.append(b ? "true" : "false");
  }
  void Null() {
    Separate();
    out_.append("null");
  }
  void Uint(std::uint64_t v);
  void Int(std::int64_t v);
  // An unsigned integer as a JSON string of its decimal digits, the form
  // used for 64-bit identifiers that would lose precision as numbers.
  void UintText(std::uint64_t v);
  void Float(double f);
  // Bytes as a JSON string of their Base64 text.
  void Bytes(std::string_view b);
  // A value that is already JSON text; it is checked and compacted.
  void Raw(std::string_view raw);

  const Status& status() const { return status_; }
  const std::string& text() const { return out_; }
  // The text written, or the first error.
  Result<std::string> Take() &&;

 private:
  void Separate() {
    if (comma_) out_.push_back(',');
    comma_ = true;
  }
  void Open(char c) {
    Separate();
    out_.push_back(c);
    comma_ = false;
  }
  void Close(char c) {
    out_.push_back(c);
    comma_ = true;
  }
  void Fail(Status st) {
    if (status_.ok()) status_ = std::move(st);
  }

  std::string out_;
  bool comma_ = false;  // a value was written at this level: the next needs ','
  Status status_;
};

}  // namespace tw::json
