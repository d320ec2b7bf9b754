#include "core/ident/ident.h"

#include <openssl/md5.h>
#include <openssl/rand.h>

#include <vector>

#include "core/errors/errors.h"

namespace tw::ident {

uint64_t IDFromBytes(const void* bytes, std::size_t len) {
  unsigned char md[MD5_DIGEST_LENGTH];
  // The one-shot MD5 is deprecated in OpenSSL 3 in favour of EVP, whose
  // context set-up costs more than hashing a typical digest text.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5(static_cast<const unsigned char*>(bytes), len, md);
#pragma GCC diagnostic pop
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | md[i];
  return id;
}

std::string Rand(std::size_t n) {
  std::vector<unsigned char> buf(n);
  if (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    throw Failure("crypto random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace tw::ident
