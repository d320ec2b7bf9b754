/*
 * Checks band names, inclusive upper edges and the skipping of tiny, zero and negative durations,
 * and that Reset zeroes every counter. It also checks that labels are padded to the widest band
 * label.
 */
#include "agents/dbagent/histogram.h"

#include <gtest/gtest.h>

namespace tw::dbagent {
namespace {

TEST(Histogram, BandNamesAndEdges) {
  histogram h = histogram::Latency();
  // 0.000001, 0 and -1 are ignored; 1.0 falls in the last finite band and 5.0 in the infinite one.
  for (double s : {0.000001, 0.0, -1.0, 0.0001, 0.00010001, 0.003, 1.0, 5.0}) h.Inc(s);
  telemetry::Points p;
  h.AddSpecimen("host.totals.queries.latency.", p);

  const std::pair<const char*, double> want[] = {
      {"0000000us_0000100us", 1}, {"0000100us_0000500us", 1}, {"0000500us_0001000us", 0},
      {"0001000us_0005000us", 1}, {"0005000us_0010000us", 0}, {"0010000us_0020000us", 0},
      {"0020000us_0040000us", 0}, {"0040000us_0080000us", 0}, {"0080000us_0160000us", 0},
      {"0160000us_0320000us", 0}, {"0320000us_0640000us", 0}, {"0640000us_1000000us", 1},
      {"1000000us_inf", 1}};
  // Twelve given bands plus the appended infinite one.
  ASSERT_EQ(p.size(), 13u);
  for (const auto& [band, count] : want) {
    const std::string name = std::string("host.totals.queries.latency.band_") + band + ".count";
    const telemetry::Specimen* s = p.Find(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->Value, count) << name;
    EXPECT_EQ(s->Type, telemetry::kCounter);
  }

  h.Reset();
  telemetry::Points after;
  h.AddSpecimen("x.", after);
  for (const auto& s : after) EXPECT_EQ(s.Value, 0) << s.Name;
}

TEST(Histogram, LabelsArePaddedToTheWidestLabel) {
  // Width 3 comes from "100"; "top" is appended unpadded.
  histogram h = histogram::newHistogram(2, "0", "top", {{0, 1, "1"}, {0, 10, "100"}});
  telemetry::Points p;
  h.AddSpecimen("", p);
  EXPECT_TRUE(p.Has("band_000_001.count"));
  EXPECT_TRUE(p.Has("band_001_100.count"));
  EXPECT_TRUE(p.Has("band_100_top.count"));
}

}  // namespace
}  // namespace tw::dbagent
