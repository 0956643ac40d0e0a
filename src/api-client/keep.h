// What a sender keeps of what the API has not taken yet (the events, the deadlock reports),
// and when it tries again: one queue and one back-off, shared by every sender that keeps.
//
// - KeepQueue holds the items in the order they came, each with its size and the moment it
//   was kept, within bounds of count, bytes and age; beyond a bound the oldest go. A run of
//   such drops is told in one warning, which says how many went, when the run ends: once
//   the API takes or refuses something again (EndRun), or at the sender's final flush.
// - Backoff spaces the tries while the API fails with what may succeed later: 1 s, doubling
//   up to 30 s.
// Every wait and every age is counted on the monotonic clock, never on the wall clock, so
// that a step of the system clock neither stalls the tries nor ages what is kept; the wall
// clock's tick times stay for what is reported.
//
// Not thread-safe: one sending task owns each.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace qz::api_client {

using Mono = std::chrono::steady_clock;
// The monotonic clock a sender reads; tests hand in their own.
using MonoNow = std::function<Mono::time_point()>;
inline MonoNow SystemMono() {
  return [] { return Mono::now(); };
}

class Backoff {
 public:
  // A tick that comes a little before the try is due takes it all the same: ticks are read
  // a little late or early, and a wait of one step should not become two.
  static constexpr std::chrono::milliseconds kTolerance{500};
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kMax{30};

  // Whether a try now would come before the back-off allows.
  bool Resting(Mono::time_point now) const { return retry_at_ && now < *retry_at_; }
  // Whether the last try failed with what may succeed later.
  bool Failing() const { return step_.count() != 0; }
  // A try failed with what may succeed later: the next waits one step more than the last.
  void Failed(Mono::time_point now) {
    step_ = step_.count() == 0 ? std::chrono::nanoseconds(kFirst)
                               : std::min<std::chrono::nanoseconds>(step_ * 2, kMax);
    retry_at_ = now + step_ - kTolerance;
  }
  // The API answered: the next failure starts afresh from the first step.
  void Reset() {
    retry_at_.reset();
    step_ = std::chrono::nanoseconds(0);
  }
  // No wait for the next try; a failure of it goes on from the step reached.
  void Wake() { retry_at_.reset(); }

 private:
  std::optional<Mono::time_point> retry_at_;
  std::chrono::nanoseconds step_{0};
};

// The bounds of what a sender keeps; a bound of 0 is none.
struct KeepBounds {
  size_t max_items = 0;
  size_t max_bytes = 0;
  std::chrono::nanoseconds max_age{0};
};

template <class T>
class KeepQueue {
 public:
  struct Item {
    T value;
    size_t bytes;
    Mono::time_point kept_at;
  };
  using Items = std::deque<Item>;
  using iterator = typename Items::iterator;
  // Told once per run of drops with the number dropped.
  using Warn = std::function<void(size_t dropped)>;
  // Told of each item given up to the bounds, before it goes.
  using Dropped = std::function<void(const T&)>;

  KeepQueue(KeepBounds bounds, Warn warn, Dropped dropped = {})
      : bounds_(bounds), warn_(std::move(warn)), dropped_fn_(std::move(dropped)) {}

  // Keeps `value` last, kept at `now`; the bounds hold again at the next Trim.
  void Push(T value, size_t bytes, Mono::time_point now) {
    bytes_ += bytes;
    items_.push_back(Item{std::move(value), bytes, now});
  }
  // Takes up to n items from the front, to try them.
  std::vector<Item> TakeFront(size_t n) {
    n = std::min(n, items_.size());
    std::vector<Item> out(std::make_move_iterator(items_.begin()),
                          std::make_move_iterator(items_.begin() + std::ptrdiff_t(n)));
    items_.erase(items_.begin(), items_.begin() + std::ptrdiff_t(n));
    for (const Item& i : out) bytes_ -= i.bytes;
    return out;
  }
  // Puts back at the front, in their order, items taken that the API did not take; they
  // keep the moment they were first kept.
  void PutBackFront(std::vector<Item> items) {
    for (const Item& i : items) bytes_ += i.bytes;
    items_.insert(items_.begin(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  typename Items::const_iterator begin() const { return items_.begin(); }
  typename Items::const_iterator end() const { return items_.end(); }
  // Removes one item that went (taken or refused by the API); returns the next.
  iterator Erase(iterator it) {
    bytes_ -= it->bytes;
    return items_.erase(it);
  }

  // Gives up the oldest items past a bound: older than the age bound, or beyond the count
  // or the bytes (the newest item always stays for those two).
  void Trim(Mono::time_point now) {
    while (!items_.empty() && ((bounds_.max_age.count() > 0 && now - items_.front().kept_at > bounds_.max_age) ||
                               (items_.size() > 1 && ((bounds_.max_items > 0 && items_.size() > bounds_.max_items) ||
                                                      (bounds_.max_bytes > 0 && bytes_ > bounds_.max_bytes))))) {
      if (dropped_fn_) dropped_fn_(items_.front().value);
      bytes_ -= items_.front().bytes;
      items_.pop_front();
      ++run_;
    }
  }
  // The API took or refused something, or the sender ends: a run of drops is told.
  void EndRun() {
    if (run_ == 0) return;
    const size_t n = std::exchange(run_, 0);
    if (warn_) warn_(n);
  }

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  size_t bytes() const { return bytes_; }
  // Dropped in the current run, not yet told.
  size_t run() const { return run_; }
  const KeepBounds& bounds() const { return bounds_; }

 private:
  const KeepBounds bounds_;
  Warn warn_;
  Dropped dropped_fn_;
  Items items_;
  size_t bytes_ = 0;
  size_t run_ = 0;
};

}  // namespace qz::api_client
