/*
 * Implements the seven-row sketches. A sieve over odd numbers, built once on first use, supplies
 * the prime row lengths. RowLengths turns a capacity into the seven smallest primes at or above
 * ceil(10n/7). Each sketch class then reads and writes one cell per row through Rows::At, with 0
 * reserved as the empty value.
 */
#include "core/stats/sketch/sketch.h"

#include <lzma.h>

#include <cmath>
#include <limits>

namespace tw::sketch {
namespace {

// One bit per odd number below kPrimeTableLimit: set when it is prime.
class PrimeTable {
 public:
  // Slot i stands for the odd number 2i+1, so the table needs kPrimeTableLimit/2 slots rounded up
  // to 64-bit words. Every slot starts set, and the sieve clears the composites.
  PrimeTable() : bits_((kPrimeTableLimit / 2 + 63) / 64, ~uint64_t{0}) {
    Clear(0);  // 1 is not prime
    // The square is taken in 64 bits. Marking starts at i*i because smaller multiples already have
    // a smaller factor, and the step of 2i skips even multiples; for i = 3 this clears 9, 15, 21
    // and so on.
    for (uint32_t i = 3; uint64_t{i} * i < kPrimeTableLimit; i += 2) {
      if (!IsOddPrime(i)) continue;
      for (uint32_t j = i * i; j < kPrimeTableLimit; j += 2 * i) Clear(j / 2);
    }
  }
  // Meant for odd n only: an even n shares its slot with n+1, so 4 reads the bit of 5.
  bool IsOddPrime(uint32_t n) const { return (bits_[n / 2 / 64] >> (n / 2 % 64)) & 1; }

