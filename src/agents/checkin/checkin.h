// Check-in: one status line per long-lived task of the agent, reported with the agent's
// identity to the hosted API once a minute, plus the agent's start-up and shutdown events.
//
// Each task takes a `State` named after itself (Start), reports Ok, Warn, Error or
// Unfinished every time it runs and calls Exit on every way out of its body (ExitGuard does
// that for a scope, including the way out by an exception). Records are never removed:
// an exited task keeps reporting its final word, and a new State of the same name carries
// on the same record.
//
// Thread-safety: every function here may be called from any thread. A State's own mutex is
// taken before the registry's mutex; a subscriber callback runs under the State's mutex and
// must not call back into the same State.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts/ts.h"
#include "kit/channel.h"

namespace qz::api_client {
class Client;
}

namespace qz::checkin {

// The status words.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// The handle a long-lived task reports to. After Exit any further status panics with
// "checkin <word> for exited <name>".
class State {
 public:
  using Callback = std::function<void(const std::string& stored_word)>;

  virtual ~State() = default;
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // "OK" when ok, else "Error"; empty event either way.
  virtual void CondOk(bool ok) = 0;
  virtual void Error(std::string_view text) = 0;
  // Marks the end of the task. Called while an exception unwinds the stack (from a
  // destructor such as ExitGuard's), it stores "Error" first, so the record ends "Exited".
  virtual void Exit() = 0;
  // Ends the task after it failed with `message` (a panic caught by the caller, who
  // re-raises it): stores "Error" with the message, then "Exited".
  virtual void ExitPanicked(std::string_view message) = 0;
  // The word stored in the registry for this name ("" when none).
  virtual std::string Get() const = 0;
  virtual std::string Name() const = 0;
  virtual void Ok() = 0;
  // Replaces the subscriber; it is called with every stored word from then on.
  virtual void Subscribe(Callback cb) = 0;
  virtual void Unfinished(std::string_view text) = 0;
  virtual void Warn(std::string_view text) = 0;
};

using StatePtr = std::shared_ptr<State>;

// Calls state->Exit() on every way out of the enclosing scope; when the scope is left by an
// exception, the state ends as a failed task ("Error", then "Exited") and the exception
// goes on.
class ExitGuard {
 public:
  explicit ExitGuard(StatePtr state);
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  StatePtr state_;
  int uncaught_;
};

// Runs body with state; on a panic or other exception stores "Error" with its message and
// "Exited", then re-raises the same exception; otherwise Exit().
void RunTask(const StatePtr& state, const std::function<void()>& body);

// One task's status record (the API's AgentTaskStatus).
struct TaskStatus {
  std::string name;
  std::string status;
  std::string event;
  ts::Ts ts;
};

// The agent's status (the API's AgentStatus), as sent at check-in.
struct AgentStatus {
  int64_t pid = 0;
  std::string version;
  ts::Ts started;
  std::string sha;
  ts::Ts ts;
  std::vector<TaskStatus> tasks;
};

// The clock of the package (the wall clock by default); tests step their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void SetClock(Clock clock);

// Fills the agent status (pid, version, start time, the build hash taken from the text
// after the last blank of build_version unless that blank is its first character) and
// remembers the client and the agent's name. The client must outlive every check-in.
void Setup(std::string agent_name, std::string version, std::string_view build_version,
           api_client::Client* client);

// Stores {name, word, event, now}; a request for "Exited" is turned into the word saying
// how the task ended. Returns the stored word.
std::string Update(const std::string& name, std::string_view word, std::string_view event);

StatePtr Start(std::string name);
// With a time-out > 0 a silence watcher marks the task "Timeout" when it stays silent.
StatePtr StartWithTimeout(std::string name, std::chrono::nanoseconds timeout);

// A copy of the agent status, its Ts and tasks as they are now (for tests and self-checks).
AgentStatus Snapshot();

// One check-in now for host_id.
void Send(int64_t host_id);

// Ticks the loop consumes: the instant each tick stands for.
using TickChannel = kit::Channel<std::chrono::system_clock::time_point>;

// The loop's salt: the low 32 bits of the query-id hash of "<token>:<host id>".
uint32_t Salt(const std::string& api_token, int64_t host_id);

// The check-in loop: checks in on the first tick, then once in every minute at a second
// chosen by the API token, the host id and the minute. Returns when ticks closes.
// `thin`, when given, is asked to deliver only every n-th tick from now on (the ticker
// subscription's period), so that the loop sleeps through the seconds of a minute in which
// it has nothing to do, never more than a minute; the check-ins stay on the same seconds.
// A wall clock stepped back past the minute after the current one brings the next check-in
// to a minute from now, so that the step does not silence the agent for its length.
void SendLoop(const std::string& api_token, int64_t host_id, TickChannel& ticks,
              const std::function<void(int64_t)>& thin = {});

// The start-up event "<name> starting version <version>".
void SendStartupEvent(api_client::Client& client, int64_t host_id, std::string_view agent_name,
                      std::string_view version);
// The shutdown event with the given message.
void SendShutdownEvent(api_client::Client& client, int64_t host_id, std::string_view message);

// Forgets every record and the agent status (tests only).
void ResetForTest();

}  // namespace qz::checkin
