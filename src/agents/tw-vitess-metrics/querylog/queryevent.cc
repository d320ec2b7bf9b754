#include "agents/tw-vitess-metrics/querylog/queryevent.h"

#include <utility>

#include "core/digest/digest.h"
#include "core/digest/settings.h"

namespace tw::querylog {

const std::string& QueryEvent::Empty() {
  static const std::string empty;
  return empty;
}

const std::string& QueryEvent::Action() const {
  // The query log only carries queries.
  static const std::string query = "query";
  return query;
}

namespace {

constexpr std::string_view kPlaceholder = ":vtg";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The values of "map[vtgN:type:T value:V  ... ]" by placeholder number.
// Later entries of the same number win.
class BindValues {
 public:
  // False when the text is not such a map.
  bool Parse(std::string_view bind_vars) {
    if (bind_vars.size() < 6 || !bind_vars.starts_with("map[") || !bind_vars.ends_with(" ]")) {
      return false;
    }
    std::string_view inner = bind_vars.substr(4, bind_vars.size() - 6);
    for (;;) {
      std::size_t sep = inner.find("  ");
      AddElement(inner.substr(0, sep));
      if (sep == std::string_view::npos) break;
      inner.remove_prefix(sep + 2);
    }
    return true;
  }

  const std::string_view* Find(std::string_view number) const {
    for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
      if (it->first == number) return &it->second;
    }
    return nullptr;
  }

 private:
  // "vtg1:type:INT64 value:\"5\"": the name, then three more parts cut at
  // ':', the last of which keeps any further ':'.
  void AddElement(std::string_view e) {
    std::size_t c1 = e.find(':');
    if (c1 == std::string_view::npos) return;
    std::size_t c2 = e.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return;
    std::size_t c3 = e.find(':', c2 + 1);
    if (c3 == std::string_view::npos) return;
    std::string_view name = e.substr(0, c1);
    if (name.size() <= 3 || !name.starts_with("vtg")) return;
    values_.emplace_back(name.substr(3), e.substr(c3 + 1));
  }

  std::vector<std::pair<std::string_view, std::string_view>> values_;
};

}  // namespace

SampleAndDigest buildSampleAndDigest(std::string_view sql, std::string_view bind_vars) {
  // pieces[k] is the text between placeholder k-1 and placeholder k;
  // ":vtg" not followed by a digit stays part of the text.
  std::vector<std::string> pieces(1);
  std::vector<std::string_view> names;
  std::string joined;
  joined.reserve(sql.size());

  std::size_t pos = sql.find(kPlaceholder);
  pieces[0].assign(sql.substr(0, pos));
  joined.assign(pieces[0]);
  while (pos != std::string_view::npos) {
    std::size_t start = pos + kPlaceholder.size();
    std::size_t next = sql.find(kPlaceholder, start);
    std::string_view raw = sql.substr(start, next == std::string_view::npos ? next : next - start);
    std::size_t digits = 0;
    while (digits < raw.size() && IsDigit(raw[digits])) ++digits;
    if (digits == 0) {
      pieces.back().append(kPlaceholder).append(raw);
      joined.append(kPlaceholder).append(raw);
    } else {
      names.push_back(raw.substr(0, digits));
      pieces.emplace_back(raw.substr(digits));
      joined.push_back('?');
      joined.append(raw.substr(digits));
    }
    pos = next;
  }

  digest::DigestResult d = digest::Digest(std::move(joined), digest::ProcessFlags());
  SampleAndDigest out;
  out.digest = std::move(d.digest);
  out.verb = std::move(d.verb);
  out.tags = std::move(d.tags);

  if (names.empty()) {
    out.text.assign(sql);
    return out;
  }
  BindValues values;
  if (!values.Parse(bind_vars)) {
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
