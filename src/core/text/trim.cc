#include "core/text/trim.h"

#include <cstdint>

namespace tw::text {
namespace {

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The length of the white-space character that starts at `p` (at most `n`
// bytes), or 0 when none does.
std::size_t SpaceAt(const unsigned char* p, std::size_t n) {
  if (p[0] < 0x80) return IsSpaceRune(p[0]) ? 1 : 0;
  // Every multi-byte white-space character is two or three bytes long.
  if (p[0] >= 0xC2 && p[0] < 0xE0 && n >= 2 && (p[1] & 0xC0) == 0x80) {
    return IsSpaceRune((uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F)) ? 2 : 0;
  }
  if (p[0] >= 0xE0 && p[0] < 0xF0 && n >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
    const uint32_t r = (uint32_t(p[0] & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return r >= 0x800 && IsSpaceRune(r) ? 3 : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view in) {
  auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t b = 0, e = in.size();
  while (b < e) {
    const std::size_t k = SpaceAt(p + b, e - b);
    if (k == 0) break;
    b += k;
  }
  while (e > b) {
    // A white-space character ending at e is 1, 2 or 3 bytes long.
    std::size_t k = 0;
    for (std::size_t len = 1; len <= 3 && len <= e - b; ++len) {
      if (SpaceAt(p + e - len, len) == len) {
        k = len;
        break;
      }
    }
    if (k == 0) break;
    e -= k;
  }
  return in.substr(b, e - b);
}

}  // namespace tw::text
