// Approximate membership sketches in fixed memory.
//
// Every variant keeps seven rows of cells, each row a different prime length
// just above 10/7 of the requested capacity, and writes every key into one
// cell of every row (key mod row length). A key counts as seen only when all
// seven of its cells agree, so a false positive needs collisions in seven
// independent rows. Cell value 0 means empty.
//
//   Set         membership of 64-bit keys (32-bit check values)
//   SetByte     membership of byte strings (their CRC-64/XZ)
//   LastSeen32  when a key was last written (32-bit times)
//   LastSeen32P last time with a check value (64-bit cells)
//
// Update and lookup touch exactly seven cells and never allocate; memory is
// fixed at construction. A sketch has no lock: each belongs to one task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.h"

namespace tw::sketch {

inline constexpr std::size_t kRows = 7;
// Every prime of the fixed table lies below this bound.
inline constexpr uint32_t kPrimeTableLimit = 1'498'112;
inline constexpr char kUnsupportedSize[] = "NewSketch unsupported size";
// The largest capacity the prime table supports: seven primes remain at or
// above ceil(10 n / 7). Options that size a sketch are clamped to it.
inline constexpr uint64_t kMaxCapacity = 1'048'588;

// The `count` smallest primes not below `start`, ascending; fewer when the
// table runs out.
std::vector<uint32_t> GetPrimesFrom(uint32_t start, std::size_t count);

// The seven row lengths for capacity `n`, or the unsupported-size error.
Result<std::array<uint32_t, kRows>> RowLengths(uint64_t n);

// The answer to a membership question.
enum SeenCertainty : uint8_t {
  kNeverSeen = 0,       // some cell of the key is empty
  kPerhapsSeen = 1,     // all cells occupied, none by this key
  kDefinitelySeen = 2,  // all occupied, at least one by this key
};

// The check value of a 64-bit key: its low half, else its high half, else a
// fixed constant, so that it is never the empty value 0.
uint32_t CheckValue(uint64_t key);

template <typename Cell>
class Rows {
 public:
  explicit Rows(const std::array<uint32_t, kRows>& lengths) {
    std::size_t total = 0;
    for (uint32_t l : lengths) total += l;
    cells_.assign(total, 0);
    std::size_t off = 0;
    for (std::size_t i = 0; i < kRows; ++i) {
      mod_[i] = lengths[i];
      off_[i] = off;
      off += lengths[i];
    }
  }
  Cell& At(std::size_t row, uint64_t key) { return cells_[off_[row] + key % mod_[row]]; }
  const Cell& At(std::size_t row, uint64_t key) const {
    return cells_[off_[row] + key % mod_[row]];
  }
  uint32_t Length(std::size_t row) const { return mod_[row]; }
  void Clear() { std::fill(cells_.begin(), cells_.end(), Cell{0}); }
  std::size_t Bytes() const { return cells_.size() * sizeof(Cell); }
  // "Modulus <len>: [c c c]" and a line feed per row.
  std::string String() const;

 private:
  std::vector<Cell> cells_;  // the rows one after another
  std::array<uint64_t, kRows> mod_{};
  std::array<std::size_t, kRows> off_{};
};

// Membership of 64-bit keys.
class Set {
 public:
  static Result<Set> New(uint64_t n);

  SeenCertainty Update(uint64_t key);
  SeenCertainty Lookup(uint64_t key) const;
  void Reset();
  std::string String() const { return rows_.String(); }

  uint32_t capacity() const { return capacity_; }
  uint32_t usedLower() const { return used_lower_; }  // keys surely new when written
  uint32_t usedUpper() const { return used_upper_; }  // keys new or perhaps new
  std::size_t Bytes() const { return rows_.Bytes(); }
  uint32_t RowLength(std::size_t row) const { return rows_.Length(row); }

 private:
  Set(const std::array<uint32_t, kRows>& lengths);
  Rows<uint32_t> rows_;
  uint32_t capacity_, used_lower_ = 0, used_upper_ = 0;
};

// Membership of byte strings, keyed by their CRC-64/XZ.
class SetByte {
 public:
  static Result<SetByte> New(uint64_t n);
  SeenCertainty Update(std::string_view bytes) { return set_.Update(Crc64(bytes)); }
  void Reset() { set_.Reset(); }
  std::string String() const { return set_.String(); }
  const Set& set() const { return set_; }

  static uint64_t Crc64(std::string_view bytes);

 private:
  explicit SetByte(Set s) : set_(std::move(s)) {}
  Set set_;
};

// When each key was last written. Copies share the same cells.
class LastSeen32 {
 public:
  static Result<LastSeen32> New(uint64_t n);

  // Writes `v` into the key's cells; true when all seven were occupied.
  bool Update(uint64_t key, uint32_t v);
  // The smallest of the key's cells (collisions only make a cell newer), or
  // 0 when one is empty.
  uint32_t Lookup(uint64_t key) const;
  void Reset() { rows_->Clear(); }
  std::string String() const { return rows_->String(); }
  std::size_t Bytes() const { return rows_->Bytes(); }

 private:
  explicit LastSeen32(std::shared_ptr<Rows<uint32_t>> rows) : rows_(std::move(rows)) {}
  std::shared_ptr<Rows<uint32_t>> rows_;
};

// Last time seen with a check value: cells hold (time << 32) | low key half.
class LastSeen32P {
 public:
  static Result<LastSeen32P> New(uint64_t n);

  SeenCertainty Update(uint64_t key, uint32_t v);
  std::pair<uint32_t, SeenCertainty> Lookup(uint64_t key) const;
  std::pair<uint32_t, SeenCertainty> LookupAndUpdate(uint64_t key, uint32_t v);
  void Reset();
  std::string String() const { return rows_.String(); }

  uint32_t capacity() const { return capacity_; }
  uint32_t usedLower() const { return used_lower_; }
  uint32_t usedUpper() const { return used_upper_; }
  uint32_t firstValue() const { return first_value_; }
  uint32_t lastValue() const { return last_value_; }
  std::size_t Bytes() const { return rows_.Bytes(); }

 private:
  LastSeen32P(const std::array<uint32_t, kRows>& lengths);
  // Cells never receive a time earlier than the latest one written.
  uint32_t Normalise(uint32_t v);
  void Count(SeenCertainty c);

  Rows<uint64_t> rows_;
  uint32_t capacity_, used_lower_ = 0, used_upper_ = 0, first_value_ = 0, last_value_ = 0;
};

}  // namespace tw::sketch
