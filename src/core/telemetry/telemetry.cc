/*
 * Implements Points as two parallel vectors, specimens and name hashes, searched linearly. A
 * Sample is flattened into Observations by copying names or by taking them. Two helpers rewrite
 * text for use in metric names.
 */
#include "core/telemetry/telemetry.h"

#include <functional>

namespace tw::telemetry {

namespace {
std::size_t HashName(std::string_view name) { return std::hash<std::string_view>{}(name); }
}  // namespace

std::ptrdiff_t Points::IndexOf(std::string_view name, std::size_t hash) const {
  for (std::size_t i = 0; i < hashes_.size(); ++i) {
    // The cheap hash comparison filters first; the name comparison settles any collision.
    if (hashes_[i] == hash && items_[i].Name == name) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

void Points::Set(Specimen s) {
  const std::size_t h = HashName(s.Name);
  if (const auto i = IndexOf(s.Name, h); i >= 0) {
    items_[static_cast<std::size_t>(i)] = std::move(s);
    return;
  }
  // Both vectors grow together, so index i names the same point in each.
  items_.push_back(std::move(s));
  hashes_.push_back(h);
}

const Specimen* Points::Find(std::string_view name) const {
  const auto i = IndexOf(name, HashName(name));
  return i < 0 ? nullptr : &items_[static_cast<std::size_t>(i)];
}

std::vector<Observation> Sample::GetObservations() const& {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const Specimen& s : Points) {
    // Rate is always 0 for observations built from a sample.
    out.push_back(Observation{Host, s.Name, s.Value, s.Type, Timestamp, 0});
  }
  return out;
}

std::vector<Observation> Sample::GetObservations() && {
  // Take empties Points and hands over the specimens, so each name can be moved instead of copied.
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
      // Only ASCII capitals are lowered; bytes of 128 and above are unsigned here and fall to the
      // separator branch.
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
    // Example "a1b22": '1' emits '?', the first '2' emits '?', and the second is inside the run,
    // giving "a?b?".
    in_run = digit;
  }
  return out;
}

}  // namespace tw::telemetry
