#include "xnet/http/header_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::xnet {
namespace {

// Feeds lines and returns the step of each.
std::vector<HeaderStep> Feed(HeaderState& s, const std::vector<std::string>& lines) {
  std::vector<HeaderStep> steps;
  for (const auto& l : lines) steps.push_back(TakeHeaderLine(s, l));
  return steps;
}

TEST(HeaderLines, BlocksFoldingAndTheEndOfTheHead) {
  HeaderState s;
  auto steps = Feed(s, {"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n",
                        "HTTP/1.1 206 Partial\r\n", "X-A:  one \r\n", "\t two\r\n",
                        "no colon here\r\n", "Empty:\r\n", "\r\n", "\r\n"});
  EXPECT_EQ(s.head.status, 206);
  // The 1xx block is forgotten; a folded line continues the previous value.
  const Headers want = {{"X-A", "one two"}, {"Empty", ""}};
  EXPECT_EQ(s.head.headers, want);

  // Lines that are no "name: value" leave no header behind; blank
  // continuations add nothing.
  HeaderState odd;
  Feed(odd, {"HTTP/1.1 200 OK\r\n", " leading: space\r\n", "a\rb: cr\r\n", ": no name\r\n",
             "X-B:\r\n", " \t\r\n", "\tlater\r\n", "X-C: c\r\n", " \r\n"});
  const Headers odd_want = {{"X-B", "later"}, {"X-C", "c"}};
  EXPECT_EQ(odd.head.headers, odd_want);
  // Only the first blank line after a final status completes the head.
  std::vector<HeaderStep> done;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == HeaderStep::kHeadDone) done.push_back(steps[i]);
  }
  EXPECT_EQ(done.size(), 1u);
  EXPECT_EQ(steps[8], HeaderStep::kHeadDone);
}

// Lines that never end the head cannot grow it past the bound, whether as
// new headers or as continuations of one.
TEST(HeaderLines, EndlessHeadersAreRefusedAtTheBound) {
  const std::string filler(1000, 'a');
  for (bool folded : {false, true}) {
    SCOPED_TRACE(folded);
    HeaderState s;
    TakeHeaderLine(s, "HTTP/1.1 200 OK\r\n");
    TakeHeaderLine(s, "X-First: 1\r\n");
    HeaderStep step = HeaderStep::kMore;
    std::size_t lines = 0;
    while (step == HeaderStep::kMore && lines < 10 * kMaxHeaderBytes / filler.size()) {
      step = TakeHeaderLine(s, (folded ? "\t" : "X-F: ") + filler + "\r\n");
      ++lines;
    }
    EXPECT_EQ(step, HeaderStep::kTooLarge);
    EXPECT_LE(s.kept, kMaxHeaderBytes);
    EXPECT_GT(s.kept, kMaxHeaderBytes - 2 * filler.size());
  }
}

}  // namespace
}  // namespace tw::xnet
