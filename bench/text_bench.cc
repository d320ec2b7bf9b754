/*
 * Times the text helpers on fixed inputs: quoting one query string, formatting floats across many
 * magnitudes and in the JSON form, and formatting one duration.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/text/text.h"

namespace {

// The query mixes plain text with bytes above 0x7f, a newline and a tab, so quoting meets more
// than one kind of character that may need escaping.
const std::string kQuery =
    "SELECT c.id, c.name FROM customer AS c WHERE c.city = 'Z\xc3\xbcrich'\n\tAND c.flags & 0x7f "
    "ORDER BY c.name LIMIT 10";

void BM_Quote(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tw::text::Quote(kQuery));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kQuery.size()));
}
BENCHMARK(BM_Quote);

void BM_FormatFloat(benchmark::State& state) {
  double v = 0.000123456789;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tw::text::FormatFloat(v));
    // Multiplying by 1.7 walks v from about 1e-4 up past 1e30 before it resets, so successive
    // calls format numbers with many different exponents.
    v *= 1.7;
    if (v > 1e30) v = 0.000123456789;
  }
}
BENCHMARK(BM_FormatFloat);

void BM_FormatFloatJSON(benchmark::State& state) {
  double v = 1234.5678;
  for (auto _ : state) benchmark::DoNotOptimize(tw::text::FormatFloatJSON(v));
}
BENCHMARK(BM_FormatFloatJSON);

void BM_FormatDuration(benchmark::State& state) {
  // 5'400'123'456'789 ns is 5400.123456789 s, that is 1 h 30 min and a fraction of a second, so
  // the hour, minute and sub-second parts all show.
  std::chrono::nanoseconds d(5'400'123'456'789);
  for (auto _ : state) benchmark::DoNotOptimize(tw::text::FormatDuration(d));
}
BENCHMARK(BM_FormatDuration);

}  // namespace
