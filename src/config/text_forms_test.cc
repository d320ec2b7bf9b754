/*
 * Table-driven tests that pin the exact text each formatter produces and the exact value or error
 * message each parser returns, so that output peers compare byte for byte stays stable. Each test
 * walks an array of cases and streams the input after the expectation, so a failure names the case
 * that broke. The parser tests cover both accepted spellings and the error strings the option
 * layer passes on.
 */
#include "config/text_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tw::config {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The cases sit on both sides of the exponent thresholds: 0.0001 stays plain while 0.00001 becomes
// 1e-05, and 999999 stays plain while 1e6 becomes 1e+06. The 0.1 + 0.2 case checks that the
// shortest digits that read back are used, not a fixed precision.
TEST(TextForms, Floats) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1, "1"},          {360, "360"},           {0.5, "0.5"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},     {1e6, "1e+06"},
      {999999, "999999"}, {1234567, "1.234567e+06"}, {-2.5, "-2.5"},
      {0, "0"},          {1e21, "1e+21"},        {123456.5, "123456.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  // Streaming c.v prints the input value next to the mismatch.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

// A duration of an hour or more keeps its zero minutes and seconds (1h gives 1h0m0s). Values under
// a second pick ms, µs or ns. A whole number of milliseconds past a second is shown as a decimal
// second, so 1500ms gives 1.5s rather than 1s500ms.
TEST(TextForms, Durations) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {hours(1), "1h0m0s"},          {minutes(2), "2m0s"},
      {seconds(15), "15s"},          {milliseconds(500), "500ms"},
      {nanoseconds(0), "0s"},        {milliseconds(1500), "1.5s"},
      {microseconds(1), "1\xC2\xB5s"}, {nanoseconds(100), "100ns"},
      {-seconds(2), "-2s"},          {hours(25) + milliseconds(1), "25h0m0.001s"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
  };
  // The raw nanosecond count is printed because the duration itself is the thing that failed to
  // format.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// The good inputs cover chained units (1h30m gives 90 minutes), a fraction with no leading digit,
// both signs and both spellings of the micro unit. The bad inputs pin each message word for word.
TEST(TextForms, ParseDuration) {
  struct Case {
    const char* in;
    nanoseconds want;
  } good[] = {
      {"0", nanoseconds(0)},           {"1h30m", minutes(90)},
      {"2.5s", milliseconds(2500)},    {"-1.5h", -minutes(90)},
      {"+5ms", milliseconds(5)},       {"1us", microseconds(1)},
      {"1\xC2\xB5s", microseconds(1)}, {".5s", milliseconds(500)},
      {"1h0m0s", hours(1)},            {"300ns", nanoseconds(300)},
  };
  for (const auto& c : good) {
    auto r = ParseDuration(c.in);
    // ASSERT rather than EXPECT, because *r is dereferenced on the next line and must not be read
    // from an error.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Each error message depends on the input: a bare number other than 0 reports a missing unit,
  // and an unknown suffix reports that unit in quotes. Overflow, as in 9999999999999h, and a lone
  // sign or unit report only an invalid duration.
  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999999h", "time: invalid duration \"9999999999999h\""},
      {"-", "time: invalid duration \"-\""},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.status().message(), c.err);
  }
}

// 017 reads as octal 15, so 08 is a parse error. The most negative int64 parses, but its positive
// magnitude gives the separate "value out of range" message. ParseUint refuses any sign, even a
// plus. ParseBool accepts only the listed case forms, so the mixed-case tRUE fails.
TEST(TextForms, Numbers) {
  EXPECT_EQ(*ParseInt("0x1f"), 31);
  EXPECT_EQ(*ParseInt("017"), 15);
  EXPECT_EQ(*ParseInt("-42"), -42);
  EXPECT_EQ(*ParseInt("+7"), 7);
  EXPECT_EQ(*ParseInt("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ParseInt("9223372036854775808").status().message(), "value out of range");
  // A leading space, a bare 0x prefix, float notation and a doubled sign all give the generic
  // parse error, not a range error.
  for (const char* bad : {"", "1e+06", "08", "0x", "1.0", " 1", "--1", "abc"}) {
    EXPECT_EQ(ParseInt(bad).status().message(), "parse error") << bad;
  }
  EXPECT_EQ(*ParseUint("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(ParseUint("-1").ok());
  EXPECT_FALSE(ParseUint("+1").ok());
  EXPECT_EQ(*ParseFloat("1e-3"), 0.001);
  EXPECT_EQ(*ParseFloat("+2.5"), 2.5);
  EXPECT_FALSE(ParseFloat("1.2.3").ok());
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  EXPECT_FALSE(ParseBool("yes").ok());
  EXPECT_FALSE(ParseBool("tRUE").ok());
}

TEST(TextForms, Quote) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("\xE2\x80\xA8"), "\"\\u2028\"");
}

TEST(TextForms, JSONStrings) {
  std::string out;
  AppendJSONString(out, "<a&b>\"\\\n\x01\xE2\x80\xA8\xff", true);
  EXPECT_EQ(out, R"("\u003ca\u0026b\u003e\"\\\n\u0001\u2028\ufffd")");
  out.clear();
  AppendJSONString(out, "<a&b>", false);
  EXPECT_EQ(out, "\"<a&b>\"");
}

// The value "x,{y}" checks that commas and braces inside strings do not break lines. It also
// checks that empty [] and {} stay on one line and that the trailing newline survives.
TEST(TextForms, IndentJSON) {
  EXPECT_EQ(IndentJSON("{\"a\":1,\"b\":[{\"c\":\"x,{y}\"}],\"e\":[],\"f\":{}}\n"),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    {\n"
            "      \"c\": \"x,{y}\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": [],\n"
            "  \"f\": {}\n"
            "}\n");
}

}  // namespace
}  // namespace tw::config
