/*
 * Tests the signal shutdown path. Shutdown hands an event text to a callback and runs the
 * clean-up, each under a deadline. It returns one outcome line with the signal's name, whether the
 * event was sent or timed out, and whether the clean-up was clean, dirty, panicked or timed out at
 * the step last set in Progress. HandleStandardSignals waits for a real signal, writes that line
 * and exits the process.
 */
#include "agents/signals/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "kit/exit.h"
#include "kit/panic.h"

namespace qz::agents::signals {
namespace {

using namespace std::chrono_literals;

// A 300 ms deadline for cases that hang, so they fail fast.
const ShutdownOptions kShort{300ms};

// Never returns, so only a deadline can end a wait on it.
void Hang() {
  for (;;) std::this_thread::sleep_for(1h);
}

TEST(Shutdown, OutcomeLines) {
  auto quick = [](const std::string&) {};
  auto slow = [](const std::string&) { Hang(); };
  struct Case {
    const char* name;
    SendEvent event;
    Cleanup cleanup;
    int sig;
    std::string want;
  } cases[] = {
      {"clean", quick, [](int, Progress&) { return true; }, SIGTERM,
       "qz-mssql-metrics version 1.8.429 exiting on terminated [event:sent] [extra:clean]"},
      {"dirty", quick, [](int, Progress&) { return false; }, SIGINT,
       "qz-mssql-metrics version 1.8.429 exiting on interrupt [event:sent] [extra:dirty]"},
      {"panic", quick, [](int, Progress&) -> bool { kit::panic("boom"); }, SIGHUP,
       "qz-mssql-metrics version 1.8.429 exiting on hangup [event:sent] [extra:panic]"},
      {"hung clean-up", quick,
       [](int, Progress& p) {
         // The step set before hanging is the one the timeout part of the line names.
         p.Set("sendToAggrExited");
         Hang();
         return true;
       },
       SIGTERM, "qz-mssql-metrics version 1.8.429 exiting on terminated [event:sent] [extra:timeout:sendToAggrExited]"},
      {"hung event", slow, [](int, Progress&) { return true; }, SIGTERM,
       "qz-mssql-metrics version 1.8.429 exiting on terminated [event:timeout] [extra:clean]"},
      {"failed event counts as sent", [](const std::string&) { throw std::runtime_error("503"); }, nullptr, SIGTERM,
       "qz-mssql-metrics version 1.8.429 exiting on terminated [event:sent]"},
  };
  for (const auto& c : cases) {
    // Cases that finish get the real deadline (a panic's stack takes a while to print);
    // cases that hang a short one.
    bool hangs = c.want.find("timeout") != std::string::npos;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Shutdown(c.sig, c.event, "qz-mssql-metrics", "1.8.429", c.cleanup, hangs ? kShort : ShutdownOptions{}),
              c.want)
        << c.name;
    // Hanging cases must end within 2 s of their 300 ms deadline; the others within 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, hangs ? 2s : 5s) << c.name;
  }
}

TEST(Shutdown, EventCarriesTheSignal) {
  std::string got;
  Shutdown(SIGTERM, [&](const std::string& m) { got = m; }, "qz-mssql-metrics", "1.8.429", nullptr, kShort);
  // The event text gives program, version and the signal's name.
  EXPECT_EQ(got, "qz-mssql-metrics 1.8.429 stopped: signal received (terminated)");
}

// A real SIGTERM to a process whose clean-up hangs: it still ends, with status 0, within
// the deadline, and says where the clean-up stood.
TEST(HandleStandardSignals, HungTaskStillExitsWithinTheDeadline) {
  // The threadsafe style re-runs the test binary for the child, so the detached thread and the
  // blocked signals start fresh there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        kit::block_signals();
        std::thread([] {
          // The 50 ms pause lets HandleStandardSignals start waiting before SIGTERM arrives.
          std::this_thread::sleep_for(50ms);
          ::kill(::getpid(), SIGTERM);
        }).detach();
        HandleStandardSignals([](const std::string&) {}, "qz-mssql-metrics", "1.8.429",
                              [](int, Progress& p) {
                                // The step set before hanging appears in the line the child writes
                                // before exiting with status 0.
                                p.Set("handleSamples");
                                Hang();
                                return true;
                              },
                              ShutdownOptions{500ms});
      },
      ::testing::ExitedWithCode(0),
      "qz-mssql-metrics version 1.8.429 exiting on terminated \\[event:sent\\] \\[extra:timeout:handleSamples\\]");
  // The whole child, including its 500 ms deadline, finishes well within 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace qz::agents::signals
