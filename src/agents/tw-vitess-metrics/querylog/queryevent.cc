#include "agents/tw-vitess-metrics/querylog/queryevent.h"

#include <functional>
#include <utility>

#include "core/digest/digest.h"
#include "core/digest/settings.h"
#include "core/ident/ident.h"

namespace tw::querylog {

const std::string& QueryEvent::Empty() {
  static const std::string kEmpty;
  return kEmpty;
}

const std::string& QueryEvent::Action() const {
  // The query log only carries queries.
  static const std::string kQuery = "query";
  return kQuery;
}

namespace {

// The digests of recent statement texts. The router logs a statement's
// values apart from its text, so a busy log repeats a few hundred texts
// exactly: their digest, verb, tags and query id are taken once and then
// looked up. One slot per hash value; a text takes its slot from its
// second sighting on, so a log of texts that never repeat costs a hash per
// line and no copies. Longer texts are never kept, so the memo stays well
// under a megabyte. Each decoding thread has its own.
class DigestMemo {
 public:
  static constexpr std::size_t kSlots = 512;
  static constexpr std::size_t kMaxTextBytes = 1024;

  // Sets the digest, verb, tags and id of `out` for `text`, the statement
  // with "?" in place.
  void Digest(std::string text, digest::SqlDigestFlags flags, SampleAndDigest& out) {
    Entry* keep = nullptr;
    std::size_t hash = 0;
    if (text.size() <= kMaxTextBytes) {
      hash = std::hash<std::string_view>{}(text);
      if (slots_.empty()) slots_.resize(kSlots);
      Entry& e = slots_[hash % kSlots];
      if (e.used && e.hash == hash && e.flags == flags && e.text == text) {
        e.CopyTo(out);
        return;
      }
      if (e.last_miss == hash) keep = &e;
      e.last_miss = hash;
    }
    if (keep == nullptr) {
      digest::DigestResult d = digest::Digest(std::move(text), flags);
      out.digest = std::move(d.digest);
      out.verb = std::move(d.verb);
      out.tags = std::move(d.tags);
      out.id = ident::IDFromBytes(out.digest);
      return;
    }
    digest::DigestResult d = digest::Digest(text, flags);
    keep->used = true;
    keep->hash = hash;
    keep->flags = flags;
    keep->text = std::move(text);
    keep->digest = std::move(d.digest);
    keep->verb = std::move(d.verb);
    keep->tags = std::move(d.tags);
    keep->id = ident::IDFromBytes(keep->digest);
    keep->CopyTo(out);
  }

 private:
  struct Entry {
    bool used = false;
    std::size_t hash = 0;
    std::size_t last_miss = 0;  // the hash of the last text not found here
    digest::SqlDigestFlags flags{};
    std::string text;
    std::string digest;
    std::string verb;
    std::vector<query::Tag> tags;
    uint64_t id = 0;

