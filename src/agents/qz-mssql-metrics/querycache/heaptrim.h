// Gives the heap of a burst of query-statistics work back to the system once it is over.
//
// The first polls of a big plan cache read every row in full, the provider fetches and
// digests the text of every statement and keeps the digests until the queue has taken
// them: tens of megabytes, nearly all freed again within minutes. What stays (the table of
// previous counters, the answers) lies among and above those free blocks, so the allocator
// keeps the pages of the burst for the life of the process. A trim returns them; it walks
// the whole heap, so it runs once per burst, when the burst has settled, never per poll.
//
// The rule, fed after every poll with the rows it read in full and whether the provider's
// work is done (no text fetch under way, no digest kept for the queue):
//  - a poll that read at least `burst_rows` rows in full starts (or prolongs) a burst;
//  - a later poll that read fewer ends it once the provider's work is done too, or once
//    `max_settle` has passed since the last busy poll whatever the provider still holds
//    (a digest API that keeps failing keeps digests for ever): then the heap is trimmed;
//  - never twice within `min_interval`: a cache that churns gets at most one trim an
//    interval, the later end of a burst waiting for the interval to pass;
//  - steady polls (few rows read in full) never trim.
//
// Thread-safety: none; the poller's task owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace qz::querycache {

struct HeapTrimOptions {
  // Rows read in full by one poll that make it part of a burst.
  size_t burst_rows = 1000;
  // The least time between two trims.
  std::chrono::steady_clock::duration min_interval = std::chrono::minutes(1);
  // The longest wait for the provider's work once the polls are quiet.
  std::chrono::steady_clock::duration max_settle = std::chrono::minutes(10);
  // Returns the free heap to the system and tells the CPU time it took: os::ReturnFreeHeap
  // when empty.
  std::function<std::chrono::microseconds()> trim;
  // The steady clock: std::chrono::steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class BurstTrim {
 public:
  explicit BurstTrim(HeapTrimOptions opts);

  // After each poll (complete or not): the rows it read in full, and whether the work it set
  // off elsewhere is over. True when it trimmed the heap.
  bool AfterPoll(size_t rows_read, bool work_done);

 private:
  HeapTrimOptions opts_;
  std::optional<std::chrono::steady_clock::time_point> busy_;  // the last busy poll of a burst not yet trimmed
  std::optional<std::chrono::steady_clock::time_point> last_trim_;
};

}  // namespace qz::querycache
