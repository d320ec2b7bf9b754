/*
 * Runs one fuzz input through the text parsers and checks that durations, floats and integers
 * survive a format-then-parse round trip, aborting when one does not. It also feeds the input to
 * the JSON string encoder, the indenter and Quote, where only a crash would matter. Finally it
 * splits the input at newlines into at most 32 command-line arguments, parses them into a fresh
 * FuzzOptions, and calls CurrentConfig and ToJSON.
 */
#include "config/fuzz_one.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/fuzz_options.h"
#include "config/text_forms.h"

namespace tw::config {

void FuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto d = ParseDuration(in); d.ok()) {
    auto back = ParseDuration(FormatDuration(*d));
    if (!back.ok() || *back != *d) std::abort();
  }
  // NaN is excluded because it never equals itself, so the comparison would always abort.
  if (auto f = ParseFloat(in); f.ok() && !std::isnan(*f)) {
    auto back = ParseFloat(FormatFloat(*f));
    if (!back.ok() || *back != *f) std::abort();
  }
  if (auto i = ParseInt(in); i.ok()) {
    if (*ParseInt(std::to_string(*i)) != *i) std::abort();
  }
  std::string json;
  AppendJSONString(json, in, true);
  (void)IndentJSON("{\"k\":[" + json + ",{}]}");
  (void)Quote(in);

  // The input as command-line arguments, one per line.
  std::vector<std::string> args;
  std::size_t start = 0;
  // start <= size keeps a trailing empty argument. "a\n" gives {"a", ""}, and empty input gives
  // one empty argument.
  while (start <= in.size() && args.size() < 32) {
    std::size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    args.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }
  FuzzOptions opts({});
  Config& cfg = opts.cfg;
  (void)cfg.Parse(args);
  (void)cfg.CurrentConfig();
  (void)cfg.ToJSON();
}

}  // namespace tw::config
