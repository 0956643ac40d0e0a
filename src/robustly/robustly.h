// Runs a function again and again while it panics, so that a long-lived task survives
// sporadic faults, and gives up (by panicking itself) when panics keep coming faster than a
// tolerated rate for longer than a time-out.
//
// Run works on the caller's thread with state local to the call; the clock and the pause are
// options, so tests step time instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace qz::robustly {

struct RunOptions {
  // Panics per second tolerated on average; 0 or less means 1.
  double RateLimit = 0;
  // How long the average may stay above RateLimit before giving up, and the age of the
  // average; 0 or less means 1 s.
  std::chrono::nanoseconds Timeout{0};
  // Pause before each restart; 0 means none.
  std::chrono::nanoseconds RetryDelay{0};
  // Report each panic with its stack through Logger.
  bool PrintStack = false;
  // Where the panic reports go; empty: standard error with the date and time in front.
  std::function<void(std::string_view)> Logger;

  // Seams: the clock and the pause (defaults: the system clock and sleep_for).
  std::function<std::chrono::system_clock::time_point()> Now;
  std::function<void(std::chrono::nanoseconds)> Sleep;
};

// Calls fn until it returns normally and returns the number of panics (exceptions of any
// kind) it survived. Gives up with kit::Panic "giving up after N errors at R/sec since T"
// once the averaged panic rate has stayed above RateLimit for Timeout. The averaged rate
// reads 0 until it has more than 10 samples, so with a Timeout other than 30 s no give-up
// comes before the 12th panic.
int Run(const std::function<void()>& fn, RunOptions options = {});

// Go's default text of an instant, as the give-up message shows it:
// "2006-01-02 15:04:05.123456789 +0000 UTC" (local zone, trailing zeros of the fraction cut).
std::string FormatInstant(std::chrono::system_clock::time_point t);

}  // namespace qz::robustly
