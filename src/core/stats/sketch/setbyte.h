// Set sketch keyed by byte strings: the set sketch over the CRC-64 (ECMA, CRC-64/XZ
// parameters) of the bytes. No lock: the owner serialises access.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/stats/sketch/crc64.h"
#include "core/stats/sketch/set.h"

namespace qz::setbyte {

// The 64-bit key of a byte string.
inline uint64_t KeyTo64(std::string_view bytes) { return sketch::Crc64Ecma(bytes); }

class Sketch {
 public:
  static kit::Result<Sketch> Make(int64_t n) {
    auto s = set::Sketch::Make(n);
    if (!s.ok()) return s.error();
    return Sketch(std::move(s).value());
  }
  // set::kNew, set::kUndecided or set::kKnown.
  int Update(std::string_view bytes) { return s_.Update(KeyTo64(bytes)); }
  // What Update would answer now, without writing anything.
  int Check(std::string_view bytes) const { return s_.Check(KeyTo64(bytes)); }
  void Reset() { s_.Reset(); }
  std::string String() const { return s_.String(); }
  const set::Sketch& inner() const { return s_; }

 private:
  explicit Sketch(set::Sketch s) : s_(std::move(s)) {}
  set::Sketch s_;
};

// For sizes fixed in code: panics with "NewSketch unsupported size" when out of range.
inline Sketch NewSketch(int64_t n) {
  auto s = Sketch::Make(n);
  if (!s.ok()) set::NewSketch(n);  // panics with the same message
  return std::move(s).value();
}

}  // namespace qz::setbyte
