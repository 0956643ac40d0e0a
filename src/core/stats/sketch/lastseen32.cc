/*
 * Keeps the seven rows of a last-seen sketch end to end in one zeroed cell array. Row i starts at
 * offsets[i], and mods[i] gives the key's column in that row. Every copy of a Sketch shares the
 * same Rows through the shared_ptr, so Update and Reset on one copy show in all of them. Example:
 * n = 7 gives ceil(70 / 7) = 10, so the rows are 11, 13, 17, 19, 23, 29 and 31 long, with offsets
 * 0, 11, 24, 41, 60, 83 and 112, in 143 cells.
 */
#include "core/stats/sketch/lastseen32.h"

#include <algorithm>

#include "core/stats/sketch/lastseen.h"
#include "kit/panic.h"

namespace qz::lastseen32 {

kit::Result<Sketch> Sketch::Make(int64_t n) {
  auto moduli = lastseen::RowLengths(n);
  if (!moduli.ok()) return moduli.error();
  auto rows = std::make_shared<Rows>();
  rows->moduli = std::move(*moduli);
  // At most seven row lengths, each below 1,498,112, so the total fits in 32 bits.
  uint32_t total = 0;
  for (uint32_t m : rows->moduli) {
    rows->offsets.push_back(total);
    rows->mods.emplace_back(m);
    total += m;
  }
  rows->cells = lastseen::ZeroedCells(total);
  return Sketch(std::move(rows));
}

Sketch NewSketch(int64_t n) {
  auto s = Sketch::Make(n);
  if (!s.ok()) kit::panic("NewSketch unsupported size");
  return std::move(s).value();
}

bool Sketch::Update(uint64_t key, uint32_t value) {
  Rows& r = *rows_;
  bool seen = true;
  for (size_t i = 0; i < r.moduli.size(); ++i) {
    uint32_t& c = r.cells[r.offsets[i] + r.mods[i](key)];
    // A zero cell has never been written by any key, since a zero value would itself leave the
    // cell looking unwritten.
    if (c == 0) seen = false;
    c = value;
  }
  return seen;
}

uint32_t Sketch::Lookup(uint64_t key) const {
  const Rows& r = *rows_;
  uint32_t least = UINT32_MAX;
  for (size_t i = 0; i < r.moduli.size(); ++i) {
    uint32_t c = r.cells[r.offsets[i] + r.mods[i](key)];
    // One empty cell is enough to prove the key was never written.
    if (c == 0) return 0;
    least = std::min(least, c);
  }
  return least;
}

// Clears the shared cells, so every copy reads zeros afterwards.
void Sketch::Reset() { rows_->cells.Clear(); }

std::string Sketch::String() const {
  const Rows& r = *rows_;
  std::string out;
  for (size_t i = 0; i < r.moduli.size(); ++i) {
    out += "Modulus " + std::to_string(r.moduli[i]) + ": [";
    for (uint32_t j = 0; j < r.moduli[i]; ++j) {
      if (j > 0) out += ' ';
      out += std::to_string(r.cells[r.offsets[i] + j]);
    }
    out += "]\n";
  }
  return out;
}

}  // namespace qz::lastseen32
