// Connections to the local aggregator: a UDP client (one datagram per
// Write), a unix stream client that connects lazily and reconnects after a
// failure, and a capturing client for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/errors/errors.h"

namespace tw::aggregator {

// What one Write did: bytes written and, when it failed, why. A short write
// may come with an ok status (the caller decides what it means).
struct WriteResult {
  std::size_t n = 0;
  Status err;
};

class Client {
 public:
  virtual ~Client() = default;
  // The peer address, for log lines.
  virtual std::string Addr() const = 0;
  // Releases the connection.
  virtual Status Close() = 0;
  // True when each Write is one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Forgets the current connection so that the next Write reconnects.
  virtual void Reset() = 0;
  virtual WriteResult Write(std::span<const uint8_t> bytes) = 0;
};

// The address that selects the capturing client, whatever the network.
inline constexpr const char* kDummyAddress = "STA_test_dummy";

// Makes a client:
//   address "STA_test_dummy": the capturing client (its buffer is emptied);
//   network "auto": "unix" when the address begins with '/', else "udp";
//   "udp", "udp4", "udp6": resolves host:port and opens an unbound local
//     endpoint; resolution and socket errors are returned;
//   "unix": the stream client for that path (nothing is opened yet).
// Any other network is a programming error: throws tw::Failure
// "unsupported network type: <network>".
Result<std::unique_ptr<Client>> NewClient(const std::string& network, const std::string& address);

// The bytes written to capturing clients since the last one was made, each
// write followed by a newline unless it ended with one. For tests.
std::string DummyCaptured();

}  // namespace tw::aggregator
