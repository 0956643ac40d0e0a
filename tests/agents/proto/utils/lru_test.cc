/*
 * Tests a fixed-capacity doubly linked list of 64-bit values kept in numbered slots, and the LRU
 * set built on it. The list hands out slots from a free list, throws kit::Panic on misuse, and
 * ForceBack evicts the oldest value when full. Lru::Push reports whether a value was added,
 * already known, or added by evicting the oldest, and String lists values newest first. Randomised
 * runs check both against simple models.
 */
#include <algorithm>
#include <list>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/proto/utils/u64dllist.h"
#include "agents/proto/utils/u64lru.h"
#include "kit/panic.h"

namespace qz {
namespace {

using ::testing::ElementsAre;
using u64dllist::kNone;
using u64dllist::List;
using u64lru::Lru;

TEST(U64List, ForceBackEvictsTheOldestAndReusesItsSlot) {
  List l(2);
  auto s1 = l.PushBack(1);
  l.PushBack(2);
  EXPECT_TRUE(l.IsFull());
  // On a full list, the new value takes the evicted oldest value's slot.
  auto [slot, evicted_slot, evicted] = l.ForceBack(3);
  EXPECT_EQ(evicted_slot, s1);
  EXPECT_EQ(slot, s1);
  EXPECT_EQ(evicted, 1u);
  EXPECT_THAT(l.Values(), ElementsAre(2, 3));
  // On a list with room, ForceBack evicts nothing: the evicted slot is kNone and the evicted value
  // 0.
  auto [slot2, none, zero] = List(3).ForceBack(9);
  EXPECT_EQ(slot2, 0u);
  EXPECT_EQ(none, kNone);
  EXPECT_EQ(zero, 0u);
}

TEST(U64List, MoveToBackOfTheOldestTurnsTheCircle) {
  List l(3);
  auto a = l.PushBack(10);
  auto b = l.PushBack(20);
  l.PushBack(30);
  // Moving the oldest to the back makes the next value the first.
  l.MoveToBack(a);
  EXPECT_EQ(l.FirstIdx(), b);
  EXPECT_THAT(l.Values(), ElementsAre(20, 30, 10));
  l.MoveToBack(a);  // already the newest
  EXPECT_THAT(l.Values(), ElementsAre(20, 30, 10));
  // Next(b) is the slot holding 30, so 30 moves behind 10.
  l.MoveToBack(l.Next(b));  // the middle one
  EXPECT_THAT(l.Values(), ElementsAre(20, 10, 30));
}

// Zero capacity, removing or reading a free slot, and pushing onto a full list all panic.
TEST(U64List, MisuseIsAProgrammingError) {
  EXPECT_THROW(List(0), kit::Panic);
  List l(2);
  EXPECT_THROW(l.Remove(0), kit::Panic);
  auto s = l.PushBack(5);
  EXPECT_EQ(l.Remove(s), 5u);
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.FirstIdx(), kNone);
  EXPECT_THROW(l.Remove(s), kit::Panic);
  EXPECT_THROW(l.Get(s), kit::Panic);
  l.PushBack(1);
  l.PushBack(2);
  EXPECT_THROW(l.PushBack(3), kit::Panic);
}

// The slots handed out are those of the eagerly initialised free list (freelist[i] = i, a
// freed slot stored at freelist[length]), also when the list is filled only part-way, freed
// and filled again, or initialised anew; slots never used are free.
TEST(U64List, SlotsFollowTheFreeList) {
  for (uint64_t cap : {1u, 3u, 50u}) {
    SCOPED_TRACE(cap);
    List l(cap);
    std::vector<uint32_t> freelist(cap);
    std::vector<bool> used(cap, false);
    uint32_t length = 0;
    // Mirrors what Init does to the real list: identity free list, no slot in use.
    auto init = [&] {
      for (uint32_t i = 0; i < cap; ++i) freelist[i] = i;
      used.assign(cap, false);
      length = 0;
    };
    init();
    std::mt19937_64 rng(cap);
    for (int i = 0; i < 4000; ++i) {
      // About one op in sixteen re-initialises, six in sixteen remove when something is stored,
      // and the rest push when there is room.
      const uint64_t op = rng() % 16;
      if (op == 0) {
        l.Init();
        init();
      } else if (op < 7 && length > 0) {
        uint32_t slot;
        do slot = static_cast<uint32_t>(rng() % cap); while (!used[slot]);
        l.Remove(slot);
        used[slot] = false;
        // The freed slot goes back at the top of the free list, so the next push reuses it first.
        freelist[--length] = slot;
      } else if (length < cap) {
        const uint32_t want = freelist[length++];
        // Storing slot + 100 lets every check tell which slot a value belongs to.
        ASSERT_EQ(l.PushBack(uint64_t{want} + 100), want);
        used[want] = true;
      }
      ASSERT_EQ(l.Len(), length);
      for (uint32_t s = 0; s < cap; ++s) {
        if (used[s]) {
          ASSERT_EQ(l.Get(s), uint64_t{s} + 100);
        } else {
          ASSERT_THROW(l.Get(s), kit::Panic);
        }
      }
    }
  }
}

// Pushing a known value refreshes it, so after 5, 6, 5 the oldest is 6 and pushing 7 evicts it.
TEST(U64Lru, PushStatusesAndOrder) {
  Lru lru(2);
  EXPECT_EQ(lru.Push(5), std::make_pair(uint64_t{0}, u64lru::kAdded));
  EXPECT_EQ(lru.Push(6), std::make_pair(uint64_t{0}, u64lru::kAdded));
  EXPECT_EQ(lru.Push(5), std::make_pair(uint64_t{0}, u64lru::kKnown));
  EXPECT_EQ(lru.Push(7), std::make_pair(uint64_t{6}, u64lru::kEvicted));
  EXPECT_EQ(lru.String(), "7 5");
  EXPECT_FALSE(lru.Contains(6));
  // Evicting an absent value returns false and leaves the order unchanged.
  EXPECT_FALSE(lru.Evict(6));
  EXPECT_EQ(lru.String(), "7 5");
  EXPECT_TRUE(lru.Evict(7));
  EXPECT_TRUE(lru.Evict(5));
  EXPECT_EQ(lru.Len(), 0u);
  EXPECT_EQ(lru.String(), "");
  // Values at the edges of the range are ordinary values.
  EXPECT_EQ(lru.Push(UINT64_MAX).second, u64lru::kAdded);
  EXPECT_EQ(lru.Push(0).second, u64lru::kAdded);
  EXPECT_EQ(lru.String(), "0 18446744073709551615");
}

// Random pushes and evictions against a plain list model.
TEST(U64Lru, AgreesWithAReferenceModel) {
  for (uint64_t cap : {1u, 2u, 7u, 64u}) {
    SCOPED_TRACE(cap);
    Lru lru(cap);
    std::list<uint64_t> model;  // newest first
    std::mt19937_64 rng(cap);
    for (int i = 0; i < 5000; ++i) {
      // Drawing from three times the capacity gives both hits and misses.
      uint64_t v = rng() % (cap * 3);
      auto it = std::find(model.begin(), model.end(), v);
      if (rng() % 4 == 0) {
        EXPECT_EQ(lru.Evict(v), it != model.end());
        if (it != model.end()) model.erase(it);
        continue;
      }
      auto [evicted, status] = lru.Push(v);
      if (it != model.end()) {
        EXPECT_EQ(status, u64lru::kKnown);
        model.erase(it);
      } else if (model.size() == cap) {
        EXPECT_EQ(status, u64lru::kEvicted);
        EXPECT_EQ(evicted, model.back());
        model.pop_back();
      } else {
        EXPECT_EQ(status, u64lru::kAdded);
      }
      model.push_front(v);
      ASSERT_EQ(lru.Len(), model.size());
    }
    std::string want;
    for (uint64_t v : model) want += (want.empty() ? "" : " ") + std::to_string(v);
    EXPECT_EQ(lru.String(), want);
  }
}

}  // namespace
}  // namespace qz
