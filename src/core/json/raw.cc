/*
 * Validates one JSON value in a single forward pass and, when asked, appends it in compact form,
 * with whitespace removed and some string characters escaped. Scanner::Value runs a state machine
 * over an explicit stack of open containers and calls String, Number and Literal for scalar
 * tokens. Those helpers record an early end of input in eof_, so Value reports "unexpected end of
 * JSON input" instead of their own message. AppendCompact rolls the output back on any error and
 * rejects bytes after the value. FirstValueLength only measures where the first value ends.
 */
#include "core/json/raw.h"

#include <vector>

namespace tw::json {
namespace {

// Go's scanner refuses deeper nesting, which also bounds our own stack.
constexpr std::size_t kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Quotes a byte for error text: printable ASCII as 'c', a single quote escaped, and any other byte
// as hex, so 0xff gives '\xff'.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 0xF] + "'";
}

// One pass over a JSON text. With `out` set, the value is appended in
// compact form; `end` receives the offset just past the first value.
class Scanner {
 public:
  Scanner(std::string_view s, std::string* out) : s_(s), out_(out) {}

  // Scans one value. `eof` is set when the error is the input ending early.
  Status Value(std::size_t& end, bool& eof);

 private:
  // Quotes the byte at i_, so callers must leave i_ on the offending byte and inside the input.
  Status Fail(const std::string& what) {
    return Status::Error("invalid character " + QuoteChar(s_[i_]) + " " + what,
                         ErrorKind::kInvalid);
  }
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  void Emit(std::size_t from, std::size_t to) {
    if (out_) out_->append(s_.data() + from, to - from);
  }
  void EmitChar(char c) {
    if (out_) out_->push_back(c);
  }
  bool String(Status& st);
  bool Number(Status& st);
  bool Literal(std::string_view word, Status& st);

  std::string_view s_;
  std::string* out_;
  std::size_t i_ = 0;
  // Set by String, Number and Literal when the input ends inside their token. Value reads it after
  // they return false.
  bool eof_ = false;
};

// At s_[i_] == '"'. Copies the literal, escaping HTML-sensitive characters
// and the two JavaScript line terminators.
bool Scanner::String(Status& st) {
  // Bytes are copied in runs starting at `start`. Each rewritten character flushes the run before
  // it and restarts the run after itself, while escape sequences are copied as written.
  std::size_t start = i_++;
  while (true) {
    if (i_ >= s_.size()) {
      eof_ = true;
      return false;
    }
    const char c = s_[i_];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      ++i_;
      Emit(start, i_);
      return true;
    }
    if (u < 0x20) {
      st = Fail("in string literal");
      return false;
    }
    if (c == '\\') {
      if (i_ + 1 >= s_.size()) {
        eof_ = true;
        return false;
      }
      const char e = s_[i_ + 1];
      if (e == 'u') {
        for (std::size_t k = 2; k < 6; ++k) {
          if (i_ + k >= s_.size()) {
            eof_ = true;
            return false;
          }
          if (!IsHex(s_[i_ + k])) {
            i_ += k;
            st = Fail("in \\u hexadecimal character escape");
            return false;
          }
        }
        i_ += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        ++i_;
        st = Fail("in string escape code");
        return false;
      }
      i_ += 2;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      Emit(start, i_);
      if (out_) {
        out_->append(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
      }
      start = ++i_;
      continue;
    }
    if (u == 0xE2 && i_ + 2 < s_.size() && static_cast<unsigned char>(s_[i_ + 1]) == 0x80 &&
        (static_cast<unsigned char>(s_[i_ + 2]) & ~1u) == 0xA8) {
      Emit(start, i_);
      if (out_) {
        out_->append("\\u202");
        out_->push_back((s_[i_ + 2] & 1) ? '9' : '8');
      }
      i_ += 3;
      start = i_;
      continue;
    }
    ++i_;
  }
}

bool Scanner::Number(Status& st) {
  const std::size_t start = i_;
  if (s_[i_] == '-') {
    ++i_;
    if (i_ >= s_.size()) {
      eof_ = true;
      return false;
    }
    if (!IsDigit(s_[i_])) {
      st = Fail("in numeric literal");
      return false;
    }
  }
  // A leading zero ends the integer part, so "01" scans as 0. The 1 then fails in AppendCompact as
  // a byte after the top-level value.
  if (s_[i_] == '0') {
    ++i_;
  } else {
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    if (i_ >= s_.size()) {
      eof_ = true;
      return false;
    }
    if (!IsDigit(s_[i_])) {
      st = Fail("after decimal point in numeric literal");
      return false;
    }
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size()) {
      eof_ = true;
      return false;
    }
    if (!IsDigit(s_[i_])) {
      st = Fail("in exponent of numeric literal");
      return false;
    }
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
  }
  Emit(start, i_);
  return true;
}

bool Scanner::Literal(std::string_view word, Status& st) {
  // i_ and k advance together, so on a mismatch i_ sits on the wrong byte. For example, "nulx"
  // fails in literal null, expecting 'l'.
  for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
    if (i_ >= s_.size()) {
      eof_ = true;
      return false;
    }
    if (s_[i_] != word[k]) {
      st = Fail("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
      return false;
    }
  }
  Emit(i_ - word.size(), i_);
  return true;
}

