/*
 * Implements Set for the option value kinds. Each plain wrapper parses the text with the shared
 * parsers and writes through its pointer only on success, so a failed Set leaves the variable
 * unchanged. Lists, choices and bundles check the text against their own contents before replacing
 * their state. Bundle::Expansion turns the selected entry into option/value pairs for the caller
 * to apply.
 */
#include "config/values.h"

#include <algorithm>

namespace tw::config {

Status BoolValue::Set(std::string_view text) {
  auto v = ParseBool(text);
  if (!v.ok()) return v.status();
  *p_ = *v;
  return Status::Ok();
}

Status IntValue::Set(std::string_view text) {
  auto v = ParseInt(text);
  if (!v.ok()) return v.status();
  *p_ = *v;
  return Status::Ok();
}

Status UintValue::Set(std::string_view text) {
  auto v = ParseUint(text);
  if (!v.ok()) return v.status();
  *p_ = *v;
  return Status::Ok();
}

Status FloatValue::Set(std::string_view text) {
  auto v = ParseFloat(text);
  if (!v.ok()) return v.status();
  *p_ = *v;
  return Status::Ok();
}

Status DurationValue::Set(std::string_view text) {
  // The option layer reports every unreadable duration the same way.
  auto v = ParseDuration(text);
  if (!v.ok()) return Status::Error("parse error", ErrorKind::kInvalid);
  *p_ = *v;
  return Status::Ok();
}

Status StringSlice::Set(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The loop runs while start <= size, so the field after the last comma is still looked at. For
  // example, "a,,b," gives {a, b}. Input of "" or "," yields no items, and the old list is kept.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) items.emplace_back(text.substr(start, comma - start));
    // After the last field, start becomes size + 1, which ends the loop.
    start = comma + 1;
  }
  if (items.empty()) return Status::Error("empty list", ErrorKind::kInvalid);
  items_ = std::move(items);
  return Status::Ok();
}

std::string StringSlice::String() const {
  std::string out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(items_[i]);
  }
  return out;
}

Status StringChoose::Set(std::string_view text) {
  // The match is exact and case-sensitive. On refusal, choice_ stays as it was.
  if (std::find(allowed_.begin(), allowed_.end(), text) == allowed_.end()) {
    return Status::Error("value not allowed", ErrorKind::kInvalid);
  }
  choice_.assign(text);
  return Status::Ok();
}

StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> others) {
  StringChoose c;
  // The default goes into allowed_ first, so Set always accepts it. A repeat in others is harmless
  // because only membership is tested.
  c.allowed_.push_back(def);
  c.allowed_.insert(c.allowed_.end(), others.begin(), others.end());
  c.choice_ = std::move(def);
  return c;
}

Status Bundle::Set(std::string_view text) {
  // The lookup copies text into a std::string, because table_ is a map with std::string keys and a
  // plain comparator.
  if (table_.find(std::string(text)) == table_.end()) {
    return Status::Error("invalid bundle value " + std::string(text), ErrorKind::kInvalid);
  }
  selected_.assign(text);
  return Status::Ok();
}

// "verbose" maps to {"verbose", "true"} and "level=3" to {"level", "3"}. The split is at the first
// '=', so "a=b=c" gives key a and value "b=c". A later setting with the same key overwrites an
// earlier one. When no table entry matches selected_, the result is empty.
std::map<std::string, std::string> Bundle::Expansion() const {
  std::map<std::string, std::string> out;
  auto it = table_.find(selected_);
  if (it == table_.end()) return out;
  for (const std::string& setting : it->second) {
    std::size_t eq = setting.find('=');
    if (eq == std::string::npos) {
      out[setting] = "true";
    } else {
      out[setting.substr(0, eq)] = setting.substr(eq + 1);
    }
  }
  return out;
}

}  // namespace tw::config
