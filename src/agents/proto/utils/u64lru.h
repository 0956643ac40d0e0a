// A least-recently-used set of unsigned 64-bit values of fixed capacity: a u64dllist List
// ordered from the least to the most recently pushed value, and a map from value to slot.
//
// Not safe for concurrent use; the caller locks.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "agents/proto/utils/u64dllist.h"

namespace qz::u64lru {

using u64dllist::ElemType;

// What Push did.
enum PushStatus : uint8_t {
  kAdded = 0,    // new value, nothing forgotten
  kKnown = 1,    // the value was there; it is now the newest
  kEvicted = 2,  // new value; the least recently seen one was forgotten
};

class Lru {
 public:
  // Panics with "invalid list capacity" for 0.
  explicit Lru(uint64_t capacity);

  // Forgets everything.
  void Init();
  u64dllist::IdxType Len() const { return list_.Len(); }
  u64dllist::IdxType Cap() const { return list_.Cap(); }
  bool Contains(ElemType v) const { return known_.count(v) > 0; }

  // (evicted value, status): (0, kKnown) for a known value, (0, kAdded) for a new one
  // with room, (oldest value, kEvicted) when the oldest had to go.
  std::pair<ElemType, PushStatus> Push(ElemType value);
  // False when the value is unknown; otherwise it is forgotten.
  bool Evict(ElemType value);
  // The values from the newest to the oldest in decimal, separated by single blanks.
  std::string String() const;

 private:
  u64dllist::List list_;
  std::unordered_map<ElemType, u64dllist::IdxType> known_;
};

}  // namespace qz::u64lru
