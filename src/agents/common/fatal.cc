#include "agents/common/fatal.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <thread>

#include "kit/exit.h"
#include "kit/panic.h"
#include "kit/stack.h"
#include "kit/task.h"
#include "kit/text.h"

namespace qz::common {
namespace {

// A second past the longest wait for the panic's stack to be named: 5 s, longer in a
// ThreadSanitizer build.
std::atomic<int64_t> g_watchdog_ms{(kit::kStackWait + std::chrono::seconds(1)).count()};

void StartWatchdog(int status) {
  kit::spawn("fatal-watchdog", [status] {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_watchdog_ms.load()));
    // Writing the line has blocked: leave without the flush functions, which may block too.
    ::_exit(status);
  });
}

}  // namespace

void SetWatchdogDelayForTest(std::chrono::milliseconds delay) { g_watchdog_ms.store(delay.count()); }

void logFatal(const std::source_location& where, std::string_view message) {
  if (log::Level() < log::FATAL) return;
  log::WriteFatalLine(fmt::format("[{}] pid[{}] {}", log::LevelName(log::FATAL), log::Pid(), message), where);
}

namespace detail {

void FatalExit(int status, const std::source_location& where, std::string message) {
  StartWatchdog(status);
  logFatal(where, message);
  kit::exit(status);
}

}  // namespace detail

void CatchPanic(const std::source_location& where) {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return;
  StartWatchdog(kPanicExitStatus);
  std::string value;
  std::string stack;
  try {
    std::rethrow_exception(ep);
  } catch (const kit::Panic& p) {
    value = p.message();
    stack = p.stack_text();  // where it was raised, not where it was caught
  } catch (...) {
    value = kit::describe_current_exception();
    stack = kit::current_stack_text();
  }
  // The stack keeps its lines; the panic's value may quote outside text and is escaped.
  if (log::Level() >= log::FATAL) {
    log::WriteFatalLines(fmt::format("[{}] pid[{}] PANIC: {} {}", log::LevelName(log::FATAL), log::Pid(),
                                kit::outside_text(value), stack),
                    where);
  }
  kit::exit(kPanicExitStatus);
}

void RunMain(const std::function<void()>& body, const std::source_location& where) {
  try {
    body();
  } catch (...) {
    CatchPanic(where);
  }
}

}  // namespace qz::common
