// Identifiers derived from text, and random identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw::ident {

// The first 8 bytes of the MD5 digest of `bytes`, read big-endian.
uint64_t IDFromBytes(const void* bytes, std::size_t len);
inline uint64_t IDFromBytes(std::string_view bytes) { return IDFromBytes(bytes.data(), bytes.size()); }
inline uint64_t IDFromString(std::string_view text) { return IDFromBytes(text); }

// `n` bytes from the operating system's cryptographic random source, as
// lower-case hexadecimal text of 2n characters.
std::string Rand(std::size_t n = 16);

}  // namespace tw::ident
