/*
 * Times named actions and reports those that run long as events, through a pluggable client and
 * clock. Start or NewEWMATimer builds a Timer from process-wide defaults, set with SetDefaults,
 * SetDefaultEventClient and SetClock, or from explicit options. The Timer and its optional stale
 * callback share one Timer::Fixed, so either one can log and send a report. Done closes the timing
 * once, decides whether the action overran and, if so, logs it and sends an event.
 */
#include "agents/action/action.h"

#include <fmt/format.h>

#include "api-client/client.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "kit/text.h"
#include "log/log.h"

namespace qz::action {

// Shared by the Timer and the stale callback; the callback holds its own shared_ptr, so this stays
// alive even if the Timer is destroyed before the callback fires.
struct Timer::Fixed {
  std::string action;
  uint64_t host = 0;
  std::string event_type;
  std::string level_stale;
  std::function<std::string(Duration)> msg_stale;
  std::shared_ptr<EventClient> events;
  std::shared_ptr<Clock> clock;
  Instant start;
};

namespace {

class ApiEvents final : public EventClient {
 public:
  explicit ApiEvents(api_client::Client& c) : c_(c) {}
  kit::Error Create(api_client::Event& e) override { return c_.Events.Create(e).error; }

 private:
  api_client::Client& c_;
};

class QueueEvents final : public EventClient {
 public:
  explicit QueueEvents(kit::Channel<api_client::Event>& c) : c_(c) {}
  kit::Error Create(api_client::Event& e) override {
    // A full queue drops the event rather than blocking; Send only logs the returned error.
    if (!c_.try_send(e)) return kit::Error("the event queue is full");
    return {};
  }

