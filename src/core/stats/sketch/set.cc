/*
 * Stores a 32-bit fingerprint of each key in seven prime-length rows laid end to end, to judge set
 * membership without storing keys. Update writes the fingerprint into the key's cell of every row
 * and classes the key as new, known or undecided. It also keeps a lower and an upper count of
 * distinct keys. Check applies the same rule without writing, and Reset zeroes both cells and
 * counts.
 */
#include "core/stats/sketch/set.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "core/stats/sketch/lastseen.h"
#include "kit/panic.h"

namespace qz::set {

// Never returns 0, which marks an empty cell: it tries the low 32 bits, then the high 32 bits,
// then a fixed non-zero value.
uint32_t KeyTo32(uint64_t key) {
  auto low = static_cast<uint32_t>(key);
  if (low != 0) return low;
  if (key > 0xFFFFFFFFULL) return static_cast<uint32_t>(key >> 32);
  return 0x89A50209U;
}

kit::Result<Sketch> Sketch::Make(int64_t n) {
  auto moduli = lastseen::RowLengths(n);
  if (!moduli.ok()) return moduli.error();
  Sketch s;
  s.moduli_ = std::move(*moduli);
  uint32_t total = 0;
  for (uint32_t m : s.moduli_) {
    s.offsets_.push_back(total);
    s.mods_.emplace_back(m);
    total += m;
  }
  s.cells_ = ZeroedCells(total);
  // ceil(first row * 7 / 10) undoes RowLengths' 10/7 scaling. Example: n = 7 gives a first row of
  // 11 and a capacity of (77 + 9) / 10 = 8.
  s.capacity_ = (s.moduli_[0] * 7 + 9) / 10;
  return s;
}

Sketch NewSketch(int64_t n) {
  auto s = Sketch::Make(n);
  if (!s.ok()) kit::panic("NewSketch unsupported size");
  return std::move(s).value();
}

int Sketch::Update(uint64_t key) {
  const uint32_t f = KeyTo32(key);
  int result = kUndecided;
  bool empty_found = false;
  for (size_t i = 0; i < moduli_.size(); ++i) {
    uint32_t& c = cells_[offsets_[i] + mods_[i](key)];
    // Any empty cell makes the key new; before that, a matching fingerprint marks it known, and
    // once an empty cell is found nothing changes the result.
    if (!empty_found) {
      if (c == 0) {
        result = kNew;
        empty_found = true;
      } else if (c == f) {
        result = kKnown;
      }
    }
    // Every row is overwritten whatever the result, so a later Check of the same key finds no
    // empty cell.
    c = f;
  }
  // A new key raises both counts; an undecided one may be new, so only the upper count rises; a
  // known key raises neither.
  if (result == kNew) {
    ++used_lower_;
    ++used_upper_;
  } else if (result == kUndecided) {
    ++used_upper_;
  }
  return result;
}

int Sketch::Check(uint64_t key) const {
  const uint32_t f = KeyTo32(key);
  int result = kUndecided;
  for (size_t i = 0; i < moduli_.size(); ++i) {
    const uint32_t c = cells_[offsets_[i] + mods_[i](key)];
    // Stops at the first empty cell, as Update would class the key as new.
    if (c == 0) return kNew;
    if (c == f) result = kKnown;
  }
  return result;
}

void Sketch::Reset() {
  cells_.Clear();
  used_lower_ = used_upper_ = 0;
}

std::string Sketch::String() const {
  std::string out;
  for (size_t i = 0; i < moduli_.size(); ++i) {
    out += "Modulus " + std::to_string(moduli_[i]) + ": [";
    for (uint32_t j = 0; j < moduli_[i]; ++j) {
      if (j > 0) out += ' ';
      out += std::to_string(cells_[offsets_[i] + j]);
    }
    out += "]\n";
  }
  return out;
}

}  // namespace qz::set
