// Listening TCP sockets of a process, from the socket tables of its network
// namespace (/proc/PID/net/tcp and tcp6) joined with its open descriptors
// (/proc/PID/fd): a table lists every socket of the namespace, the
// descriptors tell which of them belong to the process.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace tw::ps {

// One row of a socket table: the fields the agent reads, as written.
struct SocketRow {
  std::string local;  // field 1: hex address ":" hex port
  std::string state;  // field 3: "0A" is listening
  std::string inode;  // field 9
};

// The state of a listening socket.
inline constexpr std::string_view kListening = "0A";

// One line of a table after its header: a row when it has at least 10
// white-space separated fields; kNotFound for a line of nothing but "0"
// fields (an empty line included), which is skipped silently; kInvalid
// otherwise.
Result<SocketRow> ParseSocketLine(std::string_view line);

// The rows of a whole table (`text`, header first). Bad lines are logged at
// WARN, naming `path` and the line number, and skipped.
std::vector<SocketRow> ParseSocketTable(std::string_view text, std::string_view path);

// The canonical "a.b.c.d:port" or "[v6]:port" of a table's local address
// ("0100007F:0CEA" is 127.0.0.1:3306). The address is 4 or 16 bytes in
// hex, written as 32-bit words in the machine's byte order; IPv4-mapped
// IPv6 addresses come out in IPv4 form.
Result<std::string> ParseTableAddress(std::string_view hex);

// The local addresses of the listening sockets `pid` holds open, in
// descriptor order. A missing table counts as empty (logged at DEBUG); a
// descriptor directory that cannot be read gives nothing (logged at WARN).
std::vector<std::string> ListeningAddresses(const std::string& root, pid_t pid);

}  // namespace tw::ps