 private:
  kit::Channel<api_client::Event>& c_;
};

class NoEvents final : public EventClient {
 public:
  kit::Error Create(api_client::Event&) override { return {}; }
};

struct Defaults {
  std::mutex m;
  TimerOptions options;
  std::shared_ptr<EventClient> client;
  uint64_t host = 0;
  std::shared_ptr<Clock> clock;
};

// Allocated once and never freed, so the defaults stay usable for as long as the process runs.
Defaults& defaults() {
  static auto* d = new Defaults();
  return *d;
}

std::shared_ptr<Clock> CurrentClock() {
  Defaults& d = defaults();
  std::lock_guard<std::mutex> l(d.m);
  // With no clock set, timers use the real clock.
  return d.clock ? d.clock : RealClock();
}

void Log(int level, std::string_view head, std::string_view message) {
  log::Write(level, "{}: {}", head, message);
}

void Send(const Timer::Fixed& f, std::string_view level, std::string message) {
  api_client::Event e;
  // The event's start is the wall time of sending, not the time the action began.
  e.Start = ts::FromTime(f.clock->WallNow()).value();
  e.UUID = uuid::Rand();
  e.Host = f.host;
  e.Type = f.event_type;
  e.Level = std::string(level);
  e.Message = std::move(message);
  if (kit::Error err = f.events->Create(e))
    log::Warnf("failed to send '{}' event ({}): {}", e.Type, e.Message, err.message());
}

void StaleReport(const Timer::Fixed& f, Instant fired) {
  // Measured from the timer's start to the time the callback fired.
  Duration elapsed = fired - f.start;
  std::string message = f.msg_stale ? f.msg_stale(elapsed)
                                    : fmt::format("Action \"{}\" stale after {}", f.action, kit::format_duration(elapsed));
  Log(LogLevelOf(f.level_stale), f.action, message);
  Send(f, f.level_stale, std::move(message));
}

}  // namespace

std::shared_ptr<EventClient> NewApiEventClient(api_client::Client& client) { return std::make_shared<ApiEvents>(client); }

std::shared_ptr<EventClient> NewQueueEventClient(kit::Channel<api_client::Event>& events) {
  return std::make_shared<QueueEvents>(events);
}

int LogLevelOf(std::string_view level) {
  if (level == "crit") return log::ERROR;
  if (level == "info") return log::INFO;
  if (level == "warn") return log::WARN;
  // Any level other than crit, info or warn, including an empty one, logs at debug.
  return log::DEBUG;
}

void SetDefaults(TimerOptions options, std::shared_ptr<EventClient> client, uint64_t host_id) {
  Defaults& d = defaults();
  std::lock_guard<std::mutex> l(d.m);
  d.options = std::move(options);
  d.client = std::move(client);
  d.host = host_id;
}

void SetDefaultEventClient(std::shared_ptr<EventClient> client) {
  Defaults& d = defaults();
  std::lock_guard<std::mutex> l(d.m);
  d.client = std::move(client);
}

void SetClock(std::shared_ptr<Clock> clock) {
  Defaults& d = defaults();
  std::lock_guard<std::mutex> l(d.m);
  d.clock = std::move(clock);
}

std::unique_ptr<Timer> Start(std::string action, Duration max_expected, Duration stale) {
  TimerOptions o;
  std::shared_ptr<EventClient> client;
  uint64_t host;
  {
    Defaults& d = defaults();
    std::lock_guard<std::mutex> l(d.m);
    o = d.options;
    client = d.client;
    host = d.host;
  }
  // Zero or negative arguments keep the default MaxExpected and Stale.
  if (max_expected > Duration::zero()) o.MaxExpected = max_expected;
  if (stale > Duration::zero()) o.Stale = stale;
  return NewEWMATimer(std::move(client), host, std::move(action), &o, nullptr);
}

std::unique_ptr<Timer> NewTimer(std::shared_ptr<EventClient> client, uint64_t host_id, std::string action,
                                const TimerOptions* options) {
  return NewEWMATimer(std::move(client), host_id, std::move(action), options, nullptr);
}

std::unique_ptr<Timer> NewEWMATimer(std::shared_ptr<EventClient> client, uint64_t host_id, std::string action,
                                    const TimerOptions* options, ewma::MovingAverage* average) {
  static const TimerOptions kNone;
  // A null options pointer gives zero thresholds, empty levels and no custom messages.
  const TimerOptions& o = options ? *options : kNone;
  std::unique_ptr<Timer> t(new Timer());
  auto f = std::make_shared<Timer::Fixed>();
  f->action = std::move(action);
  f->host = host_id;
  f->event_type = o.EvtTypeDone.empty() ? std::string(kDefaultEventType) : o.EvtTypeDone;
  f->level_stale = o.LevelStale.empty() ? std::string(kDefaultLevel) : o.LevelStale;
  f->msg_stale = o.MsgStale;
  // The explicit client wins, then the options' client; with neither, events are silently
  // discarded.
  f->events = client ? client : o.Events ? o.Events : std::make_shared<NoEvents>();
  // The clock is fixed at creation, so a later SetClock does not affect timers that already exist.
  f->clock = CurrentClock();
  t->clock_ = f->clock;
  t->max_expected_ = o.MaxExpected;
  t->level_done_ = o.LevelDone.empty() ? std::string(kDefaultLevel) : o.LevelDone;
  if (o.MsgDone) {
    t->msg_done_ = o.MsgDone;
  } else {
    t->msg_done_ = [name = f->action](Duration d) {
      return fmt::format("Action \"{}\" completed after {}", name, kit::format_duration(d));
    };
  }
  t->log_completion_ = o.LogCompletion;
  t->average_ = average;
  t->start_ = f->start = f->clock->Now();
  t->fixed_ = f;
  // With no positive Stale, no stale report is ever made and Done's fired stays false.
  if (o.Stale > Duration::zero()) {
    t->stale_ = f->clock->AfterFunc(o.Stale, [f](Instant fired) { StaleReport(*f, fired); });
  }
  return t;
}

Timer::~Timer() = default;

std::optional<Instant> Timer::FinishTs() const {
  std::lock_guard<std::mutex> l(m_);
  return done_;
}

bool Timer::Exceeded() const {
  std::lock_guard<std::mutex> l(m_);
  return exceeded_;
}

Duration Timer::Done() {
  std::lock_guard<std::mutex> l(m_);
  // Done works only once: later calls return the first elapsed time and never log or send again.
  if (done_) return *done_ - start_;
  Instant done = clock_->Now();
  done_ = done;
  Duration elapsed = done - start_;
  bool fired = false;
  // Stop returning false means the stale callback already ran, which counts as exceeded.
  if (stale_) fired = !stale_->Stop();
  std::string message;
  bool exceeded;
  // With an average, the message and the threshold use the updated moving average, while the
  // caller still gets the raw elapsed time. For example, with MaxExpected at 2s and an average
  // that becomes 2.5s, a 1s run is still reported as exceeded.
  if (average_) {
    average_->Add(static_cast<double>(elapsed.count()));
    // The average holds Duration counts as doubles, and this truncates it back to whole ticks.
    auto x = Duration(static_cast<int64_t>(average_->Value()));
    message = msg_done_(x);
    exceeded = fired || (max_expected_ > Duration::zero() && x > max_expected_);
  } else {
    message = msg_done_(elapsed);
    exceeded = fired || (max_expected_ > Duration::zero() && elapsed > max_expected_);
  }
  exceeded_ = exceeded;
  if (exceeded) {
    // Logged under the event type rather than the action name.
    Log(LogLevelOf(level_done_), fixed_->event_type, message);
    // The done report carries the done level; the rest is the stale report's record.
    Send(*fixed_, level_done_, std::move(message));
  } else if (log_completion_) {
    // A run within limits sends nothing, and is logged at debug only when LogCompletion is set.
    Log(log::DEBUG, fixed_->event_type, message);
  }
  return elapsed;
}

}  // namespace qz::action
