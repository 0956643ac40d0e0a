#include "core/polytick/polytick.h"

#include <atomic>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "kit/panic.h"
#include "kit/task.h"

namespace qz::polytick {
namespace {

using std::chrono::nanoseconds;

// Delivery history of the drop-rate rule: bit 0 is the latest outcome (1 = delivered).
struct MovingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;
  // True only once 31 outcomes were recorded before this one.
  bool addSample(bool success) {
    val = (val << 1) | (success ? 1u : 0u);
    if (samples == 31) return true;
    ++samples;
    return false;
  }
  int percentSuccess() const { return std::popcount(val) * 100 / 32; }
};

struct SubState {
  explicit SubState(std::string n) : name(std::move(n)) {}
  const std::string name;
  TickChannel ch{1};
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  bool nukedByLostTicks = false;
  bool lastTickLost = false;
  int64_t dropped = 0;
  int period = 1;
  int ticksToSkip = 0;
  int minSuccessPct = 0;
  MovingAverage successPct;
  // The idle spell: its wake condition, whether one runs, the ticks until its forced end
  // (0: none), and what it passed over that TakePassed has not yet returned.
  std::function<bool(Time)> wake;
  bool idle = false;
  int64_t idleLeft = 0;
  Passed passed;
};

class TickerImpl;

class SubscriberImpl final : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<TickerImpl> owner, std::shared_ptr<SubState> st)
      : owner_(std::move(owner)), st_(std::move(st)) {}
  TickChannel& C() override;
  const std::string& Name() const override { return st_->name; }
  void Nuke() override;
  void NukeOnDroppedRate(int pct) override;
  bool NukedByDroppedRate() override;
  void SetPeriod(int period, int phase) override;
  void Unsubscribe() override;
  void SetWake(std::function<bool(Time)> wake) override;
  bool Idle(int64_t within) override;
  void Busy() override;
  Passed TakePassed() override;

 private:
  std::shared_ptr<TickerImpl> owner_;
  std::shared_ptr<SubState> st_;
};

class TickerImpl final : public ManualTicker, public std::enable_shared_from_this<TickerImpl> {
 public:
  explicit TickerImpl(bool manual) : manual_(manual) {}

  // Read without the mutex: the drop reporter asks every second, right at the tick, while
  // the tick task may still hold the mutex delivering to the others.
  int64_t Dropped() override { return droppedSeen_.load(std::memory_order_relaxed); }

  std::map<std::string, int64_t> DroppedDetails() override {
    std::lock_guard<std::mutex> l(mux);
    std::map<std::string, int64_t> m;
    for (const auto& [name, s] : subscribers_) m[name] = s->dropped;
    m["ticker"] = dropped_;
    return m;
  }

  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override { return subscribe(name, true); }
  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override { return subscribe(name, false); }

  SignalChannel& FinishCh() override { return finishCh_; }
  SignalChannel& StopCh() override { return stopCh_; }

  bool IsSubscribed(const std::string& name) override {
    std::lock_guard<std::mutex> l(mux);
    return subscribers_.count(name) != 0;
  }

  void Stop() override {
    std::lock_guard<std::mutex> l(mux);
    if (stopChClosed_) return;
    stopChClosed_ = true;
    stoppedSeen_.store(true, std::memory_order_release);
    stopCh_.close();
    timerRunning_ = false;
    wake_.notify_all();
    if (manual_) closeAllLocked();
    maybeFinishLocked();
  }

  bool Stopped() override { return stoppedSeen_.load(std::memory_order_acquire); }

  Ticker& WithContext(std::stop_token token) override {
    auto cb = std::make_unique<std::stop_callback<std::function<void()>>>(
        token, std::function<void()>([self = weak_from_this()] {
          if (auto t = self.lock()) t->Stop();
        }));
    std::lock_guard<std::mutex> l(mux);
    contexts_.push_back(std::move(cb));
    return *this;
  }

  void Tick(Time t) override {
    std::lock_guard<std::mutex> l(mux);
    deliverLocked(t);
  }

