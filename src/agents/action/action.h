// Action timers: how long an operation of the agent takes.
//
// A caller starts a Timer when an action begins and calls Done when it ends. When the action
// is still running at its stale limit, the timer logs a line and sends an event at once (from
// a task of its own); when the finished action, or the moving average of its run times, took
// longer than its expected maximum, Done logs and sends an event too. In the program the
// events go to the event reporter's channel (NewQueueEventClient), so they meet the API under
// the reporter's rules like every other event.
// So an action that passes its stale limit gives two events: the stale one while it runs
// and the done one when it ends.
//
// A Timer belongs to the task that started it; only its stale report runs elsewhere, on
// values fixed at creation. Done and the stale report race only on the firing, which the
// one-shot's Stop settles, so each report is sent at most once. The package defaults and
// the clock are set during start-up (tests set their own clock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents/action/clock.h"
#include "api-client/records.h"
#include "ewma/ewma.h"
#include "kit/channel.h"
#include "kit/error.h"

namespace qz::api_client {
class Client;
}

namespace qz::action {

inline constexpr std::string_view kDefaultEventType = "Stale Action";
inline constexpr std::string_view kDefaultLevel = "warn";

// Where the reports go.
class EventClient {
 public:
  virtual ~EventClient() = default;
  virtual kit::Error Create(api_client::Event& event) = 0;
};

// The events service of an API client, which must outlive it.
std::shared_ptr<EventClient> NewApiEventClient(api_client::Client& client);
// Hands each report to the event reporter's channel, which must outlive it: the reports then
// go out under the reporter's rules, kept and tried again while the API is away. A report
// that finds the channel full fails with "the event queue is full".
std::shared_ptr<EventClient> NewQueueEventClient(kit::Channel<api_client::Event>& events);

struct TimerOptions {
  Duration MaxExpected{0};  // 0: no limit
  std::string LevelDone;    // "" : "warn"
  std::function<std::string(Duration)> MsgDone;
  std::string EvtTypeDone;  // "": "Stale Action"; the type of both reports
  Duration Stale{0};        // 0: no stale report
  std::string LevelStale;   // "": "warn"
  std::function<std::string(Duration)> MsgStale;
  bool LogCompletion = false;  // a DEBUG line for every completion that is not reported
  std::shared_ptr<EventClient> Events;
};

// The log level of an event level: "crit" ERROR, "info" INFO, "warn" WARN, anything else
// DEBUG.
int LogLevelOf(std::string_view level);

// The package defaults used by Start; set once by the shared start-up.
void SetDefaults(TimerOptions options, std::shared_ptr<EventClient> client, uint64_t host_id);
// Replaces only the defaults' event client (the program routes the reports through its event
// reporter before any timer starts).
void SetDefaultEventClient(std::shared_ptr<EventClient> client);
// The clock of every new timer (the real one by default); null restores the real one.
void SetClock(std::shared_ptr<Clock> clock);

class Timer {
 public:
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Ends the action and returns its run time; later calls return the first run time and
  // do nothing else.
  Duration Done();
  Instant StartTs() const { return start_; }
  // Unset until Done.
  std::optional<Instant> FinishTs() const;
  bool Exceeded() const;

  // Fields the stale report reads; fixed at creation.
  struct Fixed;

 private:
  friend std::unique_ptr<Timer> NewEWMATimer(std::shared_ptr<EventClient>, uint64_t, std::string,
                                             const TimerOptions*, ewma::MovingAverage*);
  Timer() = default;

  std::shared_ptr<const Fixed> fixed_;
  std::shared_ptr<Clock> clock_;
  Duration max_expected_{0};
  std::string level_done_;
  std::function<std::string(Duration)> msg_done_;
  bool log_completion_ = false;
  ewma::MovingAverage* average_ = nullptr;
  std::unique_ptr<OneShot> stale_;
  Instant start_;
  mutable std::mutex m_;
  std::optional<Instant> done_;
  bool exceeded_ = false;
};

// A timer with the package defaults, where a max_expected > 0 and a stale > 0 replace the
// defaults' values.
std::unique_ptr<Timer> Start(std::string action, Duration max_expected, Duration stale);

// The event client is `client` when given, else the options' one, else one that sends
// nothing. options may be null (all defaults); average may be null, and when given it must
// outlive the timer and is fed every run time.
std::unique_ptr<Timer> NewEWMATimer(std::shared_ptr<EventClient> client, uint64_t host_id, std::string action,
                                    const TimerOptions* options, ewma::MovingAverage* average);
std::unique_ptr<Timer> NewTimer(std::shared_ptr<EventClient> client, uint64_t host_id, std::string action,
                                const TimerOptions* options);

}  // namespace qz::action
