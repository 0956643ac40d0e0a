#include "core/stats/sketch/lastseen.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace qz::lastseen {
namespace {

// The table is not kept whole: a call needs only the primes from m on, so it sieves the odd
// numbers from there, a segment at a time, with the odd primes below the square root of the
// bound. The answers are those of the whole table, and no 90 KiB bitmap stays in memory
// for the life of the process when only a few sketches are ever made.
constexpr uint64_t kSegment = 4096;  // odd numbers per segment

const std::vector<uint32_t>& small_primes() {
  static const std::vector<uint32_t> p = [] {
    std::vector<uint32_t> out;
    for (uint32_t c = 3; uint64_t{c} * c < kPrimeLimit; c += 2) {
      bool prime = true;
      for (uint32_t q : out) {
        if (q * q > c) break;
        if (c % q == 0) {
          prime = false;
          break;
        }
      }
      if (prime) out.push_back(c);
    }
    return out;
  }();
  return p;
}

}  // namespace

std::vector<uint32_t> GetPrimesFrom(uint64_t m, int count) {
  std::vector<uint32_t> out;
  if (count <= 0) return out;
  if (m <= 2) {
    out.push_back(2);
    m = 3;
  }
  if (m % 2 == 0) ++m;
  const auto& small = small_primes();
  std::vector<bool> composite(kSegment);
  for (uint64_t lo = m; lo < kPrimeLimit && static_cast<int>(out.size()) < count; lo += 2 * kSegment) {
    // Odd numbers lo, lo + 2, ... below hi; index i stands for lo + 2i.
    const uint64_t hi = std::min(kPrimeLimit, lo + 2 * kSegment);
    composite.assign(kSegment, false);
    for (uint64_t p : small) {
      if (p * p >= hi) break;
      uint64_t q = std::max(p * p, (lo + p - 1) / p * p);
      if (q % 2 == 0) q += p;
      for (; q < hi; q += 2 * p) composite[(q - lo) / 2] = true;
    }
    for (uint64_t v = lo; v < hi && static_cast<int>(out.size()) < count; v += 2) {
      if (!composite[(v - lo) / 2]) out.push_back(static_cast<uint32_t>(v));
    }
  }
  return out;
}

kit::Result<std::vector<uint32_t>> RowLengths(int64_t n) {
  if (n >= 0 && n <= kMaxSketchSize) {
    uint64_t least = (static_cast<uint64_t>(n) * 10 + 6) / 7;
    std::vector<uint32_t> rows = GetPrimesFrom(least, kRows);
    if (rows.size() == kRows) return rows;
  }
  return kit::Error(fmt::format("NewSketch unsupported size {} (supported: 0 to {})", n, kMaxSketchSize));
}

ZeroedCells::ZeroedCells(size_t n) : n_(n) {
  if (n == 0) return;
  // calloc hands out fresh pages without writing them, so untouched cells stay unbacked.
  p_ = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
  if (p_ == nullptr) throw std::bad_alloc();
}

ZeroedCells::ZeroedCells(const ZeroedCells& o) : ZeroedCells(o.n_) {
  if (n_ != 0) std::memcpy(p_, o.p_, n_ * sizeof(uint32_t));
}

ZeroedCells& ZeroedCells::operator=(const ZeroedCells& o) {
  if (this != &o) *this = ZeroedCells(o);
  return *this;
}

ZeroedCells::ZeroedCells(ZeroedCells&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}

ZeroedCells& ZeroedCells::operator=(ZeroedCells&& o) noexcept {
  if (this != &o) {
    std::free(p_);
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

ZeroedCells::~ZeroedCells() { std::free(p_); }

void ZeroedCells::Clear() { *this = ZeroedCells(n_); }

}  // namespace qz::lastseen
