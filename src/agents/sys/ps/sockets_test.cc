/*
 * Tests socket-table parsing and the listening-address join. The cases cover address decoding, the
 * logging and skipping of bad table lines, the captured testdata/proc tree, a missing table or
 * descriptor directory, a generated tree of thousands of sockets, and the live /proc with a socket
 * the test opens itself. ScratchTree builds throwaway /proc-like trees of files and links under
 * /tmp and removes them when the test ends.
 */
#include "agents/sys/ps/sockets.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "log/testing/captured_log.h"

namespace tw::ps {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Tree() {
  const char* src = std::getenv("TW_TEST_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/testdata/proc";
}

// This is only the first line of a table, which ParseSocketTable skips.
constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// Formats a table line whose fields 1, 3 and 9 are local, state and inode, as ParseSocketLine
// reads them. The remote address and the other fields are zeros.
std::string Row(int sl, std::string_view local, std::string_view state, unsigned inode) {
  return fmt::format(
      "{:4}: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000     0        0 {} 1 "
      "0000000000000000 100 0 0 10 0\n",
      sl, local, state, inode);
}

// A scratch /proc tree removed at the end of the test.
class ScratchTree {
 public:
  ScratchTree() {
    char dir[] = "/tmp/tw-proc-XXXXXX";
    // Failure aborts because a constructor cannot use gtest's ASSERT macros.
    if (::mkdtemp(dir) == nullptr) std::abort();
    root_ = dir;
  }
  ~ScratchTree() { std::filesystem::remove_all(root_); }
  std::string root() const { return root_.string(); }
  // Parent directories are made first, so a nested relative path can be written in one call.
  void Write(const std::string& rel, const std::string& text) {
    const std::filesystem::path p = root_ / std::filesystem::path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void Link(const std::string& rel, const std::string& target) {
    const std::filesystem::path p = root_ / std::filesystem::path(rel);
    std::filesystem::create_directories(p.parent_path());
    // The link target need not exist; ListeningAddresses only reads link targets with readlink.
    std::filesystem::create_symlink(target, p);
  }

 private:
  std::filesystem::path root_;
};

// The expectations are written for a little-endian machine, as the
// captured tables were.
TEST(ParseTableAddress, CanonicalForms) {
  struct Case {
    const char* hex;
    const char* want;  // nullptr: invalid
  };
  // For "B80D0120...", the first word 0x20010DB8 is stored as bytes 20 01 0D B8, giving 2001:db8.
  // The invalid cases are: no colon, empty port, five-digit port, seven-digit address, a non-hex
  // digit, a 33-digit address, and empty input.
  const Case cases[] = {
      {"0100007F:0CEA", "127.0.0.1:3306"},
      {"00000000:3A98", "0.0.0.0:15000"},
      {"0F03000A:3AFC", "10.0.3.15:15100"},
      {"00000000000000000000000000000000:0CEA", "[::]:3306"},
      {"00000000000000000000000001000000:3A99", "[::1]:15001"},
      {"0000000000000000FFFF00000100007F:3A9A", "127.0.0.1:15002"},  // IPv4-mapped
      {"B80D0120000000000000000001000000:0050", "[2001:db8::1]:80"},
      {"0100007f:0cea", "127.0.0.1:3306"},
      {"0100007F", nullptr},
      {"0100007F:", nullptr},
      {"0100007F:10000", nullptr},
      {"100007F:0CEA", nullptr},
      {"0100007G:0CEA", nullptr},
      {"0000000000000000FFFF00000100007F0:0050", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Result<std::string> got = ParseTableAddress(c.hex);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << *got;
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ParseSocketTable, BadLinesAreLoggedAndSkipped) {
  log::testing::CapturedLog log(log::DEBUG);
  const std::string text = std::string(kHeader) + Row(0, "0100007F:0CEA", "0A", 11) +
                           "   1: 0100007F:0CEB 00000000:0000 0A\n" +  // cut short
                           "0 0 0\n" +                                  // zero padding
                           "\n" + Row(2, "0100007F:0CEC", "01", 12);
  std::vector<SocketRow> rows = ParseSocketTable(text, "/proc/9/net/tcp");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].local, "0100007F:0CEA");
  EXPECT_EQ(rows[0].state, "0A");
  EXPECT_EQ(rows[0].inode, "11");
  EXPECT_EQ(rows[1].state, "01");
  EXPECT_EQ(rows[1].inode, "12");
  // Exactly one log line is expected, because the zero line and the blank line log nothing.
  EXPECT_THAT(log.Lines(),
              ElementsAre(HasSubstr(
                  "[WARN] Error parsing /proc/9/net/tcp line 3 [\"   1: 0100007F:0CEB "
                  "00000000:0000 0A\"]->[1: 0100007F:0CEB 00000000:0000 0A] with header [\"  sl  "
                  "local_address")));
  EXPECT_THAT(log.Text(), HasSubstr("]: expected at least 10 fields, got 4"));
}

TEST(ListeningAddresses, CapturedTables) {
  // Listening sockets of both tables in descriptor order; the connected
  // pair on the same port is left out.
  EXPECT_THAT(ListeningAddresses(Tree(), 2201),
              ElementsAre("127.0.0.1:15000", "0.0.0.0:15991", "[::1]:15001", "127.0.0.1:15002",
                          "[::]:3306"));
  EXPECT_THAT(ListeningAddresses(Tree(), 2203), ElementsAre("10.0.3.15:15100"));
}

TEST(ListeningAddresses, MissingPartsOfAProcess) {
  log::testing::CapturedLog log(log::DEBUG);
  // No tcp6 table: counts as empty.
  EXPECT_THAT(ListeningAddresses(Tree(), 2202), ElementsAre("0.0.0.0:15000", "0.0.0.0:15999"));
  EXPECT_THAT(log.Lines(), Contains("[DEBUG] Warning: unable to open " + Tree() +
                                    "/2202/net/tcp6: No such file or directory"));
  // Gone while it was read: nothing, and a warning for the descriptors.
  EXPECT_TRUE(ListeningAddresses(Tree(), 2205).empty());
  EXPECT_THAT(log.Lines(), Contains("[WARN] Error opening " + Tree() +
                                    "/2205/fd: No such file or directory"));
}

TEST(ListeningAddresses, ThousandsOfSockets) {
  ScratchTree tree;
  constexpr int kSockets = 5000;
  std::string tcp(kHeader);
  for (int i = 0; i < kSockets; ++i) {
    // Loopback addresses 127.0.x.y, ports from 10000, inodes from 500000.
    const unsigned addr = 0x0000007Fu | (static_cast<unsigned>(i & 0xff) << 24) |
                          (static_cast<unsigned>(i >> 8) << 16);
    tcp += Row(i, fmt::format("{:08X}:{:04X}", addr, 10000 + i), "0A", 500000 + i);
    // Each socket gets a descriptor, numbered from 3 up; fd 0 points to /dev/null, which is no
    // socket.
    tree.Link(fmt::format("77/fd/{}", i + 3), fmt::format("socket:[{}]", 500000 + i));
  }
  // One inode listed twice cannot say which address is the socket's.
  tcp += Row(kSockets, "0100007F:0050", "0A", 500000 + 17);
  tree.Write("77/net/tcp", tcp);
  tree.Link("77/fd/0", "/dev/null");

  std::vector<std::string> got = ListeningAddresses(tree.root(), 77);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSockets - 1));
  EXPECT_EQ(got.front(), "127.0.0.0:10000");
  EXPECT_EQ(got[16], "127.0.0.16:10016");
  EXPECT_EQ(got[17], "127.0.0.18:10018");
  EXPECT_EQ(got.back(), fmt::format("127.0.19.135:{}", 10000 + kSockets - 1));
}

TEST(ListeningAddresses, ThisProcess) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The zeroed address leaves port 0, so bind lets the kernel pick a free port; getsockname then
  // reads which port it chose.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string want = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  // Contains is used because the test process may hold other listening sockets.
  EXPECT_THAT(ListeningAddresses("/proc", ::getpid()), Contains(want));
  ::close(fd);
}

}  // namespace
}  // namespace tw::ps
