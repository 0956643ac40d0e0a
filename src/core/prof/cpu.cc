#include "core/prof/cpu.h"

#include <signal.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/prof/unwind.h"
#include "kit/channel.h"
#include "kit/task.h"

namespace qz::prof::cpu {

using kit::Error;

namespace {

using namespace std::chrono;

constexpr int64_t kPeriodNanos = 1'000'000'000 / kHz;
// At 100 Hz per busy CPU and a drain every 50 ms, 1024 slots hold the samples of 200 busy
// CPUs; a sample that finds its slot still full is counted as lost.
constexpr size_t kSlots = 1024;

enum SlotState : uint32_t { kEmpty = 0, kWriting = 1, kFull = 2 };

struct Slot {
  std::atomic<uint32_t> state{kEmpty};
  int depth = 0;
  uintptr_t pcs[detail::kMaxDepth];
};

// Allocated by the first Start and kept for the life of the process, since a handler that
// began before recording stopped may still write into it; a process that never profiles
// never makes its half megabyte resident. The handler only claims a slot, unwinds into it
// and marks it full.
struct Ring {
  std::array<Slot, kSlots> slots;
  std::atomic<uint32_t> next{0};
  std::atomic<uint64_t> lost{0};
  std::atomic<uint64_t> unwinding{0};
};
std::atomic<Ring*> g_ring{nullptr};
std::atomic<bool> g_recording{false};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

void on_sigprof(int, siginfo_t*, void* uc) {
  if (!g_recording.load(std::memory_order_relaxed)) return;
  Ring* ring = g_ring.load(std::memory_order_acquire);
  if (ring == nullptr) return;
  int saved = errno;
  Slot& s = ring->slots[ring->next.fetch_add(1, std::memory_order_relaxed) % kSlots];
  uint32_t want = kEmpty;
  if (!s.state.compare_exchange_strong(want, kWriting, std::memory_order_acquire)) {
    ring->lost.fetch_add(1, std::memory_order_relaxed);
  } else {
    int n = detail::CaptureInterrupted(s.pcs, detail::kMaxDepth, uc);
    if (n <= 0) {
      ring->unwinding.fetch_add(1, std::memory_order_relaxed);
      s.state.store(kEmpty, std::memory_order_release);
    } else {
      s.depth = n;
      s.state.store(kFull, std::memory_order_release);
    }
  }
  errno = saved;
}

struct Recording {
  std::mutex mu;
  bool running = false;
  std::map<std::vector<uintptr_t>, int64_t> counts;  // guarded by mu
  kit::Channel<int>* stop = nullptr;
  kit::Task drain;
  system_clock::time_point started;
  steady_clock::time_point started_mono;
};
Recording g_rec;

// Moves full slots into the counts; the drain task and Stop call it.
void drain_ring() {
  Ring* ring = g_ring.load(std::memory_order_acquire);
  if (ring == nullptr) return;
  std::vector<std::pair<std::vector<uintptr_t>, int>> got;
  for (Slot& s : ring->slots) {
    if (s.state.load(std::memory_order_acquire) != kFull) continue;
    got.emplace_back(std::vector<uintptr_t>(s.pcs, s.pcs + s.depth), 1);
    s.state.store(kEmpty, std::memory_order_release);
  }
  std::lock_guard<std::mutex> l(g_rec.mu);
  for (auto& [stack, n] : got) g_rec.counts[std::move(stack)] += n;
}

Error install_handler() {
  static std::once_flag once;
  static Error err;
  std::call_once(once, [] {
    detail::WarmUp();
    struct sigaction sa {};
    sa.sa_sigaction = on_sigprof;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPROF, &sa, nullptr) != 0) err = Error(std::string("sigaction: ") + std::strerror(errno));
  });
  return err;
}

Error set_timer(int64_t period_nanos) {
  itimerval tv{};
  tv.it_interval.tv_sec = period_nanos / 1'000'000'000;
  tv.it_interval.tv_usec = (period_nanos % 1'000'000'000) / 1000;
  tv.it_value = tv.it_interval;
  if (setitimer(ITIMER_PROF, &tv, nullptr) != 0) return Error(std::string("setitimer: ") + std::strerror(errno));
  return Error();
}

}  // namespace

Error Start() {
  std::lock_guard<std::mutex> l(g_rec.mu);
  if (g_rec.running) return Error("cpu profiling already in use");
  if (Error e = install_handler()) return e;
  Ring* ring = g_ring.load(std::memory_order_acquire);
  if (ring == nullptr) {
    ring = new Ring;
    g_ring.store(ring, std::memory_order_release);
  }
  for (Slot& s : ring->slots) s.state.store(kEmpty, std::memory_order_relaxed);
  ring->lost = 0;
  ring->unwinding = 0;
  g_rec.counts.clear();
  g_recording.store(true);
  if (Error e = set_timer(kPeriodNanos)) {
    g_recording.store(false);
    return e;
  }
  g_rec.running = true;
  g_rec.started = system_clock::now();
  g_rec.started_mono = steady_clock::now();
  g_rec.stop = new kit::Channel<int>(1);
  kit::Channel<int>* stop = g_rec.stop;
  g_rec.drain = kit::spawn("profDrain", [stop] {
    for (;;) {
      auto r = stop->recv_until(steady_clock::now() + milliseconds(50));
      if (r.has_value() || stop->closed()) return;
      drain_ring();
    }
  });
  return Error();
}

ProfileData Stop() {
  ProfileData p;
  p.sample_types = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.period_type = {"cpu", "nanoseconds"};
  p.period = kPeriodNanos;
  kit::Channel<int>* stop = nullptr;
  {
    std::lock_guard<std::mutex> l(g_rec.mu);
    if (!g_rec.running) return p;
    (void)set_timer(0);
    g_recording.store(false);
    stop = g_rec.stop;
    g_rec.stop = nullptr;
  }
  stop->close();
  g_rec.drain.join();
  delete stop;
  drain_ring();  // a handler that began before the flag fell has finished by now or is lost
  std::lock_guard<std::mutex> l(g_rec.mu);
  g_rec.running = false;
  p.time_nanos = duration_cast<nanoseconds>(g_rec.started.time_since_epoch()).count();
  p.duration_nanos = duration_cast<nanoseconds>(steady_clock::now() - g_rec.started_mono).count();
  for (auto& [stack, n] : g_rec.counts) p.samples.push_back(Sample{stack, {n, n * kPeriodNanos}, {}});
  g_rec.counts.clear();
  Ring* ring = g_ring.load(std::memory_order_acquire);
  if (uint64_t lost = ring->lost.load() + ring->unwinding.load(); lost > 0) {
    p.comments.push_back("samples lost: " + std::to_string(lost));
  }
  return p;
}

}  // namespace qz::prof::cpu
