/*
 * Calls a function again after each exception until it returns, and panics when failures come too
 * fast for too long. Run feeds the inverse of each gap between failures into an exponentially
 * weighted moving average and records when that rate first rose above RateLimit. While the rate
 * stays above the limit for less than Timeout, it keeps retrying, logging each error with its
 * stack when PrintStack is set and sleeping RetryDelay between tries. The clock, logger and sleep
 * come from RunOptions, with the system clock, stderr and thread sleep as defaults.
 */
#include "robustly/robustly.h"

#include <time.h>

#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "ewma/ewma.h"
#include "kit/panic.h"
#include "kit/text.h"
#include "kit/stack.h"

namespace qz::robustly {
namespace {

using Clock = std::chrono::system_clock;

// Default logger: prefixes the local time and adds a newline when the text lacks one.
void StderrLine(std::string_view text) {
  time_t now = Clock::to_time_t(Clock::now());
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// Local date and time, with trailing zeros dropped from the nanoseconds; 1.5 s past a whole second
// prints ".5", and whole seconds print no fraction. floor keeps the fraction nonnegative for
// instants before the epoch.
std::string FormatInstant(Clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  char base[64];
  strftime(base, sizeof base, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = base;
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  char zone[64];
  strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

int Run(const std::function<void()>& fn, RunOptions o) {
  // Written as !(x > 0) so that a NaN limit also falls back to 1.
  if (!(o.RateLimit > 0)) o.RateLimit = 1;
  if (o.Timeout <= std::chrono::nanoseconds(0)) o.Timeout = std::chrono::seconds(1);
  if (!o.Logger) o.Logger = StderrLine;
  if (!o.Now) o.Now = [] { return Clock::now(); };
  if (!o.Sleep) o.Sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };

  // The average's age, in seconds, equals Timeout.
  const double age = std::chrono::duration<double>(o.Timeout).count();
  std::unique_ptr<ewma::MovingAverage> rate = ewma::NewMovingAverage(age);

  Clock::time_point last = o.Now();
  Clock::time_point over_since{};
  bool below_limit = true;
  bool within_grace = true;
  int count = 0;

  for (;;) {
    std::string what;
    std::string stack;
    try {
      fn();
      // Returns how many failures came before the success.
      return count;
    } catch (...) {
      what = kit::describe_current_exception();
      if (o.PrintStack) {
        try {
          // Rethrows to tell a kit::Panic, which carries its own stack, apart from other
          // exceptions.
          throw;
        } catch (const kit::Panic& p) {
          stack = p.stack_text();
        } catch (...) {
          stack = kit::current_stack_text();
        }
      }
    }
    ++count;
    Clock::time_point now = o.Now();
    // Each failure adds 1/gap, so failures 0.1 s apart add 10 per second. A gap of zero or less
    // adds nothing and leaves the state unchanged.
    double gap = std::chrono::duration<double>(now - last).count();
    if (gap > 0) {
      rate->Add(1 / gap);
      if (rate->Value() > o.RateLimit) {
        // over_since is set on the first failure above the limit and kept while the rate stays
        // above it; dropping below starts afresh.
        if (below_limit) over_since = now;
        // Measured from the instant rather than added to it: a time-out as long as a duration
        // holds would carry the instant past what the clock counts.
        within_grace = now - over_since < o.Timeout;
        below_limit = false;
      } else {
        below_limit = true;
      }
    }
    last = now;
    // Gives up only when the rate is above the limit and has stayed there for at least Timeout.
    if (!below_limit && !within_grace) {
      kit::panicf("giving up after {} errors at {:.2f}/sec since {}", count, rate->Value(), FormatInstant(over_since));
    }
    if (o.PrintStack) o.Logger(fmt::format("[robustly] {}\n{}", kit::outside_text(what), stack));
    if (o.RetryDelay > std::chrono::nanoseconds(0)) o.Sleep(o.RetryDelay);
  }
}

}  // namespace qz::robustly
