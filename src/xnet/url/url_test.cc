/*
 * Checks that RedactURL and Parse never show a password, whether or not the address parses, and
 * that Parse splits an address into parts that String and Redacted rebuild. Each table text goes
 * through both functions: RedactURL's output must match exactly, then Parse must either succeed or
 * fail with exactly the expected message, which quotes the redacted text rather than the input.
 */
#include "xnet/url/url.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::xnet::url {
namespace {

// Addresses carrying the password "MARKpw" (or a broken one starting with
// MARK): whether they parse or not, neither the error nor the redacted text
// shows it.
TEST(RedactURL, PasswordNeverShownWhetherTheAddressParsesOrNot) {
  struct Case {
    std::string text;
    std::string redacted;  // RedactURL(text)
    std::string error;     // Parse's error, empty when it parses
  };
  // A fault in the user information or a port after it is reported without the offending text,
  // while ":port" with no user information is quoted; "[::1]:99999" parses, so the port's range is
  // not checked here.
  const Case cases[] = {
      {"http://u:MARKpw@h:15000", "http://u:xxxxx@h:15000", ""},
      {"https://u:MARKpw@[::1]:99999", "https://u:xxxxx@[::1]:99999", ""},
      {"socks5://u:MARK%zz@h", "socks5://u:xxxxx@h",
       R"(parse "socks5://u:xxxxx@h": invalid URL escape in user information)"},
      {"socks5://u:MA%zzRK@h", "socks5://u:xxxxx@h",
       R"(parse "socks5://u:xxxxx@h": invalid URL escape in user information)"},
      {"http://u:MARK pw@h", "http://u:xxxxx@h", R"(parse "http://u:xxxxx@h": net/url: invalid userinfo)"},
      {"http://u:MARKpw@h:port", "http://u:xxxxx@h:port",
       R"(parse "http://u:xxxxx@h:port": invalid port after host)"},
      {"http://h:port", "http://h:port", R"(parse "http://h:port": invalid port ":port" after host)"},
      {"http://u:MARK\npw@h", "http://u:xxxxx@h",
       R"(parse "http://u:xxxxx@h": net/url: invalid control character in URL)"},
      // A slash ends the host, which then seems to have the port ":MARK".
      {"http://u:MARK/pw@h", "http://u:xxxxx@h", R"(parse "http://u:xxxxx@h": invalid port after host)"},
      {"http://h:15000/path", "http://h:15000/path", ""},
      {"http://user@h:15000", "http://user@h:15000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string redacted = RedactURL(c.text);
    // Checked apart from the exact comparison so that a wrong expectation in the table cannot hide
    // a leaked marker.
    EXPECT_EQ(redacted.find("MARK"), std::string::npos) << redacted;
    EXPECT_EQ(redacted, c.redacted);
    Result<URL> u = Parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(u.ok()) << u.status().message();
      EXPECT_EQ(u->Redacted().find("MARK"), std::string::npos) << u->Redacted();
    } else {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.status().message(), c.error);
    }
  }
}

TEST(Parse, PartsAndTextRoundTrip) {
  // The upper-case scheme comes back lowered, and the escaped ':' in the user and '@' in the
  // password are decoded into the fields, then escaped again by String.
  Result<URL> u = Parse("HTTP://us%3Aer:p%40ss@[::1]:15000/a%20b?x=1#f");
  ASSERT_TRUE(u.ok()) << u.status().message();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->user, "us:er");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "[::1]:15000");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->raw_query, "x=1");
  EXPECT_EQ(u->fragment, "f");
  EXPECT_EQ(u->String(), "http://us%3Aer:p%40ss@[::1]:15000/a%20b?x=1#f");
  EXPECT_EQ(u->Redacted(), "http://us%3Aer:xxxxx@[::1]:15000/a%20b?x=1#f");
}

}  // namespace
}  // namespace tw::xnet::url
