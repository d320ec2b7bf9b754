/*
 * Writer's value methods each call Separate first, so a comma precedes the value whenever one was
 * already written at this level, then append the value's text to out_. Failures go through Fail,
 * which keeps only the first, and the failed value is written as null so the text stays
 * well-formed.
 */
#include "core/json/writer.h"

#include <charconv>

namespace tw::json {

void Writer::Uint(std::uint64_t v) {
  Separate();
  // Twenty-four bytes hold the twenty digits of the largest uint64 or a sign and nineteen digits
  // for int64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Int(std::int64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::UintText(std::uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.push_back('"');
  out_.append(buf, r.ptr);
  out_.push_back('"');
}

void Writer::Float(double f) {
  Separate();
  if (!AppendFloat(out_, f)) {
    Fail(UnsupportedFloat(f));
    out_.append("null");  // keeps the text well-formed; the error decides
  }
}

void Writer::Bytes(std::string_view b) {
  Separate();
  // Base64 needs four characters per started group of three bytes, plus two quotes: four bytes
  // need 8 + 2.
  out_.reserve(out_.size() + (b.size() + 2) / 3 * 4 + 2);
  out_.push_back('"');
  AppendBase64(out_, b);
  out_.push_back('"');
}

void Writer::Raw(std::string_view raw) {
  Separate();
  Status st = AppendCompact(out_, raw);
  if (!st.ok()) {
    // The compaction message is kept after the writer's own prefix, for example "json: invalid raw
    // JSON value: unexpected end of JSON input".
    Fail(Status::Error("json: invalid raw JSON value: " + st.message(), ErrorKind::kInvalid));
    out_.append("null");
  }
}

Result<std::string> Writer::Take() && {
  // After any failure the written text is dropped and only the first error is returned.
  if (!status_.ok()) return status_;
  return std::move(out_);
}

}  // namespace tw::json
