#include "core/signals/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "kit/exit.h"
#include "kit/task.h"

namespace qz::signals {
namespace {

TEST(SignalName, Names) {
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGUSR1), "user defined signal 1");
}

// Each case runs in a child process: the channel is created once per process.
TEST(HandleStandardSignals, DeliversASignalToTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kit::block_signals();
        ::kill(::getpid(), SIGHUP);  // waits, blocked, for the reader
        HandleStandardSignals([](int s) { ::_exit(s == SIGHUP ? 3 : 4); });
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(HandleStandardSignals, SelfInterruptFillsOneFreeSlot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kit::block_signals();
        if (SelfInterrupt()) ::_exit(9);  // no channel yet
        kit::spawn("interrupter", [] {
          while (!SelfInterrupt()) ::usleep(1000);  // the first one, once the channel exists
        });
        HandleStandardSignals([](int s) {
          // Busy with the first signal: one more fits, a third does not.
          bool second = SelfInterrupt();
          bool third = SelfInterrupt();
          ::_exit(s == SIGINT && second && !third ? 7 : 8);
        });
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(HandleStandardSignals, SecondCallPanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kit::block_signals();
        kit::spawn("first", [] { HandleStandardSignals([](int) {}); });
        while (!SelfInterrupt()) ::usleep(1000);
        try {
          HandleStandardSignals([](int) {});
        } catch (const std::exception& e) {
          ::_exit(std::string(e.what()) == "HandleStandardSignals called twice" ? 6 : 8);
        }
        ::_exit(8);
      },
      ::testing::ExitedWithCode(6), "");
}

// A signal between OpenChannel and the handler's start waits for the handler: the early
// function of the start-up no longer takes it.
TEST(HandleStandardSignals, OnceTheChannelIsOpenASignalWaitsForTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kit::block_signals();
        ListenFromStart([](int) { ::_exit(4); });
        OpenChannel();
        ::kill(::getpid(), SIGTERM);
        ::usleep(200 * 1000);  // the reader has long taken it
        HandleStandardSignals([](int s) { ::_exit(s == SIGTERM ? 3 : 5); });
      },
      ::testing::ExitedWithCode(3), "");
}

// SIGUSR1 and SIGUSR2 reach the notice and end nothing; the next SIGHUP is handled as usual.
TEST(HandleStandardSignals, UserSignalsAreIgnoredWithANotice) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kit::block_signals();
        static std::atomic<int> seen{0};
        OnIgnoredSignals([](int s) { seen += s == SIGUSR1 ? 1 : s == SIGUSR2 ? 10 : 100; });
        kit::spawn("sender", [] {
          ::kill(::getpid(), SIGUSR1);
          while (seen.load() < 1) ::usleep(1000);
          ::kill(::getpid(), SIGUSR2);
          while (seen.load() < 11) ::usleep(1000);
          ::kill(::getpid(), SIGHUP);
        });
        HandleStandardSignals([](int s) { ::_exit(s == SIGHUP && seen.load() == 11 ? 3 : 5); });
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace qz::signals
