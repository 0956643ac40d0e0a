/*
 * Takes the stack of every thread listed in /proc/self/task and keeps per-stack counts of thread
 * creations. The calling thread captures its own stack directly. Every other thread is sent
 * StackSignal with tgkill, and its handler fills the one shared Request slot, with the want/done
 * fields passing the slot back and forth. g_mu keeps a second Threads() out of the slot while one
 * is running. OnCreate fills the never-destroyed Creates map under its mutex, and ThreadCreate
 * copies it out; g_hooks, set by MarkHooksLinked, tells ThreadCreate whether OnCreate is wired in
 * at all.
 */
#include "core/prof/threads.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/prof/unwind.h"

namespace qz::prof::threads {
namespace {

using namespace std::chrono;

// How long one thread may take to answer, and all of them together.
constexpr auto kPerThread = milliseconds(50);
// Once kAll has passed, the remaining threads are listed as unavailable without being signalled.
constexpr auto kAll = seconds(1);

// The kernel thread id: the same number as the /proc/self/task entry names and the tgkill target.
int64_t gettid_now() { return static_cast<int64_t>(syscall(SYS_gettid)); }

// The hand-over slot: the asker writes the tid it wants; only that thread's handler claims
// it (want: tid -> -tid), so an answer that comes too late for one thread cannot land in the
// request of the next.
struct Request {
  // 0 when idle, tid while a request is open, -tid once that thread's handler has claimed it.
  std::atomic<int64_t> want{0};
  // The tid whose stack is in pcs; ask clears it before each request.
  std::atomic<int64_t> done{0};
  // Set to -1 when the signalled thread was already unwinding; ask reads any value <= 0 as no
  // stack.
  int depth = 0;
  uintptr_t pcs[prof::detail::kMaxDepth];
};
Request g_req;
std::mutex g_mu;  // one Threads() at a time

// A handler whose request was abandoned finds want no longer equal to its tid and touches nothing.
void on_stack_signal(int, siginfo_t*, void* uc) {
  int saved = errno;
  int64_t tid = gettid_now();
  int64_t expect = tid;
  if (g_req.want.compare_exchange_strong(expect, -tid, std::memory_order_acquire)) {
    g_req.depth = prof::detail::CaptureInterrupted(g_req.pcs, prof::detail::kMaxDepth, uc);
    // The release store publishes depth and pcs before ask's acquire load sees done == tid.
    g_req.done.store(tid, std::memory_order_release);
  }
  // The interrupted code must find errno as it left it.
  errno = saved;
}

// The outcome is cached: if sigaction fails it is not retried, and every other thread is then
// listed without a stack.
bool install_handler() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    // Runs libgcc's one-time set-up outside signal context, before any handler can unwind.
    prof::detail::WarmUp();
    struct sigaction sa {};
    sa.sa_sigaction = on_stack_signal;
    // SA_RESTART lets system calls interrupted in the signalled thread resume instead of failing
    // with EINTR.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ok = sigaction(StackSignal(), &sa, nullptr) == 0;
  });
  return ok;
}

// An empty result when the directory can't be opened. "." and ".." fail the number parse, and
// sorting gives ascending tids.
std::vector<int64_t> list_tasks() {
  std::vector<int64_t> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && v > 0) out.push_back(v);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Empty when the thread has gone or its comm file can't be read.
std::string thread_name(int64_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The stack of `tid`; false when it did not answer (or has gone: then `gone` is set).
bool ask(int64_t tid, steady_clock::time_point deadline, std::vector<uintptr_t>& out, bool& gone) {
  // Cleared before want is published, so the wait below only sees an answer written for this
  // request.
  g_req.done.store(0);
  g_req.want.store(tid, std::memory_order_release);
  // ESRCH means the thread exited after the listing; it is marked gone and left out. Any other
  // failure makes it unavailable.
  if (syscall(SYS_tgkill, static_cast<long>(getpid()), static_cast<long>(tid), StackSignal()) != 0) {
    g_req.want.store(0);
    gone = errno == ESRCH;
    return false;
  }
  // The tighter of the per-thread and overall limits. Example: with 980 ms of the second used,
  // this thread gets 20 ms.
  auto limit = std::min(deadline, steady_clock::now() + kPerThread);
  while (g_req.done.load(std::memory_order_acquire) != tid) {
    if (steady_clock::now() >= limit) {
      int64_t expect = tid;
      // The exchange succeeds only while the handler has not claimed the slot; a handler arriving
      // later then finds 0 and leaves the slot alone.
      if (g_req.want.compare_exchange_strong(expect, 0)) return false;  // never claimed
      // Claimed: the handler is unwinding now and finishes shortly.
      while (g_req.done.load(std::memory_order_acquire) != tid) std::this_thread::yield();
      break;
    }
    std::this_thread::sleep_for(microseconds(200));
  }
  g_req.want.store(0);
  // A claimed request whose handler could not unwind still yields no stack.
  if (g_req.depth <= 0) return false;
  out.assign(g_req.pcs, g_req.pcs + g_req.depth);
  return true;
}

// unrecorded counts creations with no captured stack or beyond the distinct-stack cap.
struct Creates {
  std::mutex mu;
  std::map<std::vector<uintptr_t>, int64_t> by_stack;
  int64_t unrecorded = 0;
};
// Never destroyed: threads may still be made while the program exits.
Creates& creates() {
  static Creates* c = new Creates;
  return *c;
}
std::atomic<bool> g_hooks{false};
// Caps the distinct stacks kept, which bounds the map's memory.
constexpr size_t kMaxCreateStacks = 1024;

// Wall-clock time for the profile; the waits use steady_clock.
int64_t now_nanos() { return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(); }

}  // namespace

