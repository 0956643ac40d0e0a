// One tick source shared by many named subscribers.
//
// The agent makes one Ticker at start-up (`New(1s, 1s)`: one tick a second, aligned to whole
// seconds of the wall clock) and every periodic task subscribes to it under its own name.
// Each subscriber has a one-slot channel: a tick that finds the previous one unread replaces
// it and is counted as dropped, so a slow subscriber never delays the source or the others.
// A subscriber may thin its ticks to one every N with a phase (`SetPeriod`), and a task whose
// ticks would find nothing to do may take none until something is to be done (`Idle`).
//
// Shutdown: `Stop` ends the ticks and closes every subscriber's channel; `FinishCh` closes
// once the ticker is stopped and every subscriber has unsubscribed, so the shutdown can wait
// for the tasks to leave their loops. A placeholder (`DrySubscribe`) holds a name for a task
// that takes no ticks, so that the shutdown waits for it too.
//
// Calling order of a periodic task: Subscribe(name), optionally SetPeriod, C(), a loop over
// the ticks that ends when the channel is closed, and Unsubscribe() on every way out.
//
// Thread-safety: every operation of a Ticker and of its Subscribers may be called from any
// thread; one mutex per ticker guards all of them. Receiving from C() needs no lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "kit/channel.h"

namespace qz::polytick {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
// Carries the wall-clock time of each tick; closed when the subscription ends.
using TickChannel = kit::Channel<Time>;
// Carries no values: closing it is the signal.
using SignalChannel = kit::Channel<bool>;

// The ticks an idle spell passed over (see Subscriber::Idle).
struct Passed {
  int64_t count = 0;
  std::optional<Time> last;  // the latest of them
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Marks the subscriber started (no tick is delivered before) and returns its channel.
  virtual TickChannel& C() = 0;
  virtual const std::string& Name() const = 0;
  // Closes the channel; the name stays registered until Unsubscribe.
  virtual void Nuke() = 0;
  // With 1 <= pct <= 99, closes the channel once fewer than 100 - pct percent of the last
  // 32 ticks were delivered; any other value turns the rule off.
  virtual void NukeOnDroppedRate(int pct) = 0;
  virtual bool NukedByDroppedRate() = 0;
  // Delivers every `period` ticks; `phase` in [0, period) puts the first delivery on the
  // (period - phase)-th tick, any other phase on the next one. A period below 1 stops
  // deliveries until a later SetPeriod with a period of at least 1.
  virtual void SetPeriod(int period, int phase) = 0;
  // Leaves the registry (only the first call does) and closes the channel.
  virtual void Unsubscribe() = 0;

  // Idle spells, for a task whose ticks would do nothing until data arrives or a moment comes.
  // Idle starts one, unless a tick is already waiting in the channel (then it returns false).
  // During the spell a tick is delivered only when the wake condition holds for that tick's
  // time, or when it is the `within`-th tick from the call (within >= 1); the others are
  // passed over: not delivered, not dropped, not counted by the drop-rate rule. A delivery
  // or Busy ends the spell. Closing the channel (Stop, Nuke, Unsubscribe) works as ever.
  // The ticks that fall to the period are not offered to the spell.
  //
  // The wake condition is called on the tick task under the ticker's mutex, only during a
  // spell: it must be quick, must not throw and must not call the ticker. The task may thus
  // let it read its own state as long as it changes that state only outside spells (after a
  // delivery, or after Busy). SetWake replaces it (an empty one: no wake but `within`), ends
  // any spell, and returns once the old one is no longer running.
  //
  // TakePassed returns the ticks passed over since its previous call and forgets them, so a
  // task that counts ticks can count those too. A subscriber that does not idle (the default
  // implementations) delivers every tick.
  virtual void SetWake(std::function<bool(Time)> wake) { (void)wake; }
  virtual bool Idle(int64_t within) {
    (void)within;
    return false;
  }
  virtual void Busy() {}
  virtual Passed TakePassed() { return {}; }
};

// A task's side of idling: sets the wake condition for its own lifetime and clears it on the
// way out, so the ticker never calls a condition whose captures are gone; remembers whether it
// started a spell, so Busy costs nothing when none runs. With a null subscriber every call is
// a no-op (the task then takes every tick). Owned by the task's thread.
class Idler {
 public:
  Idler(Subscriber* sub, std::function<bool(Time)> wake) : sub_(sub) {
    if (sub_ != nullptr) sub_->SetWake(std::move(wake));
  }
  ~Idler() {
    if (sub_ != nullptr) sub_->SetWake({});
  }
  Idler(const Idler&) = delete;
  Idler& operator=(const Idler&) = delete;

