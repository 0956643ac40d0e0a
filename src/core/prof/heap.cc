#include "core/prof/heap.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/prof/unwind.h"
#include "kit/panic.h"

namespace qz::prof::heap {
namespace detail {
std::atomic<int64_t> g_rate{0};
std::atomic<int64_t> g_live{0};
}  // namespace detail

namespace {

using detail::g_live;
using detail::g_rate;

constexpr int kDepth = 32;
constexpr size_t kBuckets = 1 << 13;  // distinct allocation stacks
constexpr size_t kLive = 1 << 17;     // sampled live objects: at 4 KiB a sample, ~512 MiB live
constexpr size_t kFilter = 1 << 16;

struct Bucket {
  uint64_t hash;  // 0: unused
  int depth;
  uintptr_t pcs[kDepth];
  int64_t allocs, alloc_bytes, frees, free_bytes;
};

struct Live {
  uintptr_t p;  // 0: unused
  uint32_t bucket;
  uint64_t size;
};

// Tables are mapped once, outside any allocation, and never unmapped: the hooks may look at
// them at any time.
struct Tables {
  Bucket* buckets;
  Live* live;
  size_t used_buckets;
};

std::mutex g_mu;
Tables g_t{};                              // guarded by g_mu
std::atomic<bool> g_ready{false};
std::atomic<bool> g_hooks{false};
std::atomic<uint64_t> g_dropped{0};
// Counting filter over live addresses: a free whose slot reads 0 was never sampled, and
// passes without the lock. Slots stick at 255.
std::atomic<uint8_t> g_filter[kFilter];

thread_local bool t_busy __attribute__((tls_model("initial-exec"))) = false;
thread_local int64_t t_next __attribute__((tls_model("initial-exec"))) = 0;
thread_local uint64_t t_rand __attribute__((tls_model("initial-exec"))) = 0;

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

size_t filter_slot(uintptr_t p) { return mix(p) & (kFilter - 1); }

// Bytes until the next sample: exponential with mean `rate`, so every byte is equally likely
// to be sampled whatever the sizes of the allocations around it.
int64_t draw(int64_t rate) {
  if (t_rand == 0) t_rand = mix(static_cast<uint64_t>(syscall(SYS_gettid)) ^ 0x9e3779b97f4a7c15ULL) | 1;
  t_rand ^= t_rand << 13;
  t_rand ^= t_rand >> 7;
  t_rand ^= t_rand << 17;
  double u = (static_cast<double>(t_rand >> 11) + 1.0) / 9007199254740993.0;  // (0, 1]
  double n = -std::log(u) * static_cast<double>(rate);
  return n < 1 ? 1 : static_cast<int64_t>(n);
}

template <typename T>
T* map_zeroed(size_t n) {
  void* m = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  return static_cast<T*>(m);
}

uint32_t bucket_for(const uintptr_t* pcs, int n) {
  uint64_t h = 0x12345;
  for (int i = 0; i < n; ++i) h = mix(h ^ pcs[i]) + static_cast<uint64_t>(i);
  if (h == 0) h = 1;
  size_t i = h & (kBuckets - 1);
  for (size_t probe = 0; probe < kBuckets; ++probe, i = (i + 1) & (kBuckets - 1)) {
    Bucket& b = g_t.buckets[i];
    if (b.hash == h && b.depth == n && std::memcmp(b.pcs, pcs, sizeof(uintptr_t) * static_cast<size_t>(n)) == 0) {
      return static_cast<uint32_t>(i);
    }
    if (b.hash == 0) {
      if (g_t.used_buckets * 4 >= kBuckets * 3) return UINT32_MAX;
      b.hash = h;
      b.depth = n;
      std::memcpy(b.pcs, pcs, sizeof(uintptr_t) * static_cast<size_t>(n));
      ++g_t.used_buckets;
      return static_cast<uint32_t>(i);
    }
  }
  return UINT32_MAX;
}

// Linear probing; removal shifts the followers back so no tombstones build up.
Live* live_find(uintptr_t p) {
  size_t i = mix(p) & (kLive - 1);
  for (;;) {
    Live& e = g_t.live[i];
    if (e.p == p) return &e;
    if (e.p == 0) return nullptr;
    i = (i + 1) & (kLive - 1);
  }
}

void live_remove(Live* e) {
  size_t i = static_cast<size_t>(e - g_t.live);
  size_t j = i;
  for (;;) {
    j = (j + 1) & (kLive - 1);
    if (g_t.live[j].p == 0) break;
    size_t home = mix(g_t.live[j].p) & (kLive - 1);
    // Move j into the hole at i unless its home lies cyclically in (i, j].
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    g_t.live[i] = g_t.live[j];
    i = j;
  }
  g_t.live[i] = Live{};
}

void forget(Live* e) {
  Bucket& b = g_t.buckets[e->bucket];
  b.frees += 1;
  b.free_bytes += static_cast<int64_t>(e->size);
  size_t f = filter_slot(e->p);
  uint8_t c = g_filter[f].load(std::memory_order_relaxed);
  if (c != 0 && c != 255) g_filter[f].store(static_cast<uint8_t>(c - 1), std::memory_order_relaxed);
  live_remove(e);
  g_live.fetch_sub(1, std::memory_order_relaxed);
}

__attribute__((noinline)) void record(void* ptr, size_t size) {
  uintptr_t pcs[kDepth];
  // Skips this function, OnAlloc and the operator new that called it.
  int n = prof::detail::CaptureStack(pcs, kDepth, 3);
  if (n <= 0) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::lock_guard<std::mutex> l(g_mu);
  if (!g_ready.load(std::memory_order_relaxed)) return;
  uint32_t bi = bucket_for(pcs, n);
  if (bi == UINT32_MAX || static_cast<uint64_t>(g_live.load(std::memory_order_relaxed)) * 4 >= kLive * 3) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
  // A stale entry (its free went by unseen while the table was being reset) is a free.
  if (Live* old = live_find(p)) forget(old);
  size_t i = mix(p) & (kLive - 1);
  while (g_t.live[i].p != 0) i = (i + 1) & (kLive - 1);
  g_t.live[i] = Live{p, bi, size};
  Bucket& b = g_t.buckets[bi];
  b.allocs += 1;
  b.alloc_bytes += static_cast<int64_t>(size);
  size_t f = filter_slot(p);
  uint8_t c = g_filter[f].load(std::memory_order_relaxed);
  if (c != 255) g_filter[f].store(static_cast<uint8_t>(c + 1), std::memory_order_relaxed);
  g_live.fetch_add(1, std::memory_order_relaxed);
}

void reset_locked() {
  std::memset(static_cast<void*>(g_t.buckets), 0, sizeof(Bucket) * kBuckets);
  std::memset(static_cast<void*>(g_t.live), 0, sizeof(Live) * kLive);
  for (auto& f : g_filter) f.store(0, std::memory_order_relaxed);
  g_t.used_buckets = 0;
  g_live.store(0);
  g_dropped.store(0);
}

// Go's estimate of the true totals behind sampled ones, for sampling by exponential gaps:
// an object of size s is sampled with probability 1 - exp(-s/rate).
void scale(int64_t count, int64_t bytes, int64_t rate, int64_t& out_count, int64_t& out_bytes) {
  if (count <= 0 || bytes <= 0 || rate <= 1) {
    out_count = count;
    out_bytes = bytes;
    return;
  }
  double avg = static_cast<double>(bytes) / static_cast<double>(count);
  double f = 1 / (1 - std::exp(-avg / static_cast<double>(rate)));
  out_count = static_cast<int64_t>(std::llround(static_cast<double>(count) * f));
  out_bytes = static_cast<int64_t>(std::llround(static_cast<double>(bytes) * f));
}

int64_t g_last_rate = 0;  // guarded by g_mu: the rate samples were taken at, for scaling

}  // namespace

namespace detail {

void OnAlloc(void* p, size_t size) {
  if (t_busy) return;
  int64_t rate = g_rate.load(std::memory_order_relaxed);
  if (rate <= 0) return;
  t_busy = true;
  if (t_next <= 0) t_next = draw(rate);
  t_next -= static_cast<int64_t>(size);
  if (t_next <= 0) {
    t_next = draw(rate);
    record(p, size);
  }
  t_busy = false;
}

void OnFree(void* ptr) {
  if (ptr == nullptr || t_busy) return;
  uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
  if (g_filter[filter_slot(p)].load(std::memory_order_relaxed) == 0) return;
  t_busy = true;
  {
    std::lock_guard<std::mutex> l(g_mu);
    if (g_ready.load(std::memory_order_relaxed)) {
      if (Live* e = live_find(p)) forget(e);
    }
  }
  t_busy = false;
}

void MarkHooksLinked() { g_hooks.store(true); }

}  // namespace detail

bool HooksLinked() { return g_hooks.load(); }

int64_t Rate() { return g_rate.load(); }

int64_t SetRate(int64_t rate) {
  if (rate < 0) rate = 0;
  std::lock_guard<std::mutex> l(g_mu);
  int64_t prev = g_rate.load();
  if (rate > 0 && prev == 0) {
    if (!g_ready.load()) {
      prof::detail::WarmUp();
      g_t.buckets = map_zeroed<Bucket>(kBuckets);
      g_t.live = map_zeroed<Live>(kLive);
      if (g_t.buckets == nullptr || g_t.live == nullptr) kit::panic("prof: cannot map the heap profile tables");
      g_ready.store(true);
    }
    reset_locked();
  }
  if (rate > 0) g_last_rate = rate;
  g_rate.store(rate);
  return prev;
}

ProfileData Snapshot() {
  ProfileData p;
  p.sample_types = {{"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"},
                    {"inuse_space", "bytes"}};
  p.period_type = {"space", "bytes"};
  p.default_sample_type = "inuse_space";
  p.time_nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!HooksLinked()) {
    p.comments.push_back("no allocation hooks in this program: nothing was sampled");
    return p;
  }
  p.comments.push_back("C++ allocations (operator new) only");
  // Copied out under the lock into memory the hooks do not watch; the profile is built after.
  Bucket* copy = nullptr;
  size_t n = 0;
  int64_t rate = 0;
  {
    std::lock_guard<std::mutex> l(g_mu);
    rate = g_last_rate;
    if (g_ready.load()) {
      copy = static_cast<Bucket*>(std::malloc(sizeof(Bucket) * (g_t.used_buckets + 1)));
      if (copy == nullptr) return p;
      for (size_t i = 0; i < kBuckets && n < g_t.used_buckets; ++i) {
        if (g_t.buckets[i].hash != 0 && g_t.buckets[i].allocs > 0) copy[n++] = g_t.buckets[i];
      }
    }
  }
  p.period = rate;
  for (size_t i = 0; i < n; ++i) {
    const Bucket& b = copy[i];
    int64_t ac, ab, ic, ib;
    scale(b.allocs, b.alloc_bytes, rate, ac, ab);
    scale(b.allocs - b.frees, b.alloc_bytes - b.free_bytes, rate, ic, ib);
    p.samples.push_back(Sample{std::vector<uintptr_t>(b.pcs, b.pcs + b.depth), {ac, ab, ic, ib}, {}});
  }
  std::free(copy);
  if (uint64_t d = g_dropped.load(); d > 0) p.comments.push_back("samples dropped: " + std::to_string(d));
  return p;
}

}  // namespace qz::prof::heap
