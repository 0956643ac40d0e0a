// Process exit. Other threads are running, so the process never runs static destructors at
// exit: `exit` runs the registered flush functions (the logger registers its own), then
// ends the process with _exit. A build with AddressSanitizer checks for leaks just before.
#pragma once

#include <functional>

namespace qz::kit {

// Registers a function that `exit` runs before the process ends. Safe from any thread.
void on_exit_flush(std::function<void()> fn);

// Runs the flush functions once (a second, concurrent exit skips them) and ends the process.
[[noreturn]] void exit(int status);

// Runs the flush functions as `exit` does, then ends the process as the signal's default
// action would (a service manager sees it ended by that signal). For a signal whose default
// action does not end the process, ends it with status 128 + signal.
[[noreturn]] void exit_by_signal(int signal);

// Blocks SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2 and the real-time signals 50 and 51 in the calling thread
// (so in every thread started after it) and ignores SIGPIPE. Called first thing in main, so
// that one signal-reading thread receives them with sigwaitinfo.
void block_signals();

// The set block_signals blocks.
void blocked_signal_set(void* sigset_out);

}  // namespace qz::kit
