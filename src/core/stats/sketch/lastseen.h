// The row layout shared by the sketches: the primes below 1,498,112 and the choice of seven
// row lengths for a requested size.
//
// Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/error.h"

namespace qz::lastseen {

// Every prime below this bound is in the table.
inline constexpr uint64_t kPrimeLimit = 1498112;
// Rows per sketch.
inline constexpr int kRows = 7;
// The largest size a sketch accepts: above it fewer than seven primes are left in the table.
inline constexpr int64_t kMaxSketchSize = 1048588;

// k mod d for a fixed d, without a division: Lemire's method with a 128-bit reciprocal,
// exact for every 64-bit k and every d from 2 to 2^32 - 1. A division costs several times
// the few multiplications, and a sketch takes seven per call.
class FastMod {
 public:
  FastMod() = default;
  explicit FastMod(uint32_t d) : m_(~static_cast<unsigned __int128>(0) / d + 1), d_(d) {}
  uint64_t operator()(uint64_t k) const {
    unsigned __int128 low = m_ * k;  // the fraction part, modulo 2^128
    auto lo = static_cast<uint64_t>(low);
    auto hi = static_cast<uint64_t>(low >> 64);
    unsigned __int128 bottom = (static_cast<unsigned __int128>(lo) * d_) >> 64;
    unsigned __int128 top = static_cast<unsigned __int128>(hi) * d_;
    return static_cast<uint64_t>((bottom + top) >> 64);
  }
  uint32_t divisor() const { return d_; }

 private:
  unsigned __int128 m_ = 0;
  uint32_t d_ = 0;
};

// Zeroed 32-bit cells taken from the allocator's zeroed pages: a large table costs resident
// memory only where keys have landed, so a sketch sized for a million keys that sees a few
// thousand stays small.
class ZeroedCells {
 public:
  ZeroedCells() = default;
  explicit ZeroedCells(size_t n);
  ZeroedCells(const ZeroedCells& o);
  ZeroedCells& operator=(const ZeroedCells& o);
  ZeroedCells(ZeroedCells&& o) noexcept;
  ZeroedCells& operator=(ZeroedCells&& o) noexcept;
  ~ZeroedCells();

  uint32_t& operator[](size_t i) { return p_[i]; }
  uint32_t operator[](size_t i) const { return p_[i]; }
  size_t size() const { return n_; }
  // Every cell back to 0, the memory given back.
  void Clear();

 private:
  uint32_t* p_ = nullptr;
  size_t n_ = 0;
};

// The first `count` primes at or above m (2 first when m <= 2); fewer when the table runs out.
std::vector<uint32_t> GetPrimesFrom(uint64_t m, int count);

// The seven row lengths for a sketch of size n: the smallest primes at or above
// ceil(n * 10 / 7). An error naming the size and the supported range when n is negative or
// too large.
kit::Result<std::vector<uint32_t>> RowLengths(int64_t n);

}  // namespace qz::lastseen