Status Scanner::Value(std::size_t& end, bool& eof) {
  // The containers open around the current position: '{' or '['.
  std::vector<char> stack;
  enum class Want { kValue, kValueOrClose, kKey, kKeyOrClose, kAfterValue };
  Want want = Want::kValue;
  Status st;
  const auto unexpected_end = [&] {
    eof = true;
    return Status::Error("unexpected end of JSON input", ErrorKind::kInvalid);
  };
  while (true) {
    SkipSpace();
    // This is the only place the scan stops: a value is finished and no container is open.
    // Whitespace after the value has already been skipped, so end lies past it.
    if (want == Want::kAfterValue && stack.empty()) {
      end = i_;
      return Status::Ok();
    }
    if (i_ >= s_.size()) return unexpected_end();
    const char c = s_[i_];
    switch (want) {
      // Right after '[', a ']' closes the empty array; anything else falls through as the first
      // element.
      case Want::kValueOrClose:
        if (c == ']') {
          ++i_;
          EmitChar(']');
          stack.pop_back();
          want = Want::kAfterValue;
          continue;
        }
        [[fallthrough]];
      case Want::kValue:
        if (c == '{' || c == '[') {
          // The check comes before the push, so at most kMaxDepth containers are ever open.
          if (stack.size() >= kMaxDepth)
            return Status::Error("exceeded max depth", ErrorKind::kInvalid);
          stack.push_back(c);
          ++i_;
          EmitChar(c);
          want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
          continue;
        }
        {
          bool ok;
          if (c == '"') {
            ok = String(st);
          } else if (c == '-' || IsDigit(c)) {
            ok = Number(st);
          } else if (c == 't') {
            ok = Literal("true", st);
          } else if (c == 'f') {
            ok = Literal("false", st);
          } else if (c == 'n') {
            ok = Literal("null", st);
          } else {
            return Fail("looking for beginning of value");
          }
          // A false return with eof_ set means the input ran out inside the token; otherwise st
          // holds the token's own error.
          if (!ok) return eof_ ? unexpected_end() : st;
        }
        want = Want::kAfterValue;
        continue;
      case Want::kKeyOrClose:
        if (c == '}') {
          ++i_;
          EmitChar('}');
          stack.pop_back();
          want = Want::kAfterValue;
          continue;
        }
        [[fallthrough]];
      case Want::kKey:
        if (c != '"') return Fail("looking for beginning of object key string");
        if (!String(st)) return eof_ ? unexpected_end() : st;
        SkipSpace();
        if (i_ >= s_.size()) return unexpected_end();
        if (s_[i_] != ':') return Fail("after object key");
        ++i_;
        EmitChar(':');
        want = Want::kValue;
        continue;
      case Want::kAfterValue:
        // The stack is never empty here, because an empty stack with a finished value has already
        // returned above. After ',' an object wants a key and an array wants a value, so "[1,]"
        // fails looking for the beginning of a value.
        if (stack.back() == '{') {
          if (c == ',') {
            want = Want::kKey;
          } else if (c != '}') {
            return Fail("after object key:value pair");
          }
        } else {
          if (c == ',') {
            want = Want::kValue;
          } else if (c != ']') {
            return Fail("after array element");
          }
        }
        ++i_;
        EmitChar(c);
        // A closing bracket ends its container and want stays kAfterValue, because the closed
        // container is itself a finished value.
        if (c != ',') stack.pop_back();
        continue;
    }
  }
}

}  // namespace

Status AppendCompact(std::string& out, std::string_view raw) {
  // mark is the length of out before the call. On any error out is cut back to it, so a failed
  // call appends nothing.
  const std::size_t mark = out.size();
  Scanner sc(raw, &out);
  std::size_t end = 0;
  bool eof = false;
  Status st = sc.Value(end, eof);
  if (st.ok()) {
    // end already lies past trailing whitespace, so only another non-space byte is an error: "1 2"
    // fails at '2'.
    if (end < raw.size()) {
      st = Status::Error("invalid character " + QuoteChar(raw[end]) + " after top-level value",
                         ErrorKind::kInvalid);
    }
  }
  if (!st.ok()) out.resize(mark);
  return st;
}

Result<std::size_t> FirstValueLength(std::string_view text) {
  std::size_t k = 0;
  while (k < text.size() && IsSpace(text[k])) ++k;
  // Empty or blank input is reported as kClosed with "EOF". A value cut short is reported
  // differently, as kInvalid "unexpected EOF".
  if (k == text.size()) return Status::Error("EOF", ErrorKind::kClosed);
  Scanner sc(text, nullptr);
  std::size_t end = 0;
  bool eof = false;
  Status st = sc.Value(end, eof);
  if (!st.ok()) return eof ? Status::Error("unexpected EOF", ErrorKind::kInvalid) : st;
  // The length covers any leading whitespace, the value, and the whitespace after it.
  return end;
}

}  // namespace tw::json