  bool Idle(int64_t within = 0) {
    idle_ = sub_ != nullptr && sub_->Idle(within);
    return idle_;
  }
  // Ends the spell before the task changes what the wake condition reads; returns what it
  // passed over.
  Passed Busy() {
    if (!idle_) return {};
    idle_ = false;
    sub_->Busy();
    return sub_->TakePassed();
  }
  // After a tick was received (the delivery ended any spell).
  Passed Woken() {
    idle_ = false;
    return sub_ != nullptr ? sub_->TakePassed() : Passed{};
  }
  bool idle() const { return idle_; }

 private:
  Subscriber* const sub_;
  bool idle_ = false;
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Ticks dropped for any subscriber since creation.
  virtual int64_t Dropped() = 0;
  // Each registered subscriber's dropped count, plus "ticker" with the total.
  virtual std::map<std::string, int64_t> DroppedDetails() = 0;
  // A placeholder subscription whose channel is closed from the start.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  virtual SignalChannel& FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  // Idempotent.
  virtual void Stop() = 0;
  virtual SignalChannel& StopCh() = 0;
  virtual bool Stopped() = 0;
  // A new subscription; one of the same name is closed and replaced (its dropped count is
  // taken over, and its own later Unsubscribe leaves the new one alone). After Stop the
  // channel is closed at once.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // Stops the ticker when `token` is triggered.
  virtual Ticker& WithContext(std::stop_token token) = 0;
};

// The wall clock the tick task reads and its way of waiting. The system one waits on elapsed
// (steady) time, so a step of the wall clock shows at the task's next reading, as on a real
// host; a test hands in a fake that steps both by hand. Called only by the tick task.
class TickClock {
 public:
  virtual ~TickClock() = default;
  virtual Time Now() = 0;
  // Waits `d` of elapsed time with `lock` released, ending early only when `wake` is notified
  // and `stopped()` holds. Returns stopped().
  virtual bool Sleep(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d,
                     const std::function<bool()>& stopped) = 0;
};
std::shared_ptr<TickClock> SystemTickClock();

// Starts a ticker of `period` (which must be positive) on `clock`. With offset >= 0 the ticks
// fall on Unix time = offset (mod period), the first one at the first such instant; with a
// negative offset the first tick comes one period after the start. A tick is never repeated
// for a slot: a task that wakes more than a period late, or a wall clock stepped forward,
// gives one tick at once and the next at the next aligned instant. A step of the wall clock
// by more than a period either way re-aligns the ticks to the new time; a step backward
// gives the next tick at the first aligned instant of the new time, not after the old one,
// and one made while the task waits for a tick gives that tick when it is due by elapsed
// time, with the new time, so that no slot is lost to the step.
std::shared_ptr<Ticker> New(std::chrono::nanoseconds period, std::chrono::nanoseconds offset);
std::shared_ptr<Ticker> New(std::chrono::nanoseconds period, std::chrono::nanoseconds offset,
                            std::shared_ptr<TickClock> clock);

// How long from `now` (Unix time) to the next instant at `offset` (mod `period`); 0 when now
// is such an instant. 0 <= offset <= period (an offset of one period: a whole period when now
// is on such an instant).
std::chrono::nanoseconds UntilAligned(std::chrono::nanoseconds now, std::chrono::nanoseconds period,
                                      std::chrono::nanoseconds offset);

// A ticker without a tick task, for tests: each Tick(t) delivers one tick as the task
// would; Stop closes the channels at once, as the task does when it ends.
class ManualTicker : public Ticker {
 public:
  virtual void Tick(Time t) = 0;
};
std::shared_ptr<ManualTicker> NewManual();

}  // namespace qz::polytick
