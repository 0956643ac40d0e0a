#include "kit/exit.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QZ_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QZ_LEAK_CHECK 1
#endif
#endif
#if defined(QZ_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace qz::kit {
namespace {
std::mutex g_mu;
std::vector<std::function<void()>>& flushers() {
  static auto* v = new std::vector<std::function<void()>>();
  return *v;
}
std::atomic<bool> g_exiting{false};

void run_flushers() {
  if (!g_exiting.exchange(true)) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> l(g_mu);
      fns = flushers();
    }
    for (auto& f : fns) {
      try {
        f();
      } catch (...) {
      }
    }
  }
}

// _exit skips the leak check that LeakSanitizer makes when a process returns from main, so a
// sanitizer build makes it here; a leak is reported on standard error and the exit status
// stays the program's. Memory that a thread still running holds counts as in use.
void check_leaks() {
#if defined(QZ_LEAK_CHECK)
  (void)__lsan_do_recoverable_leak_check();
#endif
}

}  // namespace

void on_exit_flush(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(g_mu);
  flushers().push_back(std::move(fn));
}

void exit(int status) {
  run_flushers();
  check_leaks();
  ::_exit(status);
}

void exit_by_signal(int sig) {
  run_flushers();
  check_leaks();
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // Other threads keep it blocked, so it is delivered here, at once.
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void blocked_signal_set(void* out) {
  auto* set = static_cast<sigset_t*>(out);
  sigemptyset(set);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGUSR1);
  sigaddset(set, SIGUSR2);
  sigaddset(set, 50);
  sigaddset(set, 51);
}

void block_signals() {
  sigset_t set;
  blocked_signal_set(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace qz::kit
