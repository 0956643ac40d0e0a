// The registry of task statuses and the State handles that write into it.
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "agents/checkin/checkin.h"
#include "agents/checkin/registry.h"
#include "kit/panic.h"
#include "kit/task.h"
#include "log/log.h"

namespace qz::checkin {

namespace detail {

// A function-local static is initialised once even when threads race on the first call, so every
// caller gets the same Registry.
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: tasks may report during exit
  return *r;
}

std::chrono::system_clock::time_point now() {
  Registry& r = registry();
  Clock c;
  {
    std::lock_guard<std::mutex> l(r.clock_mu);
    c = r.clock;
  }
  // The clock is copied under clock_mu and called after the lock is released, so a slow clock
  // never blocks SetClock; an unset clock falls back to the system clock.
  return c ? c() : std::chrono::system_clock::now();
}

}  // namespace detail

using detail::registry;

void SetClock(Clock clock) {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.clock_mu);
  r.clock = std::move(clock);
}

namespace {

// Maps the status before exit to an exit word: none, OK, started or an earlier clean exit give
// kExitedOK; a warning gives kExitedWarn; anything else, such as the kError that ExitPanicked
// stores just before, gives kExited.
std::string exited_word(const std::string* previous) {
  if (previous == nullptr || *previous == kOK || *previous == kStarted || *previous == kExitedOK) {
    return std::string(kExitedOK);
  }
  if (*previous == kWarn || *previous == kExitedWarn) return std::string(kExitedWarn);
  return std::string(kExited);
}

// Keeps the text after the last blank: "1.2 abc" gives "abc". No blank, or only a leading one,
// gives empty.
std::string sha_of(std::string_view build_version) {
  size_t blank = build_version.rfind(' ');
  if (blank == std::string_view::npos || blank == 0) return "";
  return std::string(build_version.substr(blank + 1));
}

// Where a write takes both locks, mu_ is taken before the registry's mu.
class CheckinState final : public State, public std::enable_shared_from_this<CheckinState> {
 public:
  explicit CheckinState(std::string name) : name_(std::move(name)) {}

  void CondOk(bool ok) override { set(ok ? kOK : kError, ""); }
  void Error(std::string_view text) override { set(kError, text); }
  void Ok() override { set(kOK, ""); }
  void Unfinished(std::string_view text) override { set(kUnfinished, text); }
  void Warn(std::string_view text) override { set(kWarn, text); }

  void Exit() override {
    // Any exception still unwinding records the task as panicked instead of cleanly exited.
    if (std::uncaught_exceptions() > 0) {
      ExitPanicked("panic");
      return;
    }
    set(kExited, "");
  }

  // The error is stored first, so the following kExited becomes kExited rather than kExitedOK.
  void ExitPanicked(std::string_view message) override {
    set(kError, message);
    set(kExited, "");
  }

  // Reads the shared entry, so it also shows the watcher's kTimeout and the converted exit word.
  std::string Get() const override {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.tasks.find(name_);
    return it == r.tasks.end() ? "" : it->second.status;
  }

  std::string Name() const override { return name_; }

  void Subscribe(Callback cb) override {
    std::lock_guard<std::mutex> l(mu_);
    cb_ = std::move(cb);
  }

  // Starts the silence watcher; it holds only a weak reference, so a dropped State ends it.
  void watch(std::chrono::nanoseconds d) {
    {
      std::lock_guard<std::mutex> l(mu_);
      last_ = detail::now();
      watching_ = true;
    }
    std::weak_ptr<CheckinState> weak = shared_from_this();
    kit::spawn("checkin-watch", [weak, d] { watcher(weak, d); });
  }

 private:
  // mu_ is held across the registry write and the callback, so callbacks for one task run one at a
  // time in write order. A callback must not call this State again, because mu_ is not recursive.
  void set(std::string_view word, std::string_view event) {
    std::lock_guard<std::mutex> l(mu_);
    // Each State takes exactly one kExited. Any later write panics.
    if (exited_) kit::panic("checkin " + std::string(word) + " for exited " + name_);
    std::string stored = Update(name_, word, event);
    if (watching_) last_ = detail::now();
    if (word == kExited) {
      exited_ = true;
      cv_.notify_all();
    }
    if (cb_) cb_(stored);
  }

