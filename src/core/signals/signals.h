// The process's one signal channel: SIGHUP, SIGINT and SIGTERM, and the agent's own
// interrupt requests, become calls of one handler. SIGUSR1 and SIGUSR2 are read too, and
// ignored.
//
// REQUIRES: main blocked the signals (kit::block_signals) before starting any thread, so
// that they wait for the one reader this package starts instead of ending the process.
//
// The channel holds one signal; a signal that finds it full is dropped. Safe from any
// thread.
#pragma once

#include <functional>
#include <string>

namespace qz::signals {

using Handler = std::function<void(int signal)>;

// Starts the reader of SIGHUP, SIGINT and SIGTERM at once, before the start-up has come as far
// as the handler: until HandleStandardSignals is called, each such signal calls `early` on
// the reader's thread (the start-up's own end, which does not return). Called once, first
// thing in main after the signals were blocked; without it the reader starts with
// HandleStandardSignals.
void ListenFromStart(Handler early);

// Creates the channel, starts the reader of SIGHUP, SIGINT and SIGTERM (unless it runs
// already), then calls handler with each signal received, one after the other, on the
// calling task, for ever. A second call panics with "HandleStandardSignals called twice".
void HandleStandardSignals(const Handler& handler);

// SIGUSR1 and SIGUSR2, which would end the process by default, are taken by the same reader
// and passed to `notice` on its thread, and otherwise ignored: rotation recipes send them to
// daemons in general. Without a notice they are dropped silently.
void OnIgnoredSignals(Handler notice);

// Creates the channel (unless it exists) and starts the reader: from here on a signal waits
// in the channel for HandleStandardSignals, which another thread may call a little later,
// instead of reaching ListenFromStart's early function.
void OpenChannel();

// Puts an interrupt (as SIGINT would be) into the channel without waiting. False when the
// channel is full or does not exist yet.
bool SelfInterrupt();

// The signal's name as the shutdown line shows it: "hangup", "interrupt", "terminated", or
// "signal N".
std::string SignalName(int signal);

}  // namespace qz::signals
