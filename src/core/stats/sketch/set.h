// Set sketch: tells whether a 64-bit key is new, known as far as the sketch can tell, or
// undecided, in seven fixed rows of 32-bit fingerprints, without storing the keys.
//
// No lock: the owner serialises access. A copy owns its own cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/stats/sketch/lastseen.h"
#include "kit/error.h"

namespace qz::set {

// Answers of Update.
inline constexpr int kNew = 0;        // some cell was empty
inline constexpr int kUndecided = 1;  // every cell held another fingerprint
inline constexpr int kKnown = 2;      // no cell empty, some cell held the fingerprint

// The key's fingerprint, never 0 (0 marks an empty cell).
uint32_t KeyTo32(uint64_t key);

using lastseen::ZeroedCells;

class Sketch {
 public:
  // Rows for about n keys. Make refuses a size outside 0..1048588 with an error naming it.
  static kit::Result<Sketch> Make(int64_t n);

  // kNew, kUndecided or kKnown (above), then writes the fingerprint into every cell.
  int Update(uint64_t key);
  // What Update would answer now, without writing anything.
  int Check(uint64_t key) const;
  // Zeroes every cell and both counters.
  void Reset();
  std::string String() const;

  const std::vector<uint32_t>& moduli() const { return moduli_; }
  // About 70 % of the first row.
  uint32_t capacity() const { return capacity_; }
  // Updates that found the key new (lower) and new or undecided (upper).
  uint32_t used_lower() const { return used_lower_; }
  uint32_t used_upper() const { return used_upper_; }

 private:
  Sketch() = default;
  std::vector<uint32_t> moduli_;
  std::vector<lastseen::FastMod> mods_;
  std::vector<uint32_t> offsets_;
  ZeroedCells cells_;
  uint32_t capacity_ = 0;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
};

// For sizes fixed in code: panics with "NewSketch unsupported size" when out of range.
Sketch NewSketch(int64_t n);

}  // namespace qz::set