  // The tick task.
  void run(nanoseconds period, nanoseconds offset, TickClock& clock) {
    auto ns = [](Time t) { return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()); };
    auto stopped = [this] { return stopChClosed_; };
    std::unique_lock<std::mutex> l(mux);
    const bool aligned = offset >= nanoseconds(0);
    // The first instant after `now` at which a tick is due.
    auto following = [&](nanoseconds now) {
      nanoseconds n = aligned ? now + UntilAligned(now, period, offset) : now + period;
      return n == now ? n + period : n;
    };
    if (aligned) clock.Sleep(wake_, l, UntilAligned(ns(clock.Now()), period, offset), stopped);
    if (stopChClosed_) {
      closeAllLocked();
      maybeFinishLocked();
      return;
    }
    timerRunning_ = true;
    // The next tick's wall-clock instant. Waits are recomputed from the wall clock on every
    // pass so the ticks stay on the aligned instants; a jump of the clock re-aligns.
    nanoseconds next = ns(clock.Now()) + period;
    if (aligned) {
      const Time t = clock.Now();
      deliverLocked(t);  // the first tick comes at the aligned instant itself
      next = following(ns(t));
    }
    while (!stopChClosed_) {
      nanoseconds now = ns(clock.Now());
      nanoseconds wait = next - now;
      if (wait > period || wait < -period) {
        next = following(now);
        wait = next - now;
      }
      if (wait > nanoseconds(0)) {
        if (clock.Sleep(wake_, l, wait, stopped)) break;
        // The whole wait has passed. Short of the tick by a little, the wall clock runs a
        // little slow (a time daemon slewing it): the rest is waited. Short by more than a
        // period, it was stepped back meanwhile: this slot is due now, stamped with the new
        // time, or the step would cost a second of collection.
        const nanoseconds woke = ns(clock.Now());
        if (woke < next && next - woke <= period) continue;
      }
      const Time t = clock.Now();
      deliverLocked(t);
      next += period;
      // Woken a period or more late (a stalled host, or the clock stepped forward): the
      // missed slots are skipped, never delivered in a burst that repeats a second.
      if (next <= ns(t)) next = following(ns(t));
    }
    timerRunning_ = false;
    closeAllLocked();
    maybeFinishLocked();
  }

  std::mutex mux;

  // Everything below is guarded by mux.
  std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry) {
    std::lock_guard<std::mutex> l(mux);
    auto st = std::make_shared<SubState>(name);
    auto it = subscribers_.find(name);
    if (it != subscribers_.end()) {
      SubState& old = *it->second;
      st->dropped = old.dropped;
      closeLocked(old);
      old.unsubscribed = true;
    }
    if (stopChClosed_ || dry) closeLocked(*st);
    subscribers_[name] = st;
    return std::make_shared<SubscriberImpl>(shared_from_this(), st);
  }

  void unsubscribeLocked(SubState& s) {
    if (!s.unsubscribed) {
      s.unsubscribed = true;
      auto it = subscribers_.find(s.name);
      if (it != subscribers_.end() && it->second.get() == &s) subscribers_.erase(it);
    }
    closeLocked(s);
    maybeFinishLocked();
  }

  static void closeLocked(SubState& s) {
    if (s.chClosed) return;
    s.chClosed = true;
    s.ch.close();
  }

 private:
  void closeAllLocked() {
    for (auto& [name, s] : subscribers_) closeLocked(*s);
  }

  void maybeFinishLocked() {
    if (stopChClosed_ && !finishChClosed_ && subscribers_.empty()) {
      finishChClosed_ = true;
      finishCh_.close();
    }
  }

  void deliverLocked(Time t) {
    for (auto& [name, sp] : subscribers_) {
      SubState& s = *sp;
      if (!s.started || s.chClosed) continue;
      // A period of 0 means "never", not "every tick".
      if (s.period < 1) continue;
      if (s.ticksToSkip != 0) {
        --s.ticksToSkip;
        continue;
      }
      s.ticksToSkip = s.period - 1;
      if (s.idle) {
        // A spell leaves the channel empty: nothing can be dropped here.
        const bool forced = s.idleLeft > 0 && --s.idleLeft == 0;
        if (!forced && !(s.wake && s.wake(t))) {
          ++s.passed.count;
          s.passed.last = t;
          continue;
        }
        s.idle = false;
      }
      if (s.ch.try_recv()) {
        ++s.dropped;
        ++dropped_;
        droppedSeen_.store(dropped_, std::memory_order_relaxed);
        if (s.minSuccessPct > 0 && !s.lastTickLost) {
          s.lastTickLost = true;
          if (s.successPct.addSample(false) && s.successPct.percentSuccess() < s.minSuccessPct) {
            s.nukedByLostTicks = true;
            closeLocked(s);
            continue;
          }
        }
      } else if (s.minSuccessPct > 0) {
        s.lastTickLost = false;
        s.successPct.addSample(true);
      }
      s.ch.try_send(t);
    }
  }

  const bool manual_;
  std::map<std::string, std::shared_ptr<SubState>> subscribers_;
  std::condition_variable wake_;
  bool timerRunning_ = false;
  SignalChannel stopCh_{0};
  SignalChannel finishCh_{0};
  bool stopChClosed_ = false;
  bool finishChClosed_ = false;
  int64_t dropped_ = 0;
  // Copies of dropped_ and stopChClosed_ for the readers that take no lock.
  std::atomic<int64_t> droppedSeen_{0};
  std::atomic<bool> stoppedSeen_{false};
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> contexts_;
};

