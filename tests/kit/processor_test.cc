#include "kit/processor.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace qz::kit {
namespace {

cpu_set_t AllowedOf(pid_t tid) {
  cpu_set_t s;
  CPU_ZERO(&s);
  EXPECT_EQ(::sched_getaffinity(tid, sizeof s, &s), 0);
  return s;
}

// Threads in heavy work at once, and the most ever seen.
struct Overlap {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  void Enter() {
    int now = ++inside;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
  }
  void Leave() { --inside; }
};

void Work(Overlap& o, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    HeavyWork outer;
    HeavyWork nested;  // a scope inside a scope must not wait for itself
    o.Enter();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    o.Leave();
  }
}

// The bound holds for threads started before it and after it, and leaves every thread free to
// run on any processor the process was allowed (no thread is tied to one).
TEST(LimitToOneProcessor, BoundsHeavyWorkOfThreadsStartedBeforeAndAfterWithoutPinning) {
  const cpu_set_t allowed = AllowedOf(0);

  Overlap after;
  std::atomic<bool> go{false};
  std::atomic<bool> early_started{false};
  cpu_set_t early_allowed;
  std::thread early([&] {
    early_started = true;
    while (!go) std::this_thread::yield();
    early_allowed = AllowedOf(0);
    Work(after, 100);
  });
  while (!early_started) std::this_thread::yield();
  LimitToOneProcessor();
  EXPECT_TRUE(LimitedToOneProcessor());
  cpu_set_t late_allowed;
  std::thread late([&] {
    late_allowed = AllowedOf(0);
    while (!go) std::this_thread::yield();
    Work(after, 100);
  });
  go = true;
  Work(after, 100);
  early.join();
  late.join();
  EXPECT_EQ(after.most.load(), 1);

  EXPECT_TRUE(CPU_EQUAL(&allowed, &early_allowed));
  EXPECT_TRUE(CPU_EQUAL(&allowed, &late_allowed));
  cpu_set_t self = AllowedOf(0);
  EXPECT_TRUE(CPU_EQUAL(&allowed, &self));
}

}  // namespace
}  // namespace qz::kit
