/*
 * Draws uniform doubles in [0, 1) from a mutex-guarded 64-bit Mersenne Twister, with one lazily
 * built process-wide instance.
 */
#include "agents/queryagent/filter/random.h"

#include <openssl/rand.h>

#include <chrono>

namespace tw::filter {

double SeededRandom::Float64() {
  std::lock_guard<std::mutex> lk(mu_);
  // 53 random bits: every value is exact and below 1.
  return static_cast<double>(gen_() >> 11) * 0x1.0p-53;
}

Random& ProcessRandom() {
  // Built once under static initialisation and held by a raw pointer, so it is never deleted.
  static SeededRandom* r = [] {
    uint64_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
      seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
    return new SeededRandom(seed);
  }();
  return *r;
}

}  // namespace tw::filter
