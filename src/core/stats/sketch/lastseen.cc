#include "core/stats/sketch/lastseen.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace qz::lastseen {
namespace {

// Bit i of word w stands for the odd number w * 128 + 2i + 1.
constexpr uint64_t kWords = kPrimeLimit / 128;
static_assert(kPrimeLimit % 128 == 0);

struct Table {
  std::vector<uint64_t> bits;
  Table() : bits(kWords, ~uint64_t{0}) {
    clear(1);
    for (uint64_t p = 3; p * p < kPrimeLimit; p += 2) {
      if (!test(p)) continue;
      for (uint64_t q = p * p; q < kPrimeLimit; q += 2 * p) clear(q);
    }
  }
  bool test(uint64_t odd) const { return (bits[odd / 128] >> ((odd % 128) / 2)) & 1; }
  void clear(uint64_t odd) { bits[odd / 128] &= ~(uint64_t{1} << ((odd % 128) / 2)); }
};

const Table& table() {
  static const Table t;
  return t;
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
  const Table& t = table();
  for (uint64_t v = m; v < kPrimeLimit && static_cast<int>(out.size()) < count; v += 2) {
    if (t.test(v)) out.push_back(static_cast<uint32_t>(v));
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
