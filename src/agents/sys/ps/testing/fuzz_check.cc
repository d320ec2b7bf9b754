/*
 * Checks, for any input bytes, that the socket-table parser agrees with an independent re-reading
 * of the same table. CheckSocketTable splits the input into lines itself, skips the header, and
 * keeps each line of at least ten whitespace-separated words. It then compares each parsed row's
 * local address, state and inode with that line's words 1, 3 and 9. Every local address, and the
 * header's first word, then goes through CheckAddress, which decodes the hex form here and demands
 * that the parser accepts exactly the same strings and renders them canonically with the same
 * bytes and port.
 */
#include "agents/sys/ps/testing/fuzz_check.h"

#include <arpa/inet.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "agents/sys/ps/sockets.h"
#include "log/log.h"
#include "xnet/addr.h"

namespace tw::ps::fuzzing {
namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of the six ASCII whitespace characters, so leading, trailing and repeated
// whitespace gives no empty words.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (Space(line[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && !Space(line[j])) ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The address bytes and port a well-formed local address stands for,
// decoded here without the parser: each 8-digit word is a little-endian
// 32-bit value.
struct Decoded {
  std::array<unsigned char, 16> bytes{};
  std::size_t len = 0;
  unsigned long port = 0;
};
std::optional<Decoded> Decode(std::string_view hex) {
  std::size_t colon = hex.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = hex.substr(0, colon), port = hex.substr(colon + 1);
  if ((addr.size() != 8 && addr.size() != 32) || !AllHex(addr)) return std::nullopt;
  if (port.empty() || port.size() > 4 || !AllHex(port)) return std::nullopt;
  Decoded d;
  d.len = addr.size() / 2;
  for (std::size_t w = 0; w < addr.size() / 8; ++w) {
    const unsigned long v = std::strtoul(std::string(addr.substr(w * 8, 8)).c_str(), nullptr, 16);
    for (int b = 0; b < 4; ++b) d.bytes[w * 4 + b] = static_cast<unsigned char>(v >> (8 * b));
  }
  d.port = std::strtoul(std::string(port).c_str(), nullptr, 16);
  return d;
}

std::string CheckAddress(std::string_view hex) {
  const Result<std::string> got = ParseTableAddress(hex);
  const std::optional<Decoded> want = Decode(hex);
  // Acceptance must match both ways; the message says which side accepted.
  if (got.ok() != want.has_value()) {
    return "address " + std::string(hex) + (got.ok() ? " accepted as " + *got : " refused");
  }
  if (!got.ok()) return {};
  // Canonical here means GetBindStr leaves the parser's text unchanged.
  if (xnet::GetBindStr(*got) != *got) return "not canonical: " + *got;
  // The last colon is used because an IPv6 host contains colons of its own.
  const std::size_t colon = got->rfind(':');
  if (std::to_string(want->port) != got->substr(colon + 1)) return "wrong port in " + *got;
  std::string host = got->substr(0, colon);
  std::array<unsigned char, 16> bytes{};
  std::size_t len = 0;
  // A bracketed host is IPv6, and the brackets are stripped before inet_pton.
  if (host.front() == '[') {
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), bytes.data()) != 1) {
      return "not an IPv6 address: " + *got;
    }
    len = 16;
  } else {
    if (::inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return "not an IPv4 address: " + *got;
    len = 4;
  }
  std::array<unsigned char, 16> expect = want->bytes;
  std::size_t expect_len = want->len;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A 16-byte address of the form ::ffff:a.b.c.d is expected as its 4-byte IPv4 tail, so ten zero
  // bytes, ff ff, 7f 00 00 01 must render as 127.0.0.1.
  if (expect_len == 16 && std::equal(kMapped, kMapped + 12, expect.begin())) {
    std::copy(expect.begin() + 12, expect.end(), expect.begin());
    expect_len = 4;
  }
  if (len != expect_len || !std::equal(bytes.begin(), bytes.begin() + len, expect.begin())) {
    return "wrong address " + *got + " for " + std::string(hex);
  }
  return {};
}

}  // namespace

std::string CheckSocketTable(std::string_view input) {
  // Decode reads each word as little-endian, which matches the tables only on a little-endian
  // machine.
  static_assert(std::endian::native == std::endian::little,
                "the check decodes the tables of a little-endian machine");
  // Bad lines are the common case here; their warnings would only slow the
  // run down.
  static const bool kQuiet = [] {
    // The function-local static runs this once, on the first call.
    log::SetLevel(log::ERROR);
    return true;
  }();
  (void)kQuiet;

  const std::vector<SocketRow> rows = ParseSocketTable(input, "fuzz");
  std::vector<std::vector<std::string_view>> want;
  std::string_view rest = input;
  bool header = true;
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // Without a final newline the last line is still taken, and a trailing newline adds no empty
    // line.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> words = Words(line);
    // Shorter lines, blank ones included, are expected to yield no row.
    if (words.size() >= 10) want.push_back(std::move(words));
  }
  if (rows.size() != want.size()) {
    return "rows: " + std::to_string(rows.size()) + ", want " + std::to_string(want.size());
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].local != want[i][1] || rows[i].state != want[i][3] ||
        rows[i].inode != want[i][9]) {
      return "row " + std::to_string(i) + " has the wrong fields";
    }
    if (std::string failure = CheckAddress(rows[i].local); !failure.empty()) return failure;
  }
  // An empty first line gives an empty view, which Decode refuses, so the parser must refuse it
  // too.
  const std::vector<std::string_view> words = Words(input.substr(0, input.find('\n')));
  return CheckAddress(words.empty() ? std::string_view() : words.front());
}

}  // namespace tw::ps::fuzzing
