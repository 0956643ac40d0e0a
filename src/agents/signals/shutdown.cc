/*
 * Runs the shutdown event and the clean-up on two spawned tasks that report into a shared Outcome.
 * The caller waits on the Outcome's condition variable until both have reported or the deadline
 * passes, then turns what it saw into one outcome line. EndStartupOnSignals installs the early
 * handlers used during start-up. HandleStandardSignals later hands Shutdown to the signal channel,
 * logs the line and exits with status 0.
 */
#include "agents/signals/shutdown.h"

#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "core/signals/signals.h"
#include "kit/exit.h"
#include "kit/panic.h"
#include "kit/task.h"
#include "log/log.h"

namespace qz::agents::signals {
namespace {

// Shared with the two tasks, which may outlive the wait.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool event_done = false;
  bool cleanup_done = false;
  bool clean = false;
  bool panicked = false;
  Progress progress;
};

}  // namespace

std::string Shutdown(int signal, const SendEvent& send_event, const std::string& agent_name,
                     const std::string& version, const Cleanup& cleanup, const ShutdownOptions& options) {
  // Taken before the tasks start, so their start-up counts against the bound.
  auto deadline = std::chrono::steady_clock::now() + options.deadline;
  // Held by a shared pointer, so a task that finishes after Shutdown has returned still writes to
  // live state.
  auto out = std::make_shared<Outcome>();
  std::string name = qz::signals::SignalName(signal);
  std::string message = fmt::format("{} {} stopped: signal received ({})", agent_name, version, name);

  kit::spawn("shutdown-event", [out, send_event, message] {
    try {
      if (send_event) send_event(message);
    } catch (...) {
      // A failed attempt is still an attempt that is over.
    }
    // Reached even when the send threw, so a failed send still ends the wait as [event:sent].
    std::lock_guard<std::mutex> l(out->mu);
    out->event_done = true;
    out->cv.notify_all();
  });
  if (cleanup) {
    kit::spawn("shutdown-cleanup", [out, cleanup, signal] {
      bool clean = false, panicked = false;
      try {
        clean = cleanup(signal, out->progress);
      } catch (const kit::Panic& p) {
        panicked = true;
        log::Printf("EXIT CLEANUP PANIC: {}\n{}", p.message(), p.stack_text());
      } catch (...) {
        panicked = true;
        log::Printf("EXIT CLEANUP PANIC: {}\n{}", kit::describe_current_exception(), "");
      }
      std::lock_guard<std::mutex> l(out->mu);
      out->clean = clean;
      out->panicked = panicked;
      out->cleanup_done = true;
      out->cv.notify_all();
    });
  }

  std::string event = "[event:timeout]", extra;
  std::unique_lock<std::mutex> l(out->mu);
  // With no clean-up it counts as already seen, so the loop waits only for the event and extra
  // stays empty.
  bool event_seen = false, cleanup_seen = !cleanup;
  while (!event_seen || !cleanup_seen) {
    // Only outcomes not yet taken count, so a notify for one already handled does not end the wait
    // early.
    bool woke = out->cv.wait_until(l, deadline, [&] {
      return (!event_seen && out->event_done) || (!cleanup_seen && out->cleanup_done);
    });
    if (!woke) {
      // Example: if the event is done and the clean-up is stuck at handleSamples, the line ends
      // "[event:sent] [extra:timeout:handleSamples]". An event still pending keeps
      // "[event:timeout]".
      if (!cleanup_seen) extra = "[extra:timeout:" + out->progress.Get() + "]";
      break;
    }
    if (!event_seen && out->event_done) {
      event_seen = true;
      event = "[event:sent]";
    }
    if (!cleanup_seen && out->cleanup_done) {
      cleanup_seen = true;
      extra = out->panicked ? "[extra:panic]" : out->clean ? "[extra:clean]" : "[extra:dirty]";
    }
  }
  std::string line = fmt::format("{} version {} exiting on {} {}", agent_name, version, name, event);
  if (!extra.empty()) line += " " + extra;
  return line;
}

void EndStartupOnSignals(std::string agent_name, std::string version) {
  // One line per kind of signal: a rotation recipe that sends one every night says it once.
  qz::signals::OnIgnoredSignals([](int s) {
    static std::mutex mu;
    static std::set<int> told;
    {
      std::lock_guard<std::mutex> l(mu);
      // insert reports false for a signal already logged, so only its first arrival prints a line.
      if (!told.insert(s).second) return;
    }
    log::Printf("ignoring {} ({}): only SIGHUP, SIGINT and SIGTERM stop the agent, and its log file "
                "needs no signal to be rotated; later ones are ignored without a line",
                qz::signals::SignalName(s), s == SIGUSR1 ? "SIGUSR1" : "SIGUSR2");
  });
  qz::signals::ListenFromStart([agent_name = std::move(agent_name), version = std::move(version)](int s) {
    log::Printf("{} version {} exiting on {} during start-up", agent_name, version, qz::signals::SignalName(s));
    kit::exit_by_signal(s);
  });
}

void OpenSignalChannel() { qz::signals::OpenChannel(); }

void HandleStandardSignals(SendEvent send_event, std::string agent_name, std::string version, Cleanup cleanup,
                           ShutdownOptions options) {
  qz::signals::HandleStandardSignals([&](int s) {
    std::string line = Shutdown(s, send_event, agent_name, version, cleanup, options);
    log::Printf("{}", line);
    kit::exit(0);
  });
  // Reached only if the inner call returns without a signal having ended the process.
  kit::panic("signal channel closed");
}

}  // namespace qz::agents::signals
