/*
 * Finds the TCP addresses a process listens on by joining two views under /proc/<pid>. The net/tcp
 * and net/tcp6 socket tables give each socket's local address, state and inode. The links in the
 * fd directory name the sockets the process holds. ParseSocketTable and ParseSocketLine turn a
 * table's text into rows, and ParseTableAddress turns a row's hex address into printable form.
 * ListeningAddresses gathers listening rows by inode, then walks the descriptors in ascending
 * order and emits an address for each socket with exactly one matching row.
 */
#include "agents/sys/ps/sockets.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "agents/sys/ps/procfs.h"
#include "core/text/text.h"
#include "log/log.h"
#include "xnet/addr.h"

namespace tw::ps {
namespace {

// Splits on runs of white space. Leading, trailing and repeated spaces give no empty fields, and a
// blank line gives none at all.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Used only in the parse warning, to show how a bad line was split, such as "[1: 0100007F:0CEB
// 00000000:0000 0A]".
std::string FieldsText(const std::vector<std::string_view>& fields) {
  return "[" + fmt::format("{}", fmt::join(fields, " ")) + "]";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `hex` (1 to 8 digits) as a number; nothing on any other character.
std::optional<std::uint32_t> ParseHex32(std::string_view hex) {
  // With at most 8 digits the 4-bit shifts never push a digit out of 32 bits; "0CEA" gives 3306.
  if (hex.empty() || hex.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : hex) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

bool IsDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The inode of a descriptor target "socket:[N]", or empty.
std::string_view SocketInode(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (target.rfind(kPrefix, 0) != 0) return {};
  std::string_view rest = target.substr(kPrefix.size());
  std::size_t close = rest.find(']');
  if (close == std::string_view::npos || !IsDecimal(rest.substr(0, close))) return {};
  return rest.substr(0, close);
}

// The numeric entries of a descriptor directory in ascending order, or an
// error when it cannot be read.
Result<std::vector<long>> DescriptorNumbers(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Status::Error(std::strerror(errno), ErrorKind::kIO);
  std::vector<long> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // This skips "." and ".." and every non-numeric name. Names over 9 digits are left out so that
    // stol stays within a 32-bit long.
    if (!IsDecimal(name) || name.size() > 9) continue;
    out.push_back(std::stol(std::string(name)));
  }
  ::closedir(d);
  // readdir returns entries in no set order; sorting gives the ascending descriptor order the
  // output follows.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<SocketRow> ParseSocketLine(std::string_view line) {
  std::vector<std::string_view> fields = Fields(line);
  // Fields 1, 3 and 9 are the local address, state and inode, so "0: 0100007F:0CEA 00000000:0000
  // 0A ..." gives local "0100007F:0CEA" and state "0A". Fields past the tenth are ignored.
  if (fields.size() >= 10) {
    return SocketRow{std::string(fields[1]), std::string(fields[3]), std::string(fields[9])};
  }
  // all_of is true when there are no fields, so a blank line is also kNotFound.
  if (std::all_of(fields.begin(), fields.end(), [](std::string_view f) { return f == "0"; })) {
    return Status::Error("no fields", ErrorKind::kNotFound);
  }
  return Status::Error(fmt::format("expected at least 10 fields, got {}", fields.size()),
                       ErrorKind::kInvalid);
}

std::vector<SocketRow> ParseSocketTable(std::string_view text, std::string_view path) {
  std::vector<SocketRow> rows;
  std::string_view header;
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (++number == 1) {
      header = line;
      continue;
    }
    Result<SocketRow> row = ParseSocketLine(line);
    if (row.ok()) {
      rows.push_back(std::move(*row));
    } else if (row.status().is(ErrorKind::kInvalid)) {
      log::Warnf("Error parsing {} line {} [{}]->{} with header [{}]: {}", path, number,
                 text::Quote(line), FieldsText(Fields(line)), text::Quote(header),
                 row.status().message());
    }
  }
  return rows;
}

Result<std::string> ParseTableAddress(std::string_view hex) {
  auto invalid = [&] {
    return Status::Error("invalid address " + text::Quote(hex), ErrorKind::kInvalid);
  };
  std::size_t colon = hex.find(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view addr = hex.substr(0, colon), port_hex = hex.substr(colon + 1);
  // The address has 8 hex digits for IPv4 or 32 for IPv6. The port has 1 to 4 hex digits, so it
  // stays within 65535.
  if (addr.size() != 8 && addr.size() != 32) return invalid();
  std::optional<std::uint32_t> port = ParseHex32(port_hex);
  if (!port || port_hex.size() > 4) return invalid();

  unsigned char bytes[16];
  const std::size_t words = addr.size() / 8;
  for (std::size_t w = 0; w < words; ++w) {
    std::optional<std::uint32_t> word = ParseHex32(addr.substr(w * 8, 8));
    if (!word) return invalid();
    // The kernel prints each word as the machine holds it in memory.
    std::memcpy(bytes + 4 * w, &*word, 4);
  }
  std::string ip;
  if (words == 1) {
    // On a little-endian machine, "0100007F" parses to 0x0100007F, which is stored as bytes 7F 00
    // 00 01 and printed as 127.0.0.1.
    ip = fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  } else {
    ip = "[";
    // IPv6 is written as eight 16-bit hex groups with no shortening. xnet::GetBindStr gives the
    // form that is returned, and an empty answer from it counts as an invalid address.
    for (int g = 0; g < 8; ++g) {
      if (g > 0) ip += ':';
      ip += fmt::format("{:x}", bytes[2 * g] << 8 | bytes[2 * g + 1]);
    }
    ip += "]";
  }
  std::string bind = xnet::GetBindStr(ip + ":" + std::to_string(*port));
  if (bind.empty()) return invalid();
  return bind;
}

std::vector<std::string> ListeningAddresses(const std::string& root, pid_t pid) {
  const std::string base = root + "/" + std::to_string(pid);
  // Listening rows of both tables, by inode.
  std::unordered_multimap<std::string, std::string> listening;
  // Rows from both tables go into one map. A table that cannot be read is logged at DEBUG and
  // treated as empty.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    const std::string path = base + table;
    Result<std::string> text = ReadWholeFile(path);
    if (!text.ok()) {
      log::Debug("Warning: unable to open ", path, ": ", text.status().message());
      continue;
    }
    for (SocketRow& row : ParseSocketTable(*text, path)) {
      if (row.state == kListening) listening.emplace(std::move(row.inode), std::move(row.local));
    }
  }

  std::vector<std::string> out;
  const std::string fd_dir = base + "/fd";
  Result<std::vector<long>> fds = DescriptorNumbers(fd_dir);
  if (!fds.ok()) {
    log::Warn("Error opening ", fd_dir, ": ", fds.status().message());
    return out;
  }
  // This is checked after the descriptor directory, so an unreadable directory is still warned
  // about even when nothing listens.
  if (listening.empty()) return out;
  for (long fd : *fds) {
    std::optional<std::string> target = ReadLink(fd_dir + "/" + std::to_string(fd));
    if (!target) continue;  // closed since the directory was read
    std::string inode(SocketInode(*target));
    if (inode.empty()) continue;
    auto [first, last] = listening.equal_range(inode);
    const auto matches = std::distance(first, last);
    if (matches == 0) continue;
    log::Debugf("GLS pid {} has {} sockets matching inode {}", pid, matches, inode);
    // Two rows with one inode cannot tell which address belongs to the socket, so only a single
    // match is used. A socket held under two descriptors is listed once for each.
    if (matches != 1) continue;
    Result<std::string> addr = ParseTableAddress(first->second);
    if (!addr.ok()) {
      log::Debugf("GLS error parsing TCP address: {}", addr.status().message());
      continue;
    }
    log::Debugf("GLS pid {} socket binding for inode {}: '{}'", pid, inode, *addr);
    out.push_back(std::move(*addr));
  }
  return out;
}

}  // namespace tw::ps