// SIGRTMIN is read at run time, not a compile-time constant.
int StackSignal() { return SIGRTMIN + 10; }

ProfileData Threads() {
  ProfileData p;
  p.sample_types = {{"threads", "count"}};
  p.period_type = {"threads", "count"};
  p.period = 1;
  p.time_nanos = now_nanos();
  std::lock_guard<std::mutex> l(g_mu);
  bool can_signal = install_handler();
  int64_t self = gettid_now();
  auto deadline = steady_clock::now() + kAll;
  int unavailable = 0;
  for (int64_t tid : list_tasks()) {
    std::vector<uintptr_t> stack;
    bool got = false, gone = false;
    // A thread can't answer its own signal while it waits in ask, so its stack is taken here and
    // includes Threads' own frames.
    if (tid == self) {
      uintptr_t pcs[prof::detail::kMaxDepth];
      int n = prof::detail::CaptureStack(pcs, prof::detail::kMaxDepth, 0);
      if (n > 0) stack.assign(pcs, pcs + n);
      got = n > 0;
    } else if (can_signal && steady_clock::now() < deadline) {
      got = ask(tid, deadline, stack, gone);
    }
    // Threads that exited are left out entirely and do not count as unavailable.
    if (gone) continue;
    Sample s{std::move(stack), {1}, {Label{"thread", thread_name(tid), 0, ""}, Label{"tid", "", tid, ""}}};
    if (!got) {
      s.labels.push_back(Label{"stack", "unavailable", 0, ""});
      ++unavailable;
    }
    p.samples.push_back(std::move(s));
  }
  if (unavailable > 0) p.comments.push_back("threads without a stack: " + std::to_string(unavailable));
  return p;
}

ProfileData ThreadCreate() {
  ProfileData p;
  p.sample_types = {{"threadcreate", "count"}};
  p.period_type = {"threadcreate", "count"};
  p.period = 1;
  p.time_nanos = now_nanos();
  // Without the hooks no creation is ever recorded, so the profile carries only the sample types
  // and this comment.
  if (!g_hooks.load()) {
    p.comments.push_back("no thread-creation hook in this program: nothing was recorded");
    return p;
  }
  Creates& c = creates();
  std::lock_guard<std::mutex> l(c.mu);
  // Map order gives the samples sorted by stack, compared address by address.
  for (const auto& [stack, n] : c.by_stack) p.samples.push_back(Sample{stack, {n}, {}});
  if (c.unrecorded > 0) p.comments.push_back("threads created without a recorded stack: " + std::to_string(c.unrecorded));
  return p;
}

namespace detail {

// CaptureStack returns -1 when this thread is already unwinding; the stack then stays empty.
void OnCreate() {
  uintptr_t pcs[prof::detail::kMaxDepth];
  // Skips this function and the pthread_create wrapper.
  int n = prof::detail::CaptureStack(pcs, prof::detail::kMaxDepth, 2);
  Creates& c = creates();
  std::lock_guard<std::mutex> l(c.mu);
  std::vector<uintptr_t> stack;
  if (n > 0) stack.assign(pcs, pcs + n);
  // An empty stack is never inserted, so it is never found here and ends in unrecorded.
  auto it = c.by_stack.find(stack);
  if (it != c.by_stack.end()) {
    ++it->second;
  } else if (n > 0 && c.by_stack.size() < kMaxCreateStacks) {
    c.by_stack.emplace(std::move(stack), 1);
  } else {
    ++c.unrecorded;
  }
}

void MarkHooksLinked() { g_hooks.store(true); }

}  // namespace detail

}  // namespace qz::prof::threads
