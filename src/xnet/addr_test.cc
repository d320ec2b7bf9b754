/*
 * Table tests for the address helpers check byte lengths, canonical texts and refused inputs. The
 * last test depends on the system resolver knowing "localhost".
 */
#include "xnet/addr.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tw::xnet {
namespace {

TEST(Addr, GetIPAndGetIPStr) {
  struct Case {
    const char* in;
    int len;  // 0: not an address
    const char* text;
  };
  // These cases cover upper-case hex coming out lower-case, a tie between zero runs going to the
  // first run, and a v4-mapped address reported as 4 bytes. They also check that a leading zero in
  // IPv4 and a zone suffix are both refused.
  for (const Case& c : {Case{"127.0.0.1", 4, "127.0.0.1"}, Case{"[::1]", 16, "::1"},
                        Case{"::ffff:10.1.2.3", 4, "10.1.2.3"},
                        Case{"2001:DB8:0:0:1:0:0:1", 16, "2001:db8::1:0:0:1"},
                        Case{"2001:db8:0:1:1:1:1:1", 16, "2001:db8:0:1:1:1:1:1"},
                        Case{"::102:304", 16, "::102:304"}, Case{"1", 0, ""},
                        Case{"localhost", 0, ""}, Case{"[127.0.0.1", 0, ""},
                        Case{"01.2.3.4", 0, ""}, Case{"fe80::1%eth0", 0, ""}}) {
    SCOPED_TRACE(c.in);
    auto ip = GetIP(c.in);
    // Absent results count as length 0, which lets one comparison cover both outcomes.
    EXPECT_EQ(ip ? ip->len : 0, c.len);
    EXPECT_EQ(GetIPStr(c.in), c.text);
  }
}

TEST(Addr, GetBindStr) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"0:3306", "[::]:3306"}, Case{"127.0.0.1:3306", "127.0.0.1:3306"},
                        Case{"[::1]:80", "[::1]:80"}, Case{"::1:80", "[::1]:80"},
                        Case{"[0:0::1]:80", "[::1]:80"}, Case{"localhost:3306", ""},
                        Case{"1.2.3.4:65535", "1.2.3.4:65535"}, Case{"1.2.3.4:65536", ""},
                        Case{"1.2.3.4:", ""}, Case{"1.2.3.4:8x", ""}, Case{"1.2.3.4", ""},
                        Case{"0:", ""}, Case{"1:", ""}, Case{"", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetBindStr(c.in), c.want);
  }
}

TEST(Addr, SplitHostAndPort) {
  using P = std::pair<std::string, std::string>;
  struct Case {
    const char* in;
    std::optional<P> want;
  };
  // "::1:80" splits at the last colon, and "[a]b]:1" keeps a stray bracket after the outer pair is
  // stripped.
  for (const Case& c : {Case{"db:3306", P{"db", "3306"}}, Case{"[::1]:80", P{"::1", "80"}},
                        Case{"::1:80", P{"::1", "80"}}, Case{":80", std::nullopt},
                        Case{"db:", std::nullopt}, Case{"db", std::nullopt},
                        Case{"d b:1", std::nullopt}, Case{"a,b:1", std::nullopt},
                        Case{"u@db:1", std::nullopt}, Case{"db!:1", std::nullopt},
                        Case{"[a]b]:1", std::nullopt}, Case{"db:70000", std::nullopt}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SplitHostAndPort(c.in), c.want);
  }
}

TEST(Addr, GetOrResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("0:3306"), std::vector<std::string>{"[::]:3306"});
  auto local = GetOrResolveBindStr("localhost:3306");
  ASSERT_FALSE(local.empty());
  for (const auto& a : local) {
    // localhost may resolve to IPv4, IPv6 or both, so any mix of the two loopback forms is
    // accepted.
    EXPECT_TRUE(a == "127.0.0.1:3306" || a == "[::1]:3306") << a;
  }
  // Without a port or with a space in the host, SplitHostAndPort refuses the text before any
  // lookup happens.
  EXPECT_TRUE(GetOrResolveBindStr("localhost").empty());
  EXPECT_TRUE(GetOrResolveBindStr("bad host:1").empty());
}

}  // namespace
}  // namespace tw::xnet
