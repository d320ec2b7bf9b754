// Ts: the one timestamp carried by metrics, whole Unix seconds in 32 bits.
#pragma once

#include <cstdint>
#include <optional>

#include "core/sync/clock.h"

namespace tw::ts {

// Unsigned seconds since the Unix epoch (UTC). Arithmetic wraps at 2^32,
// as on any uint32_t.
using Ts = uint32_t;

// The current second of `clock`, truncated to 32 bits.
Ts Now(sync::Clock& clock = sync::Clock::Real());

// The whole second of `t`, truncated to 32 bits (a tick's second).
Ts FromTime(sync::TimePoint t);

// The instant `t` seconds after the Unix epoch.
sync::TimePoint Time(Ts t);

// A deterministic pseudo-random second in [t, t+n-1]: t plus the first four
// bytes (big-endian) of the MD5 digest of the big-endian bytes of t+seed,
// modulo n. Agents with different seeds spread over the window while each
// keeps a stable offset. n == 0 is a programming error (throws Failure).
Ts RandomlyWithinNext(Ts t, uint32_t n, std::optional<uint32_t> seed = std::nullopt);

}  // namespace tw::ts
