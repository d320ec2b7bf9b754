/*
 * Builds a sample filter from optional whitelist and blacklist RE2 patterns and judges texts
 * against them. New compiles both patterns once, and CanSample only reads the compiled expressions
 * afterwards.
 */
#include "agents/queryagent/filter/pattern.h"

namespace tw::filter {
namespace {

::tw::Result<std::unique_ptr<RE2>> Compile(const std::string& text, const char* which) {
  RE2::Options opts;
  // A bad pattern is reported only through the returned status, not through RE2's own error log.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(text, opts);
  if (!re->ok()) return Status::Error(std::string("Invalid ") + which + " pattern: " + re->error());
  return re;
}

}  // namespace

::tw::Result<std::shared_ptr<const PatternFilter>> PatternFilter::New(const std::string& whitelist,
                                                                      const std::string& blacklist) {
  auto f = std::make_shared<PatternFilter>();
  if (!whitelist.empty()) {
    auto re = Compile(whitelist, "whitelist");
    if (!re) return re.status();
    f->whitelist_ = std::move(*re);
  }
  if (!blacklist.empty()) {
    auto re = Compile(blacklist, "blacklist");
    if (!re) return re.status();
    f->blacklist_ = std::move(*re);
  }
  return std::shared_ptr<const PatternFilter>(std::move(f));
}

bool PatternFilter::CanSample(std::string_view text) const {
  // The blacklist is checked first, so a text that matches both lists is refused.
  if (blacklist_ && RE2::PartialMatch(text, *blacklist_)) return false;
  if (whitelist_ && !RE2::PartialMatch(text, *whitelist_)) return false;
  return true;
}

}  // namespace tw::filter
