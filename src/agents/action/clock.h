// The time source of action timers: the present instant and one-shot timers. The real one
// keeps every pending one-shot on one service thread; tests step a fake one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace qz::action {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// A pending one-shot timer.
class OneShot {
 public:
  virtual ~OneShot() = default;
  // Cancels the timer. True when it had not fired yet (its function will never run);
  // false when it has fired already. Safe from any thread, at most one caller wins.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The instant that durations are measured on.
  virtual Instant Now() = 0;
  // The wall-clock time stamped on events.
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  // Runs fn(firing instant) once, `after` from now, on a task of its own, unless stopped
  // first.
  virtual std::unique_ptr<OneShot> AfterFunc(Duration after, std::function<void(Instant)> fn) = 0;
};

// The steady and system clocks, with one service thread for the one-shots.
std::shared_ptr<Clock> RealClock();

}  // namespace qz::action
