#include "core/stats/sketch/lastseen.h"

#include <fmt/format.h>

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

}  // namespace qz::lastseen
