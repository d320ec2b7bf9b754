/*
 * Builds the text form of a verdict, assembles a chain that skips null and dummy filters, runs an
 * event through it, and converts time points to the 32-bit Unix seconds the filters store.
 */
#include "agents/queryagent/filter/filter.h"

#include <chrono>

namespace tw::filter {

std::string Result::String() const {
  if (bits == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    // A separator goes in only once a name follows the opening bracket; bits 0x08 print "[]"
    // because Audit needs Important too.
    if (out.size() > 1) out += '|';
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  return out + "]";
}

FilterChain::FilterChain(std::vector<std::unique_ptr<Filter>> filters) {
  for (auto& f : filters) {
    if (f && !f->IsDummy()) filters_.push_back(std::move(f));
  }
}

Result FilterChain::Check(sync::TimePoint now, const query::Event& e) {
  Result r;
  for (auto& f : filters_) {
    r = f->Check(now, e, r);
    // Later filters never see a dropped event.
    if (r.Drop()) return r;
  }
  return r;
}

uint32_t UnixSeconds(sync::TimePoint t) {
  // The cast keeps only the low 32 bits.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace tw::filter
