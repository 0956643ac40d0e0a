// Last-seen sketch: remembers a 32-bit value per 64-bit key (typically the uptime second at
// which the key was last seen) in seven fixed rows, without storing the keys. A lookup
// answers with a lower bound of the last value written for the key: colliding keys may
// overwrite one of its cells with a smaller value, never make it look unseen once seen.
//
// No lock: the owner serialises access. Copies share the cells.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/stats/sketch/lastseen.h"
#include "kit/error.h"

namespace qz::lastseen32 {

class Sketch {
 public:
  // Rows for about n keys. Make refuses a size outside 0..1048588 with an error naming it.
  static kit::Result<Sketch> Make(int64_t n);

  // Writes value into every cell of the key; true when every one of those cells held a
  // non-zero value before (the key, or keys colliding with it, were seen before).
  bool Update(uint64_t key, uint32_t value);
  // The smallest of the key's cells; 0 when the key was never seen.
  uint32_t Lookup(uint64_t key) const;
  // Zeroes every cell.
  void Reset();
  // Per row "Modulus N: [c0 c1 ...]\n".
  std::string String() const;

  const std::vector<uint32_t>& moduli() const { return rows_->moduli; }

 private:
  struct Rows {
    std::vector<uint32_t> moduli;
    std::vector<lastseen::FastMod> mods;
    std::vector<uint32_t> offsets;
    lastseen::ZeroedCells cells;
  };
  explicit Sketch(std::shared_ptr<Rows> r) : rows_(std::move(r)) {}
  std::shared_ptr<Rows> rows_;
};

// For sizes fixed in code: panics with "NewSketch unsupported size" when out of range.
Sketch NewSketch(int64_t n);

}  // namespace qz::lastseen32
