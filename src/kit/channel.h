// Channel<T>: a bounded, closable FIFO between tasks, after Go's channels.
//
// - `send` blocks while the channel is full; `try_send` gives up at once when full. Each call
//   site picks the one its channel needs (producers that must not lose data wait; samplers
//   that may drop use try_send).
// - `recv` blocks until a value arrives; it returns an empty optional once the channel is
//   closed and drained.
// - Capacity 0 is a hand-over: `send` returns only after a receiver has taken the value.
// - `select` waits on several channels, a stop token and a deadline at once.
// - `set_direct` lets a sender hand a value to a waiting receiver's handler on its own
//   thread, instead of waking the receiver for it.
// Waiters are woken after the channel's lock is released, so that a woken thread does not
// find the lock still held and sleep once more.
// Sending on a closed channel is refused (returns false) instead of panicking.
// All operations are safe from any number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace qz::kit {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

namespace detail {

// One waiting `select`: channels fire it when they become ready. A channel fires it after
// releasing its own lock (a woken select would otherwise find that lock held and sleep once
// more), holding a reference of its own, so the waiter outlives a select that has already
// returned.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  void fire() {
    {
      std::lock_guard<std::mutex> l(m);
      fired = true;
    }
    cv.notify_all();
  }
};

}  // namespace detail

// What `select` can wait on: anything that can be received from.
class Selectable {
 public:
  virtual ~Selectable() = default;
  // True when a receive would not block (a value is there, or the channel is closed).
  virtual bool ready() const = 0;
  virtual void add_waiter(const std::shared_ptr<detail::Waiter>& w) const = 0;
  virtual void remove_waiter(const detail::Waiter* w) const = 0;
};

template <typename T>
class Channel final : public Selectable {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  // A thread that has just handed a value over may still be waking its receiver (outside the
  // lock); the channel waits for that before it goes.
  ~Channel() override {
    while (waking_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t capacity() const { return capacity_; }

  size_t size() const {
    std::lock_guard<std::mutex> l(m_);
    return q_.size();
  }

  bool closed() const {
    std::lock_guard<std::mutex> l(m_);
    return closed_;
  }

  // Receivers blocked in recv or recv_until right now: what decides a direct hand-over (see
  // set_direct), for a test that must know a receiver waits.
  size_t waiting_receivers() const {
    std::lock_guard<std::mutex> l(m_);
    return receivers_;
  }

  // Blocks while full. Returns false (and drops the value) when the channel is or gets closed.
  bool send(T v) { return send_impl(std::move(v), std::nullopt, nullptr); }

  // As send, but gives up at the deadline or when the stop token is triggered.
  bool send_until(T v, Deadline deadline, const std::stop_token* stop = nullptr) {
    return send_impl(std::move(v), deadline, stop);
  }

  // Never blocks: false when full or closed. On a hand-over channel it succeeds only when a
  // receiver is waiting.
  bool try_send(T v) {
    std::unique_lock<std::mutex> l(m_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (receivers_ == 0 || !q_.empty()) return false;
    } else if (q_.size() >= capacity_) {
      return false;
    }
    q_.push_back(std::move(v));
    ++pushed_;
    Wake w = wake_locked();
    l.unlock();
    w.run();
    return true;
  }

  // Blocks until a value arrives; empty once closed and drained.
  std::optional<T> recv() { return recv_impl(std::nullopt); }

  // Empty on deadline or when closed and drained (tell them apart with closed()).
  std::optional<T> recv_until(Deadline deadline) { return recv_impl(deadline); }

  std::optional<T> try_recv() {
    std::unique_lock<std::mutex> l(m_);
    Wake w;
    auto v = take_locked(w);
    l.unlock();
    w.run();
    return v;
  }

  // Ends the channel: blocked senders return false, receivers drain what is left.
  // Closing twice is harmless.
  void close() {
    std::unique_lock<std::mutex> l(m_);
    closed_ = true;
    Wake w = wake_locked();
    l.unlock();
    w.run();
  }

  // A receiver that takes values on the sending thread. While `fn` is set, a send (or
  // send_until) that finds the channel open, empty and its receiver waiting calls fn with the
  // value instead of queueing it and waking the receiver; when fn returns false the value is
  // queued after all (fn must then have left it as it was). The receiver is thus woken only
  // for values that fn declines. Calls of fn may come from several threads at once; fn
  // serialises what it shares with the receiver. Setting another fn (or none) waits until
  // calls of the previous one have returned, so its captures may go after that.
  void set_direct(std::function<bool(T&)> fn) {
    std::unique_lock<std::mutex> l(m_);
    direct_.reset();
    cv_.wait(l, [&] { return direct_calls_ == 0; });
    if (fn) direct_ = std::make_shared<std::function<bool(T&)>>(std::move(fn));
  }

  bool ready() const override {
    std::lock_guard<std::mutex> l(m_);
    return !q_.empty() || closed_;
  }
  void add_waiter(const std::shared_ptr<detail::Waiter>& w) const override {
    std::lock_guard<std::mutex> l(m_);
    waiters_.push_back(w);
  }
  void remove_waiter(const detail::Waiter* w) const override {
    std::lock_guard<std::mutex> l(m_);
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(), [w](const auto& p) { return p.get() == w; }),
                   waiters_.end());
  }

