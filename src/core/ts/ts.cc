/*
 * Converts between clock time and 32-bit whole-second timestamps, and picks a stable offset within
 * a window from a hash of the seeded second.
 */
#include "core/ts/ts.h"

#include <chrono>

#include "core/errors/errors.h"
#include "core/ident/ident.h"

namespace tw::ts {

Ts FromTime(sync::TimePoint t) {
  // floor rounds down before the epoch too, and the cast keeps the low 32 bits.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<Ts>(secs);
}

Ts Now(sync::Clock& clock) { return FromTime(clock.Now()); }

sync::TimePoint Time(Ts t) { return sync::TimePoint(std::chrono::seconds(t)); }

Ts RandomlyWithinNext(Ts t, uint32_t n, std::optional<uint32_t> seed) {
  if (n == 0) throw Failure("RandomlyWithinNext: empty window");
  const uint32_t v = seed ? t + *seed : t;
  const unsigned char be[4] = {static_cast<unsigned char>(v >> 24),
                               static_cast<unsigned char>(v >> 16),
                               static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  // The identifier is the digest's first 8 bytes big-endian; its upper half
  // is the first 4.
  const auto h = static_cast<uint32_t>(ident::IDFromBytes(be, sizeof be) >> 32);
  // The sum wraps modulo 2^32, so a window starting near 0xffffffff ends past zero.
  return t + h % n;
}

}  // namespace tw::ts
