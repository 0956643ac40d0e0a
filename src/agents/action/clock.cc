#include "agents/action/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "kit/task.h"

namespace qz::action {

namespace {

class Service : public std::enable_shared_from_this<Service> {
 public:
  // The timer task is woken only for a timer due before the instant it already waits for:
  // timers that are started and stopped again every second (an action that ends well within
  // its stale limit) then cost no wake-up each.
  uint64_t Add(Instant at, std::function<void(Instant)> fn) {
    std::unique_lock<std::mutex> l(m_);
    if (!started_) {
      started_ = true;
      // The service lives as long as the process; timers are few and rare.
      kit::spawn("action-timers", [self = shared_from_this()] { self->Run(); }).detach();
    }
    uint64_t id = ++next_;
    pending_.emplace(id, Entry{at, std::move(fn)});
    by_time_.emplace(at, id);
    const bool sooner = at < waiting_until_;
    if (sooner) waiting_until_ = at;  // no second wake-up for a later timer before Run looks again
    l.unlock();
    if (sooner) cv_.notify_all();
    return id;
  }

  bool Cancel(uint64_t id) {
    std::lock_guard<std::mutex> l(m_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    auto range = by_time_.equal_range(it->second.at);
    for (auto t = range.first; t != range.second; ++t) {
      if (t->second == id) {
        by_time_.erase(t);
        break;
      }
    }
    pending_.erase(it);
    return true;
  }

 private:
  struct Entry {
    Instant at;
    std::function<void(Instant)> fn;
  };

  void Run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      if (by_time_.empty()) {
        waiting_until_ = Instant::max();
        cv_.wait(l);
        continue;
      }
      auto first = by_time_.begin();
      Instant at = first->first;
      if (std::chrono::steady_clock::now() < at) {
        waiting_until_ = at;
        cv_.wait_until(l, at);
        continue;
      }
      waiting_until_ = Instant::min();  // busy: Add need not wake it
      uint64_t id = first->second;
      by_time_.erase(first);
      auto it = pending_.find(id);
      std::function<void(Instant)> fn = std::move(it->second.fn);
      pending_.erase(it);
      l.unlock();
      // A report may wait on the network; it must not hold up the other timers.
      Instant fired = std::chrono::steady_clock::now();
      kit::spawn("action-stale", [fn = std::move(fn), fired] { fn(fired); }).detach();
      l.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  // The instant the timer task waits for (max: for the next Add; min: it is not waiting).
  Instant waiting_until_ = Instant::max();
  uint64_t next_ = 0;
  std::map<uint64_t, Entry> pending_;
  std::multimap<Instant, uint64_t> by_time_;
};

class ServiceShot final : public OneShot {
 public:
  ServiceShot(std::shared_ptr<Service> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  bool Stop() override { return s_->Cancel(id_); }

 private:
  std::shared_ptr<Service> s_;
  uint64_t id_;
};

class Real final : public Clock {
 public:
  Instant Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  std::unique_ptr<OneShot> AfterFunc(Duration after, std::function<void(Instant)> fn) override {
    uint64_t id = service_->Add(Now() + after, std::move(fn));
    return std::make_unique<ServiceShot>(service_, id);
  }

 private:
  std::shared_ptr<Service> service_ = std::make_shared<Service>();
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static auto* c = new std::shared_ptr<Clock>(std::make_shared<Real>());
  return *c;
}

}  // namespace qz::action
