/*
 * Table tests pin each text function to exact bytes. They cover quoting in both %q and %+q forms,
 * durations across every unit and the int64 extremes, and floats under both the %v and JSON rules.
 * They also cover hex and bool, local times under fixed zones, and percent decoding with its error
 * text. FormatTimeTest sets TZ for its cases and restores the previous value afterwards, so later
 * tests see the original zone.
 */
#include "core/text/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace tw::text {
namespace {

using std::chrono::nanoseconds;

TEST(QuoteTest, EscapesLikePercentQ) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view in;
    const char* quote;
    const char* ascii;
  };
  // Each case gives an input and its expected Quote and QuoteASCII texts. The third input is an sv
  // literal, so its embedded NUL belongs to the input instead of ending it.
  const Case kCases[] = {
      {"", R"("")", R"("")"},
      {"plain text 123 ~", R"("plain text 123 ~")", R"("plain text 123 ~")"},
      {"a\x00\a\b\f\n\r\t\v\\\"'"sv, R"("a\x00\a\b\f\n\r\t\v\\\"'")", R"("a\x00\a\b\f\n\r\t\v\\\"'")"},
      {"\x7f\x1b", R"("\x7f\x1b")", R"("\x7f\x1b")"},
      // Printable non-ASCII stays as UTF-8 in %q and becomes \u or \U in %+q.
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\"", R"("caf\u00e9 \U0001f600")"},
      // Non-printable runes: NEL, soft hyphen, line separator, zero-width
      // space, byte-order mark, a tag character.
      {"\u0085\u00ad\u2028\u200b\ufeff\U000E0001", R"("\u0085\u00ad\u2028\u200b\ufeff\U000e0001")",
       R"("\u0085\u00ad\u2028\u200b\ufeff\U000e0001")"},
      // Combining marks are printable; an encoded U+FFFD is a real rune.
      {"\u0300x\ufffd", "\"\u0300x\ufffd\"", R"("\u0300x\ufffd")"},
      // Invalid UTF-8, byte by byte: lone byte, surrogate, above U+10FFFF,
      // overlong, truncated.
      {"\xff\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\xe2\x82",
       R"("\xff\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\xe2\x82")",
       R"("\xff\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\xe2\x82")"},
      {"\U0010FFFF", R"("\U0010ffff")", R"("\U0010ffff")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.quote);
    EXPECT_EQ(Quote(c.in), c.quote);
    EXPECT_EQ(QuoteASCII(c.in), c.ascii);
  }
  // AppendQuote adds to what out already holds instead of replacing it.
  std::string out = "x=";
  AppendQuote(out, "\"");
  EXPECT_EQ(out, R"(x="\"")");
}

TEST(FormatDurationTest, LargestUnitFirst) {
  using namespace std::chrono_literals;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // The last two cases are the extremes: the most negative int64 is one nanosecond longer than the
  // largest, which the unsigned negation in FormatDuration must carry.
  const Case kCases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1500000ns, "1.5ms"},
      {1001us, "1.001ms"},
      {500ms, "500ms"},
      {1s, "1s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {-1h - 30s, "-1h0m30s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

TEST(FormatFloatTest, PercentVAndJSON) {
  struct Case {
    double f;
    const char* v;
    const char* json;
  };
  // Each case gives the %v text and the JSON text; they differ only between 1e6 and 1e21 and
  // between 1e-6 and 1e-4.
  const Case kCases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {12345.678, "12345.678", "12345.678"},
      {123456, "123456", "123456"},
      {999999.5, "999999.5", "999999.5"},
      // %v switches to exponent form at 1e6; JSON only at 1e21.
      {1e6, "1e+06", "1000000"},
      {1234567, "1.234567e+06", "1234567"},
      {4.5e15, "4.5e+15", "4500000000000000"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {1.2345678901234569e23, "1.2345678901234569e+23", "1.2345678901234569e+23"},
      {1e100, "1e+100", "1e+100"},
      // Small magnitudes: %v below 1e-4, JSON below 1e-6 with "e-7" not "e-07".
      {0.0001, "0.0001", "0.0001"},
      {0.000123, "0.000123", "0.000123"},
      {0.00001, "1e-05", "0.00001"},
      {1e-6, "1e-06", "0.000001"},
      {9.99e-7, "9.99e-07", "9.99e-7"},
      {6.666666666666667e-08, "6.666666666666667e-08", "6.666666666666667e-8"},
      {5e-324, "5e-324", "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308",
       "1.7976931348623157e+308"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(FormatFloat(c.f), c.v);
    Result<std::string> j = FormatFloatJSON(c.f);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(*j, c.json);
  }
}

TEST(FormatFloatTest, NonFiniteValues) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(FormatFloat(inf), "+Inf");
  EXPECT_EQ(FormatFloat(-inf), "-Inf");
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
  Result<std::string> j = FormatFloatJSON(-inf);
  // Non-finite values are refused for JSON with a kInvalid error naming the value.
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.status().message(), "json: unsupported value: -Inf");
  EXPECT_TRUE(j.status().is(ErrorKind::kInvalid));
  EXPECT_FALSE(FormatFloatJSON(std::nan("")).ok());
}