TickChannel& SubscriberImpl::C() {
  std::lock_guard<std::mutex> l(owner_->mux);
  st_->started = true;
  return st_->ch;
}

void SubscriberImpl::Nuke() {
  std::lock_guard<std::mutex> l(owner_->mux);
  TickerImpl::closeLocked(*st_);
}

void SubscriberImpl::NukeOnDroppedRate(int pct) {
  std::lock_guard<std::mutex> l(owner_->mux);
  if (pct >= 1 && pct <= 99) {
    st_->minSuccessPct = 100 - pct;
  } else {
    st_->minSuccessPct = 0;
  }
  st_->successPct = MovingAverage{};
  st_->lastTickLost = false;
}

bool SubscriberImpl::NukedByDroppedRate() {
  std::lock_guard<std::mutex> l(owner_->mux);
  return st_->nukedByLostTicks;
}

void SubscriberImpl::SetPeriod(int period, int phase) {
  std::lock_guard<std::mutex> l(owner_->mux);
  SubState& s = *st_;
  bool changed;
  if (period < 1) {
    s.period = 0;
    changed = true;
  } else {
    changed = period != s.period;
    s.period = period;
    s.ticksToSkip = (phase >= 0 && phase < period) ? period - phase - 1 : 0;
  }
  if (changed && s.started && !s.chClosed) {
    if (s.ch.try_recv() && s.ticksToSkip > 0) --s.ticksToSkip;
  }
}

void SubscriberImpl::SetWake(std::function<bool(Time)> wake) {
  std::function<bool(Time)> old;
  std::lock_guard<std::mutex> l(owner_->mux);
  old.swap(st_->wake);  // destroyed after the lock is released
  st_->wake = std::move(wake);
  st_->idle = false;
}

bool SubscriberImpl::Idle(int64_t within) {
  std::lock_guard<std::mutex> l(owner_->mux);
  SubState& s = *st_;
  if (s.chClosed || s.ch.size() != 0) return false;
  s.idle = true;
  s.idleLeft = within > 0 ? within : 0;
  return true;
}

void SubscriberImpl::Busy() {
  std::lock_guard<std::mutex> l(owner_->mux);
  st_->idle = false;
}

Passed SubscriberImpl::TakePassed() {
  std::lock_guard<std::mutex> l(owner_->mux);
  return std::exchange(st_->passed, Passed{});
}

void SubscriberImpl::Unsubscribe() {
  std::lock_guard<std::mutex> l(owner_->mux);
  owner_->unsubscribeLocked(*st_);
}

}  // namespace

namespace {

class SystemClock final : public TickClock {
 public:
  Time Now() override { return Clock::now(); }
  bool Sleep(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d,
             const std::function<bool()>& stopped) override {
    return wake.wait_for(lock, d, stopped);
  }
};

}  // namespace

std::shared_ptr<TickClock> SystemTickClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::shared_ptr<Ticker> New(std::chrono::nanoseconds period, std::chrono::nanoseconds offset) {
  return New(period, offset, SystemTickClock());
}

std::shared_ptr<Ticker> New(std::chrono::nanoseconds period, std::chrono::nanoseconds offset,
                            std::shared_ptr<TickClock> clock) {
  if (period <= std::chrono::nanoseconds(0)) kit::panic("non-positive interval for polytick.New");
  if (!clock) kit::panic("no clock for polytick.New");
  auto t = std::make_shared<TickerImpl>(false);
  kit::spawn("polytick", [t, period, offset, clock] { t->run(period, offset, *clock); });
  return t;
}

std::shared_ptr<ManualTicker> NewManual() { return std::make_shared<TickerImpl>(true); }

std::chrono::nanoseconds UntilAligned(std::chrono::nanoseconds now, std::chrono::nanoseconds period,
                                      std::chrono::nanoseconds offset) {
  std::chrono::nanoseconds r = now % period;
  if (r < offset) return offset - r;
  if (r > offset) return offset + period - r;
  return std::chrono::nanoseconds(0);
}

}  // namespace qz::polytick
