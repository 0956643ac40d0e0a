// Exit-coded fatal exits and the main task's panic catcher.
//
// Unlike log::Fatalf (always status 1), these end the process with the caller's status. Each
// first starts a watchdog that ends the process 5 s later should writing the line block
// (a stuck log file, a full pipe), so the requested status always comes out.
//
// Exit statuses of the program: 0 shutdown or version/help printed; 1 any fatal log line;
// 2 first connection failed without fetch-config; 3 api-token empty; 4 proxy setting
// rejected; 5 single-instance lock taken; 7 configuration fetch failed; 125 a panic reached
// the end of the main task.
#pragma once

#include <chrono>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "log/log.h"

namespace qz::common {

inline constexpr int kPanicExitStatus = 125;

// An exit status that remembers where the fatal function was called, for the SOURCE level.
struct StatusAt {
  int status;
  std::source_location where;
  StatusAt(int s, std::source_location w = std::source_location::current()) : status(s), where(w) {}  // NOLINT
};

// Writes "[FATAL] pid[N] <message>" straight to the line logger unless the level is
// DISABLED, whatever the level-dependent body form would be.
void logFatal(const std::source_location& where, std::string_view message);

namespace detail {
[[noreturn]] void FatalExit(int status, const std::source_location& where, std::string message);
}

// The formatted message, then the exit with `status`.
template <typename... Args>
[[noreturn]] void Fatalf(StatusAt status, fmt::format_string<Args...> f, Args&&... args) {
  detail::FatalExit(status.status, status.where, fmt::format(f, std::forward<Args>(args)...));
}

// The arguments' text forms separated by blanks and ended by a newline, then the exit.
template <typename... Args>
[[noreturn]] void Fatalln(StatusAt status, const Args&... args) {
  std::string m;
  ((m += (m.empty() ? "" : " ") + fmt::format("{}", args)), ...);
  m.push_back('\n');
  detail::FatalExit(status.status, status.where, std::move(m));
}

// To be called inside a catch (...) block of the main task: writes
// "PANIC: <message> <stack>" as a FATAL line and ends the process with status 125. Returns
// at once when no exception is being handled.
void CatchPanic(const std::source_location& where = std::source_location::current());

// Runs the main task's body under CatchPanic.
void RunMain(const std::function<void()>& body, const std::source_location& where = std::source_location::current());

// The delay of the watchdog (5 s; longer in a ThreadSanitizer build); tests shorten it.
void SetWatchdogDelayForTest(std::chrono::milliseconds delay);

}  // namespace qz::common
