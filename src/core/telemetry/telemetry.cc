#include "core/telemetry/telemetry.h"

#include <algorithm>
#include <functional>

namespace tw::telemetry {

namespace {
std::size_t HashName(std::string_view name) { return std::hash<std::string_view>{}(name); }
}  // namespace

std::size_t Points::Probe(std::string_view name, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) return i;
    if (hashes_[slot - 1] == hash && items_[slot - 1].Name == name) return i;
  }
}

void Points::Rehash(std::size_t slots) {
  slots_.assign(slots, 0);
  for (std::size_t k = 0; k < items_.size(); ++k) {
    slots_[Probe(items_[k].Name, hashes_[k])] = static_cast<uint32_t>(k + 1);
  }
}

void Points::reserve(std::size_t n) {
  items_.reserve(n);
  hashes_.reserve(n);
  std::size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  if (slots > slots_.size()) Rehash(slots);
}

void Points::clear() {
  items_.clear();
  hashes_.clear();
  std::fill(slots_.begin(), slots_.end(), 0);
}

std::vector<Specimen> Points::Take() {
  std::vector<Specimen> out = std::move(items_);
  items_.clear();
  clear();
  return out;
}

void Points::Set(Specimen s) {
  // At most half the slots in use keeps probe runs short.
  if (2 * (items_.size() + 1) > slots_.size()) Rehash(slots_.empty() ? 16 : 2 * slots_.size());
  const std::size_t h = HashName(s.Name);
  const std::size_t i = Probe(s.Name, h);
  if (slots_[i] != 0) {
    items_[slots_[i] - 1] = std::move(s);
    return;
  }
  items_.push_back(std::move(s));
  hashes_.push_back(h);
  slots_[i] = static_cast<uint32_t>(items_.size());
}

const Specimen* Points::Find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const uint32_t slot = slots_[Probe(name, HashName(name))];
  return slot == 0 ? nullptr : &items_[slot - 1];
}

std::vector<Observation> Sample::GetObservations() const& {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const Specimen& s : Points) {
    out.push_back(Observation{Host, s.Name, s.Value, s.Type, Timestamp, 0});
  }
  return out;
}

std::vector<Observation> Sample::GetObservations() && {
  std::vector<Specimen> points = Points.Take();
  std::vector<Observation> out;
  out.reserve(points.size());
  for (Specimen& s : points) {
    out.push_back(Observation{Host, std::move(s.Name), s.Value, s.Type, Timestamp, 0});
  }
  return out;
}

std::string ScrubMetricNameComponent(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (const char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '?') {
      out.push_back(ch);
    } else if (b >= 'A' && b <= 'Z') {
      out.push_back(static_cast<char>(b - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool in_run = false;
  for (const char ch : in) {
    const bool digit = ch >= '0' && ch <= '9';
    if (!digit) {
      out.push_back(ch);
    } else if (!in_run) {
      out.push_back('?');
    }
    in_run = digit;
  }
  return out;
}

}  // namespace tw::telemetry
