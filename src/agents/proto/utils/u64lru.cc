#include "agents/proto/utils/u64lru.h"

namespace qz::u64lru {

// The map grows with its contents: sized for the capacity up front, its zeroed buckets
// would be resident from the start, however few values ever arrive.
Lru::Lru(uint64_t capacity) : list_(capacity) {}

void Lru::Init() {
  list_.Init();
  known_.clear();
}

std::pair<ElemType, PushStatus> Lru::Push(ElemType value) {
  if (auto it = known_.find(value); it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, kKnown};
  }
  auto [slot, evicted_slot, evicted] = list_.ForceBack(value);
  PushStatus status = kAdded;
  if (evicted_slot != u64dllist::kNone) {
    known_.erase(evicted);
    status = kEvicted;
  }
  known_[value] = slot;
  return {status == kEvicted ? evicted : 0, status};
}

bool Lru::Evict(ElemType value) {
  auto it = known_.find(value);
  if (it == known_.end()) return false;
  u64dllist::IdxType slot = it->second;
  known_.erase(it);
  list_.Remove(slot);
  return true;
}

std::string Lru::String() const {
  std::string out;
  if (list_.IsEmpty()) return out;
  u64dllist::IdxType at = list_.Prev(list_.FirstIdx());
  for (u64dllist::IdxType i = 0; i < list_.Len(); ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(list_.Get(at));
    at = list_.Prev(at);
  }
  return out;
}

}  // namespace qz::u64lru
