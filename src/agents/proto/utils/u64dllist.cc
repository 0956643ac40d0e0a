#include "agents/proto/utils/u64dllist.h"

#include <new>

#include "kit/panic.h"

namespace qz::u64dllist {

List::List(uint64_t capacity) {
  if (capacity == 0 || capacity >= kNone) kit::panic("invalid list capacity");
  capacity_ = static_cast<IdxType>(capacity);
  // Taken whole now, written only as slots come into use (a large block is fresh pages).
  node_.reset(static_cast<tnode*>(std::malloc(sizeof(tnode) * capacity_)));
  freelist_.reset(static_cast<IdxType*>(std::malloc(sizeof(IdxType) * capacity_)));
  if (!node_ || !freelist_) throw std::bad_alloc();
  Init();
}

void List::Init() {
  // Every slot free and freelist_[i] == i: slots from fresh_ on are taken to be so.
  fresh_ = 0;
  first_ = kNone;
  length_ = 0;
}

void List::LinkBack(IdxType slot) {
  if (first_ == kNone) {
    node_[slot].prev = slot;
    node_[slot].next = slot;
    first_ = slot;
    return;
  }
  IdxType last = node_[first_].prev;
  node_[slot].prev = last;
  node_[slot].next = first_;
  node_[last].next = slot;
  node_[first_].prev = slot;
}

void List::Unlink(IdxType slot) {
  IdxType p = node_[slot].prev, n = node_[slot].next;
  node_[p].next = n;
  node_[n].prev = p;
}

IdxType List::PushBack(ElemType value) {
  if (IsFull()) kit::panic("PushBack into a full list");
  if (length_ == fresh_) {
    // Every slot used so far is in the list: the next free one is the first fresh slot.
    freelist_[fresh_] = fresh_;
    node_[fresh_] = tnode{};
    ++fresh_;
  }
  IdxType slot = freelist_[length_];
  ++length_;
  node_[slot].val = value;
  LinkBack(slot);
  return slot;
}

std::tuple<IdxType, IdxType, ElemType> List::ForceBack(ElemType value) {
  if (!IsFull()) return {PushBack(value), kNone, 0};
  IdxType oldest = first_;
  ElemType evicted = Remove(oldest);
  return {PushBack(value), oldest, evicted};
}

void List::MoveToBack(IdxType slot) {
  if (slot >= capacity_ || IsFree(slot)) kit::panic("MoveToBack of an item not present");
  if (node_[first_].prev == slot) return;  // already the newest
  if (slot == first_) {
    // The oldest becomes the newest by turning the circle.
    first_ = node_[slot].next;
    return;
  }
  Unlink(slot);
  LinkBack(slot);
}

ElemType List::Remove(IdxType slot) {
  if (length_ == 0 || slot >= capacity_ || IsFree(slot)) kit::panic("Remove and item not present");
  --length_;
  freelist_[length_] = slot;
  if (length_ > 0) {
    if (slot == first_) first_ = node_[slot].next;
    Unlink(slot);
  } else {
    first_ = kNone;
  }
  ElemType v = node_[slot].val;
  node_[slot] = tnode{};
  return v;
}

ElemType List::Get(IdxType slot) const {
  if (slot >= capacity_ || IsFree(slot)) kit::panic("Get with invalid idx");
  return node_[slot].val;
}

std::vector<ElemType> List::Values() const {
  std::vector<ElemType> out;
  out.reserve(length_);
  IdxType at = first_;
  for (IdxType i = 0; i < length_; ++i) {
    out.push_back(Get(at));
    at = node_[at].next;
  }
  return out;
}

}  // namespace qz::u64dllist