TEST(FormatMiscTest, HexAndBool) {
  EXPECT_EQ(Hex016(0), "0000000000000000");
  EXPECT_EQ(Hex016(0xABCDEF), "0000000000abcdef");
  EXPECT_EQ(Hex016(0xFEDCBA9876543210ULL), "fedcba9876543210");
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatBool(false), "false");
}

class FormatTimeTest : public ::testing::Test {
 protected:
  // Records both the value and whether TZ was set at all, so TearDown can restore either the old
  // value or its absence.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    had_tz_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library reread TZ; localtime_r need not do this itself, and UseZone calls
    // it for the same reason.
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string saved_;
  bool had_tz_ = false;
};

TEST_F(FormatTimeTest, LocalTimeWithZone) {
  using namespace std::chrono;
  // 1'700'000'001 seconds is 2023-11-14 22:13:21 UTC, the instant reused in every zone below.
  sys_time<nanoseconds> t{seconds(1'700'000'001)};
  UseZone("UTC0");
  EXPECT_EQ(FormatTime(t), "2023-11-14 22:13:21 +0000 UTC");
  EXPECT_EQ(FormatTime(t + 100ms), "2023-11-14 22:13:21.1 +0000 UTC");
  EXPECT_EQ(FormatTime(t + 123456789ns), "2023-11-14 22:13:21.123456789 +0000 UTC");
  // A zone east of UTC with a half-hour offset, and one west of it.
  UseZone("XST-5:30");
  EXPECT_EQ(FormatTime(t), "2023-11-15 03:43:21 +0530 XST");
  UseZone("YST7");
  EXPECT_EQ(FormatTime(t + 1ns), "2023-11-14 15:13:21.000000001 -0700 YST");
  // Before the epoch the fraction still counts forward from the second.
  EXPECT_EQ(FormatTime(sys_time<nanoseconds>(-1ns)), "1969-12-31 16:59:59.999999999 -0700 YST");
}


TEST(PercentDecode, EscapesAndBrokenEscapes) {
  struct Case {
    const char* in;
    bool ok;
    const char* out_or_bad;
  };
  // "%41%" fails on its last '%' even though "%41" decodes, and "%zz%41" stops at the first broken
  // escape.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"p%40ss%3Aw%2fd", true, "p@ss:w/d"},
      {"%", false, "%"},
      {"ab%4", false, "%4"},
      {"%zz%41", false, "%zz"},
      {"%41%", false, "%"},
  };
  for (const Case& c : cases) {
    std::string out, bad;
    EXPECT_EQ(PercentDecode(c.in, out, bad), c.ok) << c.in;
    EXPECT_EQ(c.ok ? out : bad, c.out_or_bad) << c.in;
  }
}

}  // namespace
}  // namespace tw::text
