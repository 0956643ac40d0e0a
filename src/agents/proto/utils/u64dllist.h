// A fixed-capacity doubly linked list of unsigned 64-bit values kept in two arrays: all
// memory is taken at creation, and every operation touches a constant number of slots.
// Slots are handed out in order the first time round, so the arrays' pages become resident
// only as far as the list has ever been filled: a list sized for many thousand values that
// holds a few dozen costs a few pages.
//
// The used slots form a circle through next/prev; FirstIdx() is the oldest element and its
// predecessor the newest. Slot numbers stay valid while their element is in the list, so a
// caller (the LRU set) can keep them in a map.
//
// Not safe for concurrent use; the caller locks. Misuse (a zero capacity, removing a free
// slot, pushing into a full list) is a programming error and panics.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <vector>

namespace qz::u64dllist {

using ElemType = uint64_t;
using IdxType = uint32_t;
inline constexpr IdxType kNone = 0xFFFFFFFF;

struct tnode {
  ElemType val = 0;
  IdxType prev = kNone;
  IdxType next = kNone;  // kNone: the slot is free
};

class List {
 public:
  // Panics with "invalid list capacity" for 0 (or a capacity above 2^32 - 2).
  explicit List(uint64_t capacity);

  // Every slot free, the list empty.
  void Init();
  // REQUIRES: !IsFull(). Adds the value as the newest element and returns its slot.
  IdxType PushBack(ElemType value);
  // As PushBack, but on a full list the oldest element goes first; returns the new slot, the
  // evicted slot (kNone when nothing went) and the evicted value (0 when nothing went).
  std::tuple<IdxType, IdxType, ElemType> ForceBack(ElemType value);
  // Makes the element in `slot` the newest.
  void MoveToBack(IdxType slot);
  // Removes the element in `slot` and returns its value; panics with
  // "Remove and item not present" when the list is empty or the slot is free.
  ElemType Remove(IdxType slot);
  // The value in a used slot; panics with "Get with invalid idx" for a free one.
  ElemType Get(IdxType slot) const;

  IdxType FirstIdx() const { return first_; }
  // The slot after / before a used slot along the circle.
  IdxType Next(IdxType slot) const { return node_[slot].next; }
  IdxType Prev(IdxType slot) const { return node_[slot].prev; }
  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }
  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }
  IdxType SpaceLeft() const { return capacity_ - length_; }

  // The values from the oldest to the newest.
  std::vector<ElemType> Values() const;

 private:
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  void LinkBack(IdxType slot);
  void Unlink(IdxType slot);
  bool IsFree(IdxType slot) const { return slot >= fresh_ || node_[slot].next == kNone; }

  // Both arrays are left unwritten past fresh_: slot i >= fresh_ is free and stands at
  // freelist_[i] (what Init would have written), and is written when first taken.
  std::unique_ptr<tnode[], Free> node_;
  std::unique_ptr<IdxType[], Free> freelist_;  // freelist_[length_...] are the free slots
  IdxType first_ = kNone;
  IdxType length_ = 0;
  IdxType capacity_ = 0;
  IdxType fresh_ = 0;  // slots below have been used at least once since Init
};

}  // namespace qz::u64dllist