 private:
  void Clear(uint32_t idx) { bits_[idx / 64] &= ~(uint64_t{1} << (idx % 64)); }
  std::vector<uint64_t> bits_;
};

// A function-local static, built on the first call and shared after that; C++ makes this first
// construction thread-safe.
const PrimeTable& Primes() {
  static const PrimeTable kTable;
  return kTable;
}

// ceil(p0 * 7 / 10) in integer arithmetic; p0 = 149 gives (1043 + 9) / 10 = 105.
uint32_t CapacityOf(uint32_t p0) { return static_cast<uint32_t>((uint64_t{p0} * 7 + 9) / 10); }

void AppendCell(std::string& out, uint32_t v) { out += std::to_string(v); }
void AppendCell(std::string& out, uint64_t v) { out += std::to_string(v); }

}  // namespace

std::vector<uint32_t> GetPrimesFrom(uint32_t start, std::size_t count) {
  std::vector<uint32_t> out;
  if (count == 0) return out;
  out.reserve(count);
  // The table holds only odd numbers, so 2 is added here whenever the start allows it.
  if (start <= 2) {
    out.push_back(2);
    start = 3;
  }
  const PrimeTable& t = Primes();
  // start | 1 moves an even start up to the next odd number (10 becomes 11). The loop stops at the
  // table's end, which can leave fewer than count primes.
  for (uint32_t n = start | 1; out.size() < count && n < kPrimeTableLimit; n += 2) {
    if (t.IsOddPrime(n)) out.push_back(n);
  }
  return out;
}

Result<std::array<uint32_t, kRows>> RowLengths(uint64_t n) {
  // Checked before n * 10, which wraps for huge n into a small, valid size.
  if (n >= kPrimeTableLimit) return Status::Error(kUnsupportedSize);
  // For n = 100, 1000 / 7 = 142.86, which rounds up to 143; the first prime from there is 149.
  const double s = std::ceil(static_cast<double>(n * 10) / 7);
  if (!(s < static_cast<double>(kPrimeTableLimit))) return Status::Error(kUnsupportedSize);
  std::vector<uint32_t> p = GetPrimesFrom(static_cast<uint32_t>(s), kRows);
  // Near the end of the table fewer than seven primes may remain, and that size is rejected too.
  if (p.size() < kRows) return Status::Error(kUnsupportedSize);
  std::array<uint32_t, kRows> out{};
  std::copy(p.begin(), p.end(), out.begin());
  return out;
}

uint32_t CheckValue(uint64_t key) {
  if (uint32_t lo = static_cast<uint32_t>(key)) return lo;
  if (uint32_t hi = static_cast<uint32_t>(key >> 32)) return hi;
  return 0x89A50209;
}

template <typename Cell>
std::string Rows<Cell>::String() const {
  std::string out;
  for (std::size_t r = 0; r < kRows; ++r) {
    out += "Modulus " + std::to_string(mod_[r]) + ": [";
    for (std::size_t i = 0; i < mod_[r]; ++i) {
      if (i) out += ' ';
      AppendCell(out, cells_[off_[r] + i]);
    }
    out += "]\n";
  }
  return out;
}
// String is defined in this file, so only these two cell types are instantiated for it.
template class Rows<uint32_t>;
template class Rows<uint64_t>;

// --- Set ---

Set::Set(const std::array<uint32_t, kRows>& lengths)
    : rows_(lengths), capacity_(CapacityOf(lengths[0])) {}

Result<Set> Set::New(uint64_t n) {
  auto lengths = RowLengths(n);
  if (!lengths) return lengths.status();
  return Set(*lengths);
}

// The answer starts as perhaps-seen. Any empty cell makes it never-seen for good, even after an
// earlier match, while a matching check value raises it to definitely-seen. Every cell is
// overwritten whatever the answer. Never-seen counts in both counters, perhaps-seen only in the
// upper one, and definitely-seen in neither.
SeenCertainty Set::Update(uint64_t key) {
  const uint32_t c = CheckValue(key);
  SeenCertainty seen = kPerhapsSeen;
  for (std::size_t r = 0; r < kRows; ++r) {
    uint32_t& cell = rows_.At(r, key);
    if (seen != kNeverSeen) {
      if (cell == 0) {
        seen = kNeverSeen;
      } else if (cell == c) {
        seen = kDefinitelySeen;
      }
    }
    cell = c;
  }
  if (seen == kNeverSeen) {
    ++used_lower_;
    ++used_upper_;
  } else if (seen == kPerhapsSeen) {
    ++used_upper_;
  }
  return seen;
}

// Follows the same rule as Update without writing. The scan stops at the first empty cell or the
// first match, and after a match the remaining rows are still checked for an empty cell.
SeenCertainty Set::Lookup(uint64_t key) const {
  const uint32_t c = CheckValue(key);
  std::size_t r = 0;
  for (; r < kRows; ++r) {
    const uint32_t cell = rows_.At(r, key);
    if (cell == 0) return kNeverSeen;
    if (cell == c) break;
  }
  if (r == kRows) return kPerhapsSeen;
  for (++r; r < kRows; ++r) {
    if (rows_.At(r, key) == 0) return kNeverSeen;
  }
  return kDefinitelySeen;
}

void Set::Reset() {
  rows_.Clear();
  used_lower_ = used_upper_ = 0;
}

// --- SetByte ---

Result<SetByte> SetByte::New(uint64_t n) {
  auto s = Set::New(n);
  if (!s) return s.status();
  return SetByte(std::move(*s));
}

uint64_t SetByte::Crc64(std::string_view bytes) {
  // The initial value 0 makes liblzma compute the CRC of the buffer alone.
  return lzma_crc64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
}

// --- LastSeen32 ---

Result<LastSeen32> LastSeen32::New(uint64_t n) {
  auto lengths = RowLengths(n);
  if (!lengths) return lengths.status();
  // The rows sit behind a shared_ptr, which lets copies of the sketch share them.
  return LastSeen32(std::make_shared<Rows<uint32_t>>(*lengths));
}

bool LastSeen32::Update(uint64_t key, uint32_t v) {
  bool all = true;
  for (std::size_t r = 0; r < kRows; ++r) {
    uint32_t& cell = rows_->At(r, key);
    all = all && cell != 0;
    cell = v;
  }
  return all;
}

uint32_t LastSeen32::Lookup(uint64_t key) const {
  uint32_t min = std::numeric_limits<uint32_t>::max();
  for (std::size_t r = 0; r < kRows; ++r) {
    const uint32_t cell = rows_->At(r, key);
    if (cell == 0) return 0;
    min = std::min(min, cell);
  }
  return min;
}

// --- LastSeen32P ---

LastSeen32P::LastSeen32P(const std::array<uint32_t, kRows>& lengths)
    : rows_(lengths), capacity_(CapacityOf(lengths[0])) {}

Result<LastSeen32P> LastSeen32P::New(uint64_t n) {
  auto lengths = RowLengths(n);
  if (!lengths) return lengths.status();
  return LastSeen32P(*lengths);
}

// The first value becomes 1 if it is 0, because 0 means empty. Later values are raised to the
// largest seen so far: after 50, a 10 is stored as 50. A stored time is therefore always at least
// 1, so a cell is never 0 even for a key whose low half is 0.
uint32_t LastSeen32P::Normalise(uint32_t v) {
  if (first_value_ == 0) {
    const uint32_t t = v == 0 ? 1 : v;
    first_value_ = last_value_ = t;
    return t;
  }
  last_value_ = std::max(v, last_value_);
  return last_value_;
}

void LastSeen32P::Count(SeenCertainty c) {
  if (c == kNeverSeen) {
    ++used_lower_;
    ++used_upper_;
  } else if (c == kPerhapsSeen) {
    ++used_upper_;
  }
}

SeenCertainty LastSeen32P::Update(uint64_t key, uint32_t v) {
  const uint64_t check = key & 0xFFFFFFFFu;
  const uint64_t value = (uint64_t{Normalise(v)} << 32) | check;
  SeenCertainty seen = kPerhapsSeen;
  for (std::size_t r = 0; r < kRows; ++r) {
    uint64_t& cell = rows_.At(r, key);
    if (seen != kNeverSeen) {
      if (cell == 0) {
        seen = kNeverSeen;
      } else if ((cell & 0xFFFFFFFFu) == check) {
        seen = kDefinitelySeen;
      }
    }
    cell = value;
  }
  Count(seen);
  return seen;
}

// The minimum covers only the rows scanned before a match. A match returns that cell's own time,
// and no match returns the minimum over all seven rows.
std::pair<uint32_t, SeenCertainty> LastSeen32P::Lookup(uint64_t key) const {
  const uint64_t check = key & 0xFFFFFFFFu;
  uint32_t time = std::numeric_limits<uint32_t>::max();
  std::size_t r = 0;
  uint64_t match = 0;
  for (; r < kRows; ++r) {
    const uint64_t cell = rows_.At(r, key);
    if (cell == 0) return {0, kNeverSeen};
    time = std::min(time, static_cast<uint32_t>(cell >> 32));
    if ((cell & 0xFFFFFFFFu) == check) {
      match = cell;
      break;
    }
  }
  if (r == kRows) return {time, kPerhapsSeen};
  for (++r; r < kRows; ++r) {
    if (rows_.At(r, key) == 0) return {0, kNeverSeen};
  }
  return {static_cast<uint32_t>(match >> 32), kDefinitelySeen};
}

// Every cell is read before it is overwritten, so the answer describes the state before this
// write. Once a match is found, later rows no longer change the time, but an empty cell still
// turns the answer into never-seen with time 0. Normalise runs first, so first and last values
// move even when the answer is never-seen.
std::pair<uint32_t, SeenCertainty> LastSeen32P::LookupAndUpdate(uint64_t key, uint32_t v) {
  const uint64_t check = key & 0xFFFFFFFFu;
  const uint64_t value = (uint64_t{Normalise(v)} << 32) | check;
  SeenCertainty seen = kPerhapsSeen;
  uint32_t time = std::numeric_limits<uint32_t>::max();
  for (std::size_t r = 0; r < kRows; ++r) {
    uint64_t& cell = rows_.At(r, key);
    if (seen != kNeverSeen) {
      if (cell == 0) {
        seen = kNeverSeen;
        time = 0;
      } else if (seen == kPerhapsSeen) {
        const uint32_t cell_time = static_cast<uint32_t>(cell >> 32);
        if ((cell & 0xFFFFFFFFu) == check) {
          seen = kDefinitelySeen;
          time = cell_time;
        } else {
          time = std::min(time, cell_time);
        }
      }
    }
    cell = value;
  }
  Count(seen);
  return {time, seen};
}

void LastSeen32P::Reset() {
  rows_.Clear();
  // Zeroing first_value_ makes the next Normalise treat its value as the first again.
  used_lower_ = used_upper_ = first_value_ = last_value_ = 0;
}

}  // namespace tw::sketch