  // self is held through each wait, so a dropped State ends the watcher only at the next round.
  static void watcher(std::weak_ptr<CheckinState> weak, std::chrono::nanoseconds d) {
    std::chrono::nanoseconds sleep = d;
    std::optional<std::chrono::system_clock::time_point> last_warning;
    bool timed_out = false;
    for (;;) {
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock<std::mutex> l(self->mu_);
      if (self->exited_) return;
      // The wait uses the real clock; elapsed time is read from the package clock.
      self->cv_.wait_for(l, sleep, [&] { return self->exited_; });
      if (self->exited_) return;
      auto now = detail::now();
      auto elapsed = now - self->last_;
      // The watcher sleeps out the rest of the period. For example, with d=10s and the last write
      // 4s ago, it sleeps 6s.
      if (elapsed < d) {
        sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(d - elapsed);
        timed_out = false;
        continue;
      }
      // kTimeout is written once per silent stretch. timed_out clears only when a newer write is
      // seen.
      if (!timed_out) {
        std::string stored = Update(self->name_, kTimeout, "");
        if (self->cb_) self->cb_(stored);
      }
      // The warning repeats at most about once a minute. For example, with d=20s it is logged on
      // every third round.
      if (!last_warning || now - *last_warning > std::chrono::nanoseconds(59'999'999'999)) {
        log::Warnf("checkin timeout for {}", self->name_);
        last_warning = now;
      }
      sleep = d;
      timed_out = true;
    }
  }

  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::system_clock::time_point last_;
  bool watching_ = false;
  Callback cb_;
  bool exited_ = false;
};

}  // namespace

// The count of exceptions already in flight is recorded, so a guard built inside a handler still
// exits cleanly unless a new exception unwinds past it.
ExitGuard::ExitGuard(StatePtr state) : state_(std::move(state)), uncaught_(std::uncaught_exceptions()) {}

ExitGuard::~ExitGuard() {
  if (!state_) return;
  if (std::uncaught_exceptions() > uncaught_) {
    state_->ExitPanicked("panic");
  } else {
    state_->Exit();
  }
}

void RunTask(const StatePtr& state, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    // The description is recorded before rethrowing, so the caller still sees the failure.
    state->ExitPanicked(kit::describe_current_exception());
    throw;
  }
  state->Exit();
}

void Setup(std::string agent_name, std::string version, std::string_view build_version,
           api_client::Client* client) {
  Registry& r = registry();
  // The time is read before r.mu is taken, so the clock never runs under the registry lock.
  auto now = ts::FromTime(detail::now());
  std::lock_guard<std::mutex> l(r.mu);
  r.agent.pid = ::getpid();
  r.agent.version = std::move(version);
  r.agent.started = now;
  r.agent.ts = now;
  r.agent.sha = sha_of(build_version);
  r.client = client;
  r.agent_name = std::move(agent_name);
}

// Replaces the whole entry and drops the earlier event text. It returns the word actually stored,
// which is what callbacks receive.
std::string Update(const std::string& name, std::string_view word, std::string_view event) {
  Registry& r = registry();
  auto now = ts::FromTime(detail::now());
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.tasks.find(name);
  std::string stored(word);
  if (word == kExited) stored = exited_word(it == r.tasks.end() ? nullptr : &it->second.status);
  r.tasks[name] = TaskStatus{name, stored, std::string(event), now};
  return stored;
}

StatePtr Start(std::string name) { return StartWithTimeout(std::move(name), std::chrono::nanoseconds(0)); }

StatePtr StartWithTimeout(std::string name, std::chrono::nanoseconds timeout) {
  log::Debugf("checkin start for {}", name);
  // make_shared is needed because watch calls shared_from_this. Starting a name that is already
  // present overwrites its entry.
  auto s = std::make_shared<CheckinState>(name);
  Update(name, kStarted, "");
  if (timeout > std::chrono::nanoseconds(0)) s->watch(timeout);
  return s;
}

AgentStatus Snapshot() {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  AgentStatus a = r.agent;
  a.tasks.clear();
  // Tasks come out in name order, the map's key order.
  for (const auto& [_, t] : r.tasks) a.tasks.push_back(t);
  return a;
}

// The clock and any live State handles are left as they are. A handle's next write recreates its
// entry.
void ResetForTest() {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  r.tasks.clear();
  r.agent = AgentStatus{};
  r.client = nullptr;
  r.agent_name.clear();
}

}  // namespace qz::checkin
