// The agent's shutdown on SIGHUP, SIGINT, SIGTERM or its own interrupt.
//
// On the first signal the handler sends the "Agent Shutdown" event and, side by side, runs
// the program's clean-up, waits for both at most 5.5 s, logs one line saying how far they
// got, for example
//   qz-mssql-metrics version 1.8.429 exiting on terminated [event:sent] [extra:clean]
// and exits with status 0. A clean-up that hangs is abandoned; the line then names the
// stage it last wrote to the progress holder ("[extra:timeout:sendToAggrExited]").
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace qz::agents::signals {

// Where the clean-up stands; written by the clean-up, read by the handler on time-out.
class Progress {
 public:
  void Set(std::string stage) {
    std::lock_guard<std::mutex> l(mu_);
    stage_ = std::move(stage);
  }
  std::string Get() const {
    std::lock_guard<std::mutex> l(mu_);
    return stage_;
  }

 private:
  mutable std::mutex mu_;
  std::string stage_;
};

// The program's clean-up: true when it finished cleanly.
using Cleanup = std::function<bool(int signal, Progress& progress)>;
// Sends the shutdown event with the message (checkin::SendShutdownEvent with the API client
// and the host id); its failures are its own to log.
using SendEvent = std::function<void(const std::string& message)>;

struct ShutdownOptions {
  std::chrono::milliseconds deadline{5500};
};

// Runs the event and the clean-up (may be empty) for `signal` and returns the outcome line
// once both are done or the deadline has passed. Tasks still running are left behind.
std::string Shutdown(int signal, const SendEvent& send_event, const std::string& agent_name,
                     const std::string& version, const Cleanup& cleanup, const ShutdownOptions& options = {});

// Until the handler below runs, the start-up has nothing to wind down: from the call on, a
// SIGHUP, SIGINT or SIGTERM logs "<agent> version <version> exiting on <signal> during
// start-up" and ends the process at once as the signal's default action would (whatever
// the start-up is waiting for). SIGUSR1 and SIGUSR2 are ignored from the call on, each kind
// said once at INFO. Called once, first thing in main after the signals were blocked.
void EndStartupOnSignals(std::string agent_name, std::string version);

// Ends the start-up's early handling: a signal from here on waits for the shutdown handler
// below, which may start a moment later on a task of its own.
void OpenSignalChannel();

// Hands the shutdown handler to the process's signal channel; never returns, because the
// first signal ends the process with status 0 after logging the outcome line.
[[noreturn]] void HandleStandardSignals(SendEvent send_event, std::string agent_name, std::string version,
                                        Cleanup cleanup, ShutdownOptions options = {});

}  // namespace qz::agents::signals
