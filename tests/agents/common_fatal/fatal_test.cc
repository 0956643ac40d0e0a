/*
 * Death tests for the fatal-exit helpers: each expectation runs its block in a child process and
 * checks the exit status and what reached standard error. Fatalf and Fatalln write one FATAL line
 * at the configured log level and exit with the status given. RunMain turns a panic or an
 * exception into status 125. A watchdog ends an exit whose log write never returns.
 */
#include "agents/common/fatal.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kit/panic.h"
#include "log/log.h"

namespace qz::common {
namespace {

using namespace std::chrono_literals;

// Runs in the death-test child: fixed pid, default output (standard error).
void Prepare(int level) {
  log::SetPidForTest([] { return 4242; });
  log::SetLevel(level);
}

TEST(FatalExit, StatusAndLine) {
  struct Row {
    int level;
    int status;
    const char* pattern;
  };
  // The status is 2 at every level; the level changes only the line, with INFO adding a date and
  // time and DISABLED writing nothing.
  const Row rows[] = {
      {log::WARN, 2, "\\[FATAL\\] pid\\[4242\\] cannot connect to db @ \\{h\\} \\+ \\{1433\\} : refused\n$"},
      {log::ERROR, 2, "\\[FATAL\\] pid\\[4242\\] cannot connect to db"},
      {log::INFO, 2, "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[FATAL\\] pid\\[4242\\] cannot connect"},
      {log::DISABLED, 2, "^$"},
  };
  for (const Row& r : rows) {
    EXPECT_EXIT(
        {
          Prepare(r.level);
          Fatalf(2, "cannot connect to db @ {{{}}} + {{{}}} : {}", "h", 1433, "refused");
        },
        ::testing::ExitedWithCode(r.status), r.pattern)
        << "level " << r.level;
  }
}

TEST(FatalExit, FatallnSilentWhenDisabled) {
  EXPECT_EXIT(
      {
        Prepare(log::DISABLED);
        Fatalln(3, "api-token flag required.");
      },
      ::testing::ExitedWithCode(3), "^$");
  EXPECT_EXIT(
      {
        Prepare(log::WARN);
        Fatalln(5, "lock", 17, "taken");
      },
      ::testing::ExitedWithCode(5), "\\[FATAL\\] pid\\[4242\\] lock 17 taken\n$");
}

TEST(FatalExit, SourcePositionIsTheCaller) {
  EXPECT_EXIT(
      {
        Prepare(log::SOURCE);
        Fatalf(4, "bad proxy");  // this line
      },
      ::testing::ExitedWithCode(4), "fatal_test.cc:[0-9]+: \\[FATAL\\] pid\\[4242\\] bad proxy");
}

TEST(FatalExit, PanicOnTheMainTaskEnds125) {
  EXPECT_EXIT(
      {
        Prepare(log::WARN);
        RunMain([] { kit::panic("short text"); });
      },
      ::testing::ExitedWithCode(125), "\\[FATAL\\] pid\\[4242\\] PANIC: short text .*fatal_test.cc");
  EXPECT_EXIT(
      {
        Prepare(log::WARN);
        RunMain([] { throw std::runtime_error("std error"); });
      },
      ::testing::ExitedWithCode(125), "PANIC: std error ");
}

TEST(FatalExit, NoPanicReturns) {
  bool ran = false;
  RunMain([&] { ran = true; });
  EXPECT_TRUE(ran);
  // Outside a catch block there is nothing to report, so the call returns.
  CatchPanic();  // no exception in flight: nothing happens
}

class BlockingOutput : public log::Output {
 public:
  void Write(std::string_view) override {
    // Every write blocks for good, so the exit's log line never completes.
    for (;;) std::this_thread::sleep_for(1h);
  }
};

TEST(FatalExit, WatchdogEndsABlockedExit) {
  // The watchdog still exits with the requested status after 50ms, and standard error stays empty.
  EXPECT_EXIT(
      {
        SetWatchdogDelayForTest(50ms);
        log::SetOutput(std::make_shared<BlockingOutput>());
        Fatalf(7, "config fetch failed");
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(
      {
        SetWatchdogDelayForTest(50ms);
        log::SetOutput(std::make_shared<BlockingOutput>());
        RunMain([] { kit::panic("stuck"); });
      },
      ::testing::ExitedWithCode(125), "");
}

}  // namespace
}  // namespace qz::common
