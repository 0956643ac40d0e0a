// A subscription that shows a test how its task idles, so that the test can step a manual
// ticker in lockstep with the task and see which ticks the task took.
//
// It forwards every call to a real subscriber (a ManualTicker's) and keeps one timeline of
//   "idle" / "idle(N)"  the task started a spell (N: the within bound),
//   "pass"              the ticker passed a tick over (recorded inside Tick, synchronously),
//   "tick(N)"           the task took a delivered tick, N ticks having been passed over,
//   "busy(N)"           the task ended a spell itself, N ticks having been passed over,
// to which the test adds what the peer received (Note), in the order it happened. A task
// handles its ticks one after the other, so what it sends while handling a tick lands after
// that tick's "tick(N)" and before the next one.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/polytick/polytick.h"
#include "support/waits.h"

namespace qz::test_support {

class IdleProbe final : public polytick::Subscriber {
 public:
  explicit IdleProbe(std::shared_ptr<polytick::Subscriber> inner) : inner_(std::move(inner)) {}

  polytick::TickChannel& C() override { return inner_->C(); }
  const std::string& Name() const override { return inner_->Name(); }
  void Nuke() override { inner_->Nuke(); }
  void NukeOnDroppedRate(int pct) override { inner_->NukeOnDroppedRate(pct); }
  bool NukedByDroppedRate() override { return inner_->NukedByDroppedRate(); }
  void SetPeriod(int period, int phase) override { inner_->SetPeriod(period, phase); }
  void Unsubscribe() override { inner_->Unsubscribe(); }

  // The condition is always wrapped (an empty one never wakes), so that every tick passed
  // over shows.
  void SetWake(std::function<bool(polytick::Time)> wake) override {
    inner_->SetWake([this, wake = std::move(wake)](polytick::Time t) {
      const bool woken = wake && wake(t);
      if (!woken) Note("pass");
      return woken;
    });
  }
  bool Idle(int64_t within) override {
    // Noted before the spell starts, so that it comes before the spell's first "pass".
    std::unique_lock<std::mutex> l(mu_);
    const size_t at = timeline_.size();
    timeline_.push_back(within > 0 ? "idle(" + std::to_string(within) + ")" : "idle");
    l.unlock();
    const bool ok = inner_->Idle(within);
    l.lock();
    if (!ok) {
      timeline_.erase(timeline_.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      ++spells_;
    }
    cv_.notify_all();
    return ok;
  }
  void Busy() override {
    inner_->Busy();
    std::lock_guard<std::mutex> l(mu_);
    busy_ = true;
  }
  polytick::Passed TakePassed() override {
    polytick::Passed p = inner_->TakePassed();
    std::lock_guard<std::mutex> l(mu_);
    timeline_.push_back((busy_ ? "busy(" : "tick(") + std::to_string(p.count) + ")");
    if (!busy_) ++taken_;
    busy_ = false;
    cv_.notify_all();
    return p;
  }

  // Adds a line of the test's own (what the peer received) to the timeline.
  void Note(const std::string& line) {
    std::lock_guard<std::mutex> l(mu_);
    timeline_.push_back(line);
    cv_.notify_all();
  }

  // One tick, in lockstep: returns once the tick was passed over, or once the task took it
  // and (with `parks`) started its next spell. False when that did not happen within
  // testsupport::kStateWait.
  bool Step(polytick::ManualTicker& ticker, polytick::Time t, bool parks = true) {
    size_t spells, taken, size;
    {
      std::lock_guard<std::mutex> l(mu_);
      spells = spells_;
      taken = taken_;
      size = timeline_.size();
    }
    ticker.Tick(t);
    std::unique_lock<std::mutex> l(mu_);
    if (timeline_.size() == size + 1 && timeline_.back() == "pass") return true;
    return cv_.wait_for(l, testsupport::kStateWait, [&] { return taken_ > taken && (!parks || spells_ > spells); });
  }

  // Waits until the timeline holds `line`.
  bool AwaitLine(const std::string& line) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, testsupport::kStateWait,
                        [&] { return std::find(timeline_.begin(), timeline_.end(), line) != timeline_.end(); });
  }

  // Waits until the task has started n spells in all.
  bool AwaitSpells(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, testsupport::kStateWait, [&] { return spells_ >= n; });
  }

  // The timeline with each run of "pass" lines folded into one "pass xN".
  std::vector<std::string> Timeline() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    size_t run = 0;
    auto flush = [&] {
      if (run > 0) out.push_back("pass x" + std::to_string(run));
      run = 0;
    };
    for (const auto& line : timeline_) {
      if (line == "pass") {
        ++run;
        continue;
      }
      flush();
      out.push_back(line);
    }
    flush();
    return out;
  }

 private:
  std::shared_ptr<polytick::Subscriber> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> timeline_;
  size_t spells_ = 0, taken_ = 0;
  bool busy_ = false;
};

}  // namespace qz::test_support
