/*
 * Tests the aggregator clients through NewClient only. It checks which kind each network and
 * address selects, the address errors, and the throw for an unknown network. It checks one
 * datagram per UDP write, the unix client's lazy connect, reconnect, Reset and Close, and the
 * bounded connect against a full backlog. It also checks the capture of the test address. The
 * peers come from the testing helpers: a UDP peer that receives datagrams, a unix listener that
 * accepts connections, and a temporary directory for socket paths.
 */
#include "core/aggregator/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/aggregator/testing/peers.h"

namespace tw::aggregator {
namespace {

// Views the characters of `s` as bytes without copying, so the span is valid only while `s`'s
// storage lives; the literals passed here outlive each Write.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(NewClient, ChoosesTheKindByNetworkAndAddress) {
  testing::UdpPeer peer;
  struct Case {
    const char* network;
    std::string address;
    bool packet;
    std::string addr;
  };
  // Addr echoes the address, except for the capturing client, which reports "dummy". The relative
  // path needs the explicit "unix" network because "auto" picks unix only for a leading '/'.
  const Case cases[] = {
      {"auto", "/run/agg.sock", false, "/run/agg.sock"},
      {"unix", "relative.sock", false, "relative.sock"},
      {"auto", peer.Address(), true, peer.Address()},
      {"udp4", peer.Address(), true, peer.Address()},
      {"tcp", kDummyAddress, true, "dummy"},  // the test address wins over any network
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto client = NewClient(c.network, c.address);
    ASSERT_TRUE(client.ok()) << client.status().message();
    EXPECT_EQ((*client)->IsPacketOriented(), c.packet);
    EXPECT_EQ((*client)->Addr(), c.addr);
  }
}

TEST(NewClient, Errors) {
  // Under "auto" none of these begins with '/', so each goes to UDP resolution, which must return
  // an error status rather than throw.
  for (const char* bad : {"no-port", "1:2:3", "127.0.0.1:notaport"}) {
    auto c = NewClient("auto", bad);
    EXPECT_FALSE(c.ok()) << bad;
  }
  EXPECT_EQ(NewClient("auto", "no-port").status().message(),
            "address no-port: missing port in address");
  // An unknown network throws instead of returning a status, so it is caught as tw::Failure.
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "unsupported network type: tcp");
  }
}

TEST(UdpClient, EachWriteIsOneDatagram) {
  testing::UdpPeer peer;
  auto c = NewClient("udp", peer.Address());
  ASSERT_TRUE(c.ok());
  // The empty payload checks that a zero-length write still sends one empty datagram that the peer
  // receives.
  for (std::string_view payload : {"abc", "", "second"}) {
    WriteResult w = (*c)->Write(AsBytes(payload));
    EXPECT_TRUE(w.err.ok()) << w.err.message();
    EXPECT_EQ(w.n, payload.size());
    EXPECT_EQ(peer.Recv(), payload);
  }
  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_FALSE((*c)->Write(AsBytes("x")).err.ok());
}

TEST(UnixClient, ConnectsLazilyAndReconnectsAfterAFailure) {
  testing::TempDir dir;
  const std::string path = dir.File("agg.sock");
  auto made = NewClient("auto", path);
  ASSERT_TRUE(made.ok());
  Client& c = **made;

  // No listener exists yet, so the lazy connect fails inside Write and no byte counts as written.
  WriteResult w = c.Write(AsBytes("early"));
  EXPECT_EQ(w.err.message(), "UnixClient.Write: cannot connect");
  EXPECT_EQ(w.n, 0u);

  testing::UnixListener listener(path);
  w = c.Write(AsBytes("one"));
  ASSERT_TRUE(w.err.ok()) << w.err.message();
  EXPECT_EQ(w.n, 3u);
  int conn = listener.Accept();
  EXPECT_EQ(testing::ReadExactly(conn, 3), "one");

  // The peer goes away: the write fails and the connection is dropped...
  ::close(conn);
  w = c.Write(AsBytes("lost"));
  EXPECT_FALSE(w.err.ok());
  // ...and the next write connects again.
  w = c.Write(AsBytes("two"));
  ASSERT_TRUE(w.err.ok()) << w.err.message();
  // A fresh Accept is needed because this write went over a new connection.
  EXPECT_EQ(testing::ReadExactly(listener.Accept(), 3), "two");

  // Reset forgets the connection: the next write is on a new one.
  c.Reset();
  ASSERT_TRUE(c.Write(AsBytes("three")).err.ok());
  EXPECT_EQ(testing::ReadExactly(listener.Accept(), 5), "three");

  EXPECT_TRUE(c.Close().ok());
  // A closed client reports "<nil>" as its address, and a second Close still succeeds.
  EXPECT_EQ(c.Addr(), "<nil>");
  EXPECT_EQ(c.Write(AsBytes("x")).err.message(), "UnixClient.Write: closed");
  EXPECT_TRUE(c.Close().ok());
}

// An aggregator that listens but never accepts, its backlog full: the write
// gives up with an error after the connect time-out instead of waiting for
// ever while holding the client.
TEST(UnixClient, NeverAcceptingAggregatorCostsAConnectTimeOut) {
  testing::TempDir dir;
  const std::string path = dir.File("full.sock");
  testing::UnixListener listener(path, /*backlog=*/0);
  std::vector<int> queued;  // connections that fill the backlog, never accepted
  // Nonblocking connects fill the listener's queue until one is refused with EAGAIN; the 1000
  // bound stops the loop if the queue never fills.
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
    ASSERT_LT(queued.size(), 1000u);
  }
  auto made = NewClient("unix", path);
  ASSERT_TRUE(made.ok());
  // The connect cannot complete on a full queue, so Write returns "cannot connect" with nothing
  // written.
  WriteResult w = (*made)->Write(AsBytes("sample"));
  EXPECT_EQ(w.err.message(), "UnixClient.Write: cannot connect");
  EXPECT_EQ(w.n, 0u);
  for (int fd : queued) ::close(fd);
}

TEST(DummyClient, CapturesEachWriteEndedByANewline) {
  auto c = NewClient("auto", kDummyAddress);
  ASSERT_TRUE(c.ok());
  (*c)->Write(AsBytes("frame"));
  (*c)->Write(AsBytes("line\n"));
  // "frame" gains a newline, while "line\n" already ends with one and is kept as is.
  EXPECT_EQ(DummyCaptured(), "frame\nline\n");
  // Making another capturing client, even with network "udp", empties the captured text.
  ASSERT_TRUE(NewClient("udp", kDummyAddress).ok());
  EXPECT_EQ(DummyCaptured(), "");
}

}  // namespace
}  // namespace tw::aggregator
