#include "agents/qz-mssql-metrics/querycache/plantable.h"

#include <bit>

namespace qz::querycache {

uint64_t HashPlanKey(const PlanKey& k) {
  uint64_t h = k.query_hash != 0 ? k.query_hash : std::hash<std::string_view>()(k.exec_sp);
  h ^= uint64_t(k.creation_time.time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
  // The finaliser of splitmix64: every bit of the input reaches the low bits, which pick
  // the slot, and the high ones, which are the tag.
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

uint32_t PlanTable::Find(const PlanKey& k) const {
  if (entries_.empty()) return kNone;
  const uint64_t h = hash_(k);
  const uint32_t tag = uint32_t(h >> 32);
  const size_t mask = slots_.size() - 1;
  for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.entry == kNone) return kNone;
    if (s.tag == tag && Matches(entries_[s.entry], k)) return s.entry;
  }
}

uint32_t PlanTable::FindInOrder(const PlanKey& k) {
  const uint32_t guess = cursor_ == kNone ? head_ : entries_[cursor_].next;
  const uint32_t i = guess != kNone && Matches(entries_[guess], k) ? guess : Find(k);
  if (i == kNone) return kNone;
  (cursor_ == kNone ? head_ : entries_[cursor_].next) = i;
  cursor_ = i;
  return i;
}

uint32_t PlanTable::Insert(const PlanKey& k, const PlanState& s) {
  // At most half of the slots in use: short probes, 16 to 32 bytes of index per entry.
  if (2 * (entries_.size() + 1) > slots_.size()) Rebuild(std::max<size_t>(16, 2 * slots_.size()));
  // The array grows by half, not double, to keep its unused tail small.
  if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.size() + entries_.size() / 2 + 16);
  Entry e;
  e.query_hash = k.query_hash;
  e.creation_time = k.creation_time;
  e.state = s;
  if (!k.exec_sp.empty()) {
    e.name = uint32_t(names_.size());
    names_.emplace_back(k.exec_sp);
  }
  const uint32_t i = uint32_t(entries_.size());
  entries_.push_back(e);
  Place(i, hash_(k));
  return i;
}

PlanKey PlanTable::key(uint32_t i) const {
  const Entry& e = entries_[i];
  return PlanKey{e.query_hash, e.name == kNone ? std::string_view() : std::string_view(names_[e.name]),
                 e.creation_time};
}

void PlanTable::EraseIf(const std::function<bool(const PlanKey&, const PlanState&)>& drop) {
  // Kept entries move down in order; so do their names, which are in the same order.
  size_t w = 0, wn = 0;
  for (size_t r = 0; r < entries_.size(); ++r) {
    Entry& e = entries_[r];
    if (drop(key(uint32_t(r)), e.state)) continue;
    if (e.name != kNone) {
      if (wn != e.name) names_[wn] = std::move(names_[e.name]);
      e.name = uint32_t(wn++);
    }
    e.next = kNone;
    if (w != r) entries_[w] = e;
    ++w;
  }
  if (w == entries_.size()) return;
  entries_.resize(w);
  names_.resize(wn);
  if (entries_.capacity() > 2 * w + 16) entries_.shrink_to_fit();
  if (names_.capacity() > 2 * wn + 16) names_.shrink_to_fit();
  head_ = cursor_ = kNone;
  Rebuild(std::max<size_t>(16, std::bit_ceil(2 * w + 1)));
}

void PlanTable::Place(uint32_t entry, uint64_t h) {
  const size_t mask = slots_.size() - 1;
  size_t i = size_t(h) & mask;
  while (slots_[i].entry != kNone) i = (i + 1) & mask;
  slots_[i] = Slot{entry, uint32_t(h >> 32)};
}

void PlanTable::Rebuild(size_t slots) {
  slots_.assign(slots, Slot{});
  slots_.shrink_to_fit();
  for (size_t i = 0; i < entries_.size(); ++i) Place(uint32_t(i), hash_(key(uint32_t(i))));
}

}  // namespace qz::querycache
