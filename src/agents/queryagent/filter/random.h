// The uniform draws of the sampling filters. Production code uses the
// process-wide generator, seeded once from the cryptographic random source;
// tests pass a scripted source.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace tw::filter {

class Random {
 public:
  virtual ~Random() = default;
  // A draw from [0, 1).
  virtual double Float64() = 0;
};

// A seeded generator, safe to draw from on several threads.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(uint64_t seed) : gen_(seed) {}
  double Float64() override;

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

// The process-wide generator, seeded from OpenSSL's random source on first
// use (from the time if that source fails).
Random& ProcessRandom();

}  // namespace tw::filter
