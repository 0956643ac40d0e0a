// The query-statistics poller's lasting state: per row key (query hash or procedure key,
// and creation time) the counters the key showed when last read and the poll that read it.
//
// Every poll reads tens of thousands of rows that did not change, so finding a row's entry
// is most of the poller's own work per row. Entries lie side by side in one array (no
// allocation per entry; a procedure key's text is the only string kept), found through an
// open-addressed index of their positions, each slot with some bits of its key's hash so
// that a probe seldom touches an entry it does not want. Rows also come in nearly the same
// order every poll: each entry remembers the entry found after it in the last poll, and
// FindInOrder tries that one first, so that a poll in the usual order walks the array
// instead of jumping around it. The guess is always checked against the whole key, so any
// order finds the same entries, only with more probes.
//
// Positions (uint32_t) stay valid until EraseIf. Not thread-safe: owned by the poller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/qz-mssql-metrics/querycache/idprovider.h"

namespace qz::querycache {

// A row key as it stands in the row's cells: no copy of the procedure key's text.
struct PlanKey {
  uint64_t query_hash = 0;   // 0 for a procedure row
  std::string_view exec_sp;  // the procedure key; empty for a statement row
  ServerTime creation_time{};
};

// What is kept of a key between polls.
struct PlanState {
  ServerTime last_execution_time{};
  int64_t execution_count = 0;
  int64_t total_worker_time = 0;
  uint64_t last_poll = 0;
};

// The hash the table uses by default: the query hash (the server's own hash) or the
// procedure key's text, with the creation time, mixed.
uint64_t HashPlanKey(const PlanKey& k);

class PlanTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  using Hash = uint64_t (*)(const PlanKey&);

  // `hash` for tests that need keys whose hashes are equal.
  explicit PlanTable(Hash hash = HashPlanKey) : hash_(hash) {}

  size_t size() const { return entries_.size(); }

  // The entry of a key, or kNone.
  uint32_t Find(const PlanKey& k) const;
  // Find for the rows of a poll in the order they come: the entry that followed the last
  // one found here in the last poll is tried first. Starts over with StartPoll.
  uint32_t FindInOrder(const PlanKey& k);
  void StartPoll() { cursor_ = kNone; }

  // Adds a key that Find does not know; returns its entry.
  uint32_t Insert(const PlanKey& k, const PlanState& s);

  PlanState& state(uint32_t i) { return entries_[i].state; }
  const PlanState& state(uint32_t i) const { return entries_[i].state; }
  PlanKey key(uint32_t i) const;

  // Removes every entry for which `drop` is true; positions change, the order learnt is
  // forgotten.
  void EraseIf(const std::function<bool(const PlanKey&, const PlanState&)>& drop);

 private:
  struct Entry {
    uint64_t query_hash = 0;
    ServerTime creation_time{};
    PlanState state;
    uint32_t name = kNone;  // of the procedure key in names_; kNone for an empty one
    uint32_t next = kNone;  // the entry found after this one in the last poll
  };
  struct Slot {
    uint32_t entry = kNone;
    uint32_t tag = 0;  // the high half of the key's hash
  };

  bool Matches(const Entry& e, const PlanKey& k) const {
    return e.query_hash == k.query_hash && e.creation_time == k.creation_time &&
           (e.name == kNone ? std::string_view() : std::string_view(names_[e.name])) == k.exec_sp;
  }
  void Place(uint32_t entry, uint64_t h);
  void Rebuild(size_t slots);

  Hash hash_;
  std::vector<Entry> entries_;
  std::vector<std::string> names_;  // procedure keys, in the order of their entries
  std::vector<Slot> slots_;         // a power of two of them, at most half in use
  uint32_t head_ = kNone;           // the first entry found in the last poll
  uint32_t cursor_ = kNone;         // the last entry found in this poll
};

}  // namespace qz::querycache
