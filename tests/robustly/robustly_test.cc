#include <gtest/gtest.h>

#include <cmath>

#include "kit/panic.h"
#include "robustly/robustly.h"

namespace qz::robustly {
namespace {

using namespace std::chrono;

// A stepped clock: each panic of the function under test first moves time by `step`.
struct Stepped {
  system_clock::time_point t = system_clock::time_point(seconds(1700000000));
  RunOptions Options() {
    RunOptions o;
    o.Now = [this] { return t; };
    o.Sleep = [this](nanoseconds d) { t += duration_cast<system_clock::duration>(d); };
    return o;
  }
};

TEST(Run, ReturnsPanicCount) {
  EXPECT_EQ(robustly::Run([] {}), 0);

  Stepped c;
  int calls = 0;
  int n = robustly::Run(
      [&] {
        if (++calls <= 2) {
          c.t += minutes(1);
          kit::panic("sporadic");
        }
      },
      c.Options());
  EXPECT_EQ(n, 2);
}

TEST(Run, GivesUpAfterTimeoutAboveRate) {
  // Panic 11 warms the average (over the limit since 110 ms); the first panic at least the
  // time-out later gives up. A time-out below 1 s keeps a finite average (age taken as 1 s).
  struct Case {
    double rate;  // 0 or less behaves as 1
    milliseconds timeout;
    int expect_count;
  } cases[] = {{1, seconds(5), 511}, {0, seconds(5), 511}, {-1, seconds(5), 511}, {1, milliseconds(300), 41}};
  for (const Case& k : cases) {
    Stepped c;
    RunOptions o = c.Options();
    o.RateLimit = k.rate;
    o.Timeout = k.timeout;
    int calls = 0;
    try {
      robustly::Run(
          [&] {
            ++calls;
            c.t += milliseconds(10);
            throw std::runtime_error("fast");
          },
          o);
      FAIL() << "did not give up";
    } catch (const kit::Panic& p) {
      EXPECT_EQ(calls, k.expect_count);
      EXPECT_EQ(p.message().rfind("giving up after " + std::to_string(k.expect_count) + " errors at 100.00/sec since ", 0),
                0u)
          << p.message();
    }
  }
}

// The longest time-out a duration holds: fast panics far over the rate never use it up. The
// grace must not be reckoned as instant plus time-out, which would run past the clock's range
// and wrap into the past.
TEST(Run, LongestTimeoutNeverGivesUp) {
  Stepped c;
  RunOptions o = c.Options();
  o.Timeout = nanoseconds::max();
  int calls = 0;
  int n = robustly::Run(
      [&] {
        if (++calls > 1000) return;
        c.t += milliseconds(10);
        kit::panic("fast");
      },
      o);
  EXPECT_EQ(n, 1000);
}

TEST(Run, SlowPanicsNeverGiveUpAndDelayIsUsed) {
  Stepped c;
  RunOptions o = c.Options();
  o.RetryDelay = seconds(2);
  std::vector<std::string> reports;
  o.PrintStack = true;
  o.Logger = [&](std::string_view s) { reports.emplace_back(s); };
  int calls = 0;
  int n = robustly::Run(
      [&] {
        if (++calls <= 40) kit::panic("slow");
      },
      o);
  EXPECT_EQ(n, 40);
  ASSERT_EQ(reports.size(), 40u);
  EXPECT_EQ(reports[0].rfind("[robustly] slow\n", 0), 0u);
  EXPECT_NE(reports[0].find("robustly_test.cc"), std::string::npos) << reports[0];
}

TEST(Run, TinyOrNegativeTimeoutStaysFinite) {
  for (nanoseconds timeout : {nanoseconds(milliseconds(300)), nanoseconds(seconds(-4))}) {
    Stepped c;
    RunOptions o = c.Options();
    o.Timeout = timeout;
    o.RateLimit = 1000;  // never over the limit: just exercise the average
    int calls = 0;
    int n = robustly::Run(
        [&] {
          if (++calls > 100) return;
          c.t += milliseconds(calls % 2 ? 1 : 900);
          kit::panic("x");
        },
        o);
    EXPECT_EQ(n, 100);
  }
  // Below the limit after a burst, a runner must not give up.
  Stepped c;
  RunOptions o = c.Options();
  o.Timeout = milliseconds(-1);
  int calls = 0;
  EXPECT_NO_THROW(robustly::Run(
      [&] {
        if (++calls > 30) return;
        c.t += seconds(3);
        kit::panic("rare");
      },
      o));
}

TEST(FormatInstant, GoForm) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatInstant(system_clock::time_point(seconds(0))), "1970-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(FormatInstant(system_clock::time_point(seconds(1) + milliseconds(250))), "1970-01-01 00:00:01.25 +0000 UTC");
}

}  // namespace
}  // namespace qz::robustly