    void CopyTo(SampleAndDigest& out) const {
      out.digest = digest;
      out.verb = verb;
      out.tags = tags;
      out.id = id;
    }
  };
  std::vector<Entry> slots_;
};

DigestMemo& Memo() {
  thread_local DigestMemo memo;
  return memo;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_';
}
bool IsSpace(char c) { return c == ' '; }

// The end of the quoted text starting at `s[at]` ('"'), after its closing
// quote; npos when it is not closed. A backslash escapes the next byte.
std::size_t QuotedEnd(std::string_view s, std::size_t at) {
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the bracketed text starting at `s[at]` ('<' or '{'), after
// its matching closing bracket; quoted text inside is skipped.
std::size_t BracketEnd(std::string_view s, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      i = QuotedEnd(s, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (c == '<' || c == '{') {
      ++depth;
    } else if (c == '>' || c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// The values of the bind variables field by name, as written (a quoted
// value keeps its quotes). Three forms were logged over the releases:
//   map[vtg1:type:INT64 value:"5"  vtg2:type:VARCHAR value:"x" ]
//   map[vtg1:type:INT64 value:"5" vtg2:type:VARCHAR value:"x"]
//   {"vtg1": {"type": "INT64", "value": 5}, "vtg2": {"type": "VARCHAR", "value": "x"}}
// Later entries of the same name win. Anything else ("[REDACTED]", a cut
// field) gives no values, or the values before the damage.
class BindValues {
 public:
  // False when the text is none of the forms.
  bool Parse(std::string_view bind_vars) {
    if (bind_vars.starts_with("map[") && bind_vars.ends_with("]")) {
      ParseMap(bind_vars.substr(4, bind_vars.size() - 5));
      return true;
    }
    if (bind_vars.starts_with("{") && bind_vars.ends_with("}")) {
      ParseObject(bind_vars.substr(1, bind_vars.size() - 2));
      return true;
    }
    return false;
  }

  const std::string_view* Find(std::string_view name) const {
    for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }

 private:
  // Entries "name:type:T value:V" apart by one or more blanks. A value is
  // a quoted text, or a bracketed tuple, or runs to the next blank.
  void ParseMap(std::string_view s) {
    std::size_t i = 0;
    auto skip_blanks = [&] {
      while (i < s.size() && IsSpace(s[i])) ++i;
    };
    skip_blanks();
    while (i < s.size()) {
      const std::size_t colon = s.find(':', i);
      if (colon == std::string_view::npos) return;
      const std::string_view name = s.substr(i, colon - i);
      if (name.find(' ') != std::string_view::npos) return;
      i = colon + 1;
      bool seen_type = false, seen_value = false;
      std::string_view value;
      for (;;) {
        skip_blanks();
        const std::size_t kc = s.find(':', i);
        if (kc == std::string_view::npos) break;
        const std::string_view key = s.substr(i, kc - i);
        const bool is_type = key == "type", is_value = key == "value", is_values = key == "values";
        if ((!is_type && !is_value && !is_values) || (is_type && seen_type) ||
            (is_value && seen_value)) {
          break;  // the next entry's name
        }
        std::size_t v = kc + 1, end;
        if (v < s.size() && s[v] == '"') {
          end = QuotedEnd(s, v);
        } else if (v < s.size() && (s[v] == '<' || s[v] == '{')) {
          end = BracketEnd(s, v);
        } else {
          end = s.find(' ', v);
          if (end == std::string_view::npos) end = s.size();
        }
        if (end == std::string_view::npos) return;  // cut inside a value
        if (is_value) value = s.substr(v, end - v);
        seen_type |= is_type;
        seen_value |= is_value;
        i = end;
      }
      if (seen_value) values_.emplace_back(name, value);
      skip_blanks();
    }
  }

  // Members "\"name\": {\"type\": \"T\", \"value\": V}" apart by ", ".
  void ParseObject(std::string_view s) {
    std::size_t i = 0;
    auto skip_blanks = [&] {
      while (i < s.size() && IsSpace(s[i])) ++i;
    };
    auto expect = [&](char c) {
      skip_blanks();
      if (i >= s.size() || s[i] != c) return false;
      ++i;
      skip_blanks();
      return true;
    };
    auto quoted = [&](std::string_view& out) {
      if (i >= s.size() || s[i] != '"') return false;
      const std::size_t end = QuotedEnd(s, i);
      if (end == std::string_view::npos) return false;
      out = s.substr(i, end - i);
      i = end;
      return true;
    };
    skip_blanks();
    while (i < s.size()) {
      std::string_view name;
      if (!quoted(name) || !expect(':') || !expect('{')) return;
      name = name.substr(1, name.size() - 2);
      std::string_view value;
      bool seen_value = false;
      while (i < s.size() && s[i] != '}') {
        std::string_view key;
        if (!quoted(key) || !expect(':')) return;
        std::size_t end;
        if (i < s.size() && s[i] == '"') {
          end = QuotedEnd(s, i);
          if (end == std::string_view::npos) return;
        } else {
          end = i;
          while (end < s.size() && s[end] != ',' && s[end] != '}') ++end;
        }
        if (key == "\"value\"") {
          value = s.substr(i, end - i);
          while (!value.empty() && IsSpace(value.back())) value.remove_suffix(1);
          seen_value = true;
        }
        i = end;
        skip_blanks();
        if (i < s.size() && s[i] == ',') expect(',');
      }
      if (!expect('}')) return;
      if (seen_value) values_.emplace_back(name, value);
      if (i < s.size() && !expect(',')) return;
    }
  }

  std::vector<std::pair<std::string_view, std::string_view>> values_;
};

// The length of a type comment " /* INT64 */" at the start of `s`, which
// the router writes after each argument of a normalised statement; 0 when
// there is none.
std::size_t TypeCommentLength(std::string_view s) {
  if (!s.starts_with(" /* ")) return 0;
  std::size_t i = 4;
  while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || IsDigit(s[i]) || s[i] == '_')) ++i;
  if (i == 4 || s.substr(i, 3) != " */") return 0;
  return i + 3;
}

// "v<N>": an argument of a prepared statement, which the log keeps as the
// client wrote it, in every release.
bool IsPreparedArg(std::string_view name) {
  if (name.size() < 2 || name[0] != 'v') return false;
  for (char c : name.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

}  // namespace

SampleAndDigest buildSampleAndDigest(std::string_view sql, std::string_view bind_vars) {
  // A placeholder is ':' and a name. Releases up to 15 name every literal
  // "vtg<N>" (a "vtg" and digits, whatever follows); later ones name a
  // literal after its column and write its type in a comment after it.
  // Other names count only when the bind variables carry them (or the type
  // comment follows), so that a colon in text the router did not
  // normalise stays text; the arguments of a prepared statement ("v<N>")
  // stay as the client wrote them. The type comments are dropped from both texts:
  // the same statement then digests alike whichever release logged it.
  std::vector<std::string> pieces(1);
  std::vector<std::string_view> names;
  std::string joined;
  joined.reserve(sql.size());
  BindValues values;
  int parsed = -1;  // the bind variables are read when first needed

  std::size_t copied = 0;  // sql[copied, pos) still to be appended
  std::size_t pos = sql.find(':');
  while (pos != std::string_view::npos) {
    std::size_t n = pos + 1;
    while (n < sql.size() && IsNameChar(sql[n])) ++n;
    std::string_view name = sql.substr(pos + 1, n - pos - 1);
    bool placeholder = false;
    if (name.size() > 3 && name.starts_with("vtg") && IsDigit(name[3])) {
      std::size_t d = 4;
      while (d < name.size() && IsDigit(name[d])) ++d;
      name = name.substr(0, d);
      n = pos + 1 + d;
      placeholder = true;
    } else if (!name.empty() && !IsDigit(name[0])) {
      if (TypeCommentLength(sql.substr(n)) > 0) {
        placeholder = true;
      } else if (!IsPreparedArg(name)) {
        if (parsed < 0) parsed = values.Parse(bind_vars) ? 1 : 0;
        placeholder = values.Find(name) != nullptr;
      }
    }
    if (!placeholder) {
      pos = sql.find(':', n > pos + 1 ? n : pos + 1);
      continue;
    }
    const std::string_view before = sql.substr(copied, pos - copied);
    pieces.back().append(before);
    joined.append(before);
    joined.push_back('?');
    names.push_back(name);
    pieces.emplace_back();
    copied = n + TypeCommentLength(sql.substr(n));
    pos = sql.find(':', copied);
  }
  pieces.back().append(sql.substr(copied));
  joined.append(sql.substr(copied));

  SampleAndDigest out;
  Memo().Digest(std::move(joined), digest::ProcessFlags(), out);

  if (names.empty()) {
    out.text.assign(sql);
    return out;
  }
  if (parsed < 0) parsed = values.Parse(bind_vars) ? 1 : 0;
  if (parsed == 0) {
    out.text.assign(sql);
    out.complete = false;
    return out;
  }
  std::string text = std::move(pieces[0]);
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string_view* v = values.Find(names[k]);
    if (v == nullptr) {
      out.text.assign(sql);
      out.complete = false;
      return out;
    }
    text.append(*v).append(pieces[k + 1]);
  }
  out.text = std::move(text);
  return out;
}

}  // namespace tw::querylog