 private:
  // Who is to be woken, gathered under the lock and woken after it is released. Until then
  // the channel (waking_) and each select waiter (a reference) are held, so neither goes
  // away under the hand.
  class Wake {
   public:
    Wake() = default;
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    Wake(Wake&& o) noexcept : ch_(std::exchange(o.ch_, nullptr)), waiters_(std::move(o.waiters_)) {}
    ~Wake() { run(); }
    // selects: whether the selects waiting on the channel are to be woken too (they wait
    // for values, not for room).
    void add(const Channel* ch, bool selects) {
      if (ch_ == nullptr) {
        ch_ = ch;
        ch_->waking_.fetch_add(1, std::memory_order_relaxed);
      }
      if (selects && waiters_.empty()) waiters_ = ch_->waiters_;
    }
    void run() {
      if (ch_ == nullptr) return;
      ch_->cv_.notify_all();
      for (const auto& w : waiters_) w->fire();
      waiters_.clear();
      std::exchange(ch_, nullptr)->waking_.fetch_sub(1, std::memory_order_release);
    }

   private:
    const Channel* ch_ = nullptr;
    std::vector<std::shared_ptr<detail::Waiter>> waiters_;
  };

  Wake wake_locked() const {
    Wake w;
    w.add(this, true);
    return w;
  }

  std::optional<T> take_locked(Wake& w) {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    ++taken_;
    w.add(this, false);  // a sender may wait for room, or for its hand-over to be taken
    return v;
  }

  bool send_impl(T v, std::optional<Deadline> deadline, const std::stop_token* stop) {
    // The callback takes the mutex, so it is made before the lock is taken (it runs at once
    // for a token already stopped) and destroyed after the lock is released (its destructor
    // waits for a run in progress on another thread). Declared first, so destroyed last.
    std::optional<std::stop_callback<std::function<void()>>> cb;
    if (stop != nullptr) {
      cb.emplace(*stop, std::function<void()>([this] {
                   std::lock_guard<std::mutex> g(m_);
                   cv_.notify_all();
                 }));
    }
    std::unique_lock<std::mutex> l(m_);
    if (direct_ && !closed_ && q_.empty() && receivers_ > 0 && capacity_ != 0) {
      auto fn = direct_;
      ++direct_calls_;
      l.unlock();
      bool took = false;
      try {
        took = (*fn)(v);
      } catch (...) {
        l.lock();
        if (--direct_calls_ == 0) cv_.notify_all();
        throw;
      }
      l.lock();
      if (--direct_calls_ == 0 && !direct_) cv_.notify_all();  // set_direct may wait for it
      if (took) return true;
    }
    auto stopped = [&] { return stop != nullptr && stop->stop_requested(); };
    size_t limit = capacity_ == 0 ? 1 : capacity_;
    auto can = [&] { return closed_ || q_.size() < limit || stopped(); };
    if (!wait_locked(l, can, deadline)) return false;
    if (closed_ || stopped()) return false;
    q_.push_back(std::move(v));
    uint64_t mine = ++pushed_;
    if (capacity_ != 0) {
      Wake w = wake_locked();
      l.unlock();
      w.run();
      return true;
    }
    {
      // Wakes the receiver while holding the lock: the hand-over waits on it below anyway.
      Wake w = wake_locked();
      w.run();
    }
    {
      // Hand-over: wait until a receiver took it (values leave in order).
      auto taken = [&] { return taken_ >= mine || closed_ || stopped(); };
      if (!wait_locked(l, taken, deadline) || taken_ < mine) {
        // Not taken: withdraw it if it is still ours, so a late receiver cannot see it.
        if (!q_.empty() && taken_ + q_.size() == mine) {
          q_.pop_back();
          --pushed_;
        }
        return taken_ >= mine;
      }
    }
    return true;
  }

  std::optional<T> recv_impl(std::optional<Deadline> deadline) {
    std::unique_lock<std::mutex> l(m_);
    ++receivers_;
    auto can = [&] { return !q_.empty() || closed_; };
    bool got = wait_locked(l, can, deadline);
    --receivers_;
    if (!got) return std::nullopt;
    Wake w;
    auto v = take_locked(w);
    l.unlock();
    w.run();
    return v;
  }

  template <typename Pred>
  bool wait_locked(std::unique_lock<std::mutex>& l, Pred pred, std::optional<Deadline> deadline) {
    if (deadline) return cv_.wait_until(l, *deadline, pred);
    cv_.wait(l, pred);
    return true;
  }

  const size_t capacity_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<T> q_;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
  size_t receivers_ = 0;
  bool closed_ = false;
  std::shared_ptr<std::function<bool(T&)>> direct_;
  int direct_calls_ = 0;
  mutable std::vector<std::shared_ptr<detail::Waiter>> waiters_;
  mutable std::atomic<int> waking_{0};
};

inline constexpr int kSelectStopped = -1;
inline constexpr int kSelectTimeout = -2;

// Waits until one of `chans` is ready to receive from (a value is there or it is closed),
// the stop token is triggered, or the deadline passes. Returns the index of the first ready
// channel in the list, kSelectStopped, or kSelectTimeout. The caller then receives with
// try_recv (another receiver may have been faster: try_recv may still come back empty).
int select(std::initializer_list<const Selectable*> chans, const std::stop_token* stop = nullptr,
           std::optional<Deadline> deadline = std::nullopt);
int select(const std::vector<const Selectable*>& chans, const std::stop_token* stop = nullptr,
           std::optional<Deadline> deadline = std::nullopt);

}  // namespace qz::kit
