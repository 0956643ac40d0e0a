#include "kit/channel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kit/scope.h"
#include "kit/task.h"
#include "support/threads.h"

namespace qz::kit {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BufferedOrderAndClose) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_TRUE(ch.try_send(3));
  EXPECT_FALSE(ch.try_send(4));  // full: dropped
  ch.close();
  EXPECT_FALSE(ch.send(5));  // closed: refused
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 3);
  EXPECT_EQ(ch.recv(), std::nullopt);  // drained
}

TEST(Channel, SendBlocksWhileFullUntilReceived) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  std::atomic<bool> sent{false};
  auto t = spawn("sender", [&] {
    ch.send(2);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, CloseReleasesBlockedSender) {
  Channel<int> ch(1);
  ch.send(1);
  std::atomic<int> result{-1};
  auto t = spawn("sender", [&] { result = ch.send(2) ? 1 : 0; });
  std::this_thread::sleep_for(10ms);
  ch.close();
  t.join();
  EXPECT_EQ(result, 0);
}

TEST(Channel, HandOverWaitsForReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.try_send(1));  // nobody waiting
  std::atomic<bool> returned{false};
  auto t = spawn("sender", [&] {
    ch.send(7);
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);
  EXPECT_EQ(ch.recv(), 7);
  t.join();
  EXPECT_TRUE(returned);
}

TEST(Channel, HandOverTimesOutAndWithdraws) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.send_until(1, SteadyClock::now() + 10ms));
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

// A stop token ends a blocked send_until: already stopped, or stopped from another thread
// while the sender waits for room or for a receiver; the value never stays behind.
TEST(Channel, SendUntilEndsOnStopToken) {
  const Deadline far = SteadyClock::now() + 1h;
  for (size_t capacity : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(capacity);
    Channel<int> ch(capacity);
    if (capacity > 0) ASSERT_TRUE(ch.try_send(1));  // full
    std::stop_source stopped;
    stopped.request_stop();
    std::stop_token st = stopped.get_token();
    EXPECT_FALSE(ch.send_until(2, far, &st));

    std::stop_source later;
    std::stop_token lt = later.get_token();
    std::atomic<bool> returned{false};
    bool sent = true;
    auto t = spawn("sender", [&] {
      sent = ch.send_until(3, far, &lt);
      returned = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned);
    later.request_stop();
    t.join();
    EXPECT_FALSE(sent);
    if (capacity > 0) EXPECT_EQ(ch.try_recv(), 1);
    EXPECT_EQ(ch.try_recv(), std::nullopt);
  }
  // With room, a live token does not get in the way.
  Channel<int> ch(1);
  std::stop_source live;
  std::stop_token lt = live.get_token();
  EXPECT_TRUE(ch.send_until(4, far, &lt));
  EXPECT_EQ(ch.try_recv(), 4);
}

// Stops that race with the sender's own return (the callback running on the stopping thread
// while the sender leaves) neither hang nor lose a value that was taken.
TEST(Channel, SendUntilStopRacesWithReturn) {
  for (int i = 0; i < 200; ++i) {
    Channel<int> ch(0);
    std::stop_source src;
    std::stop_token st = src.get_token();
    bool sent = false;
    auto t = spawn("sender", [&] { sent = ch.send_until(i, SteadyClock::now() + 1h, &st); });
    auto got = ch.recv_until(SteadyClock::now() + ((i % 2) ? 1ms : 0ms));
    src.request_stop();
    t.join();
    EXPECT_EQ(sent, got.has_value()) << i;
  }
}

TEST(Channel, RecvUntilTimesOut) {
  Channel<int> ch(1);
  auto start = SteadyClock::now();
  EXPECT_EQ(ch.recv_until(start + 20ms), std::nullopt);
  EXPECT_GE(SteadyClock::now() - start, 20ms);
  EXPECT_FALSE(ch.closed());
}

TEST(Select, PicksReadyChannelStopAndTimeout) {
  Channel<int> a(1), b(1);
  b.send(5);
  EXPECT_EQ(select({&a, &b}), 1);
  EXPECT_EQ(b.try_recv(), 5);

  EXPECT_EQ(select({&a, &b}, nullptr, SteadyClock::now() + 10ms), kSelectTimeout);

  std::stop_source src;
  auto t = spawn("stopper", [&] {
    std::this_thread::sleep_for(10ms);
    src.request_stop();
  });
  std::stop_token tok = src.get_token();
  EXPECT_EQ(select({&a, &b}, &tok), kSelectStopped);
  t.join();

  auto t2 = spawn("closer", [&] {
    std::this_thread::sleep_for(10ms);
    a.close();
  });
  EXPECT_EQ(select({&a, &b}), 0);
  t2.join();
}

TEST(Select, ManyProducersNothingLost) {
  Channel<int> a(4), b(4);
  constexpr int kPer = 2000;
  auto pa = spawn("pa", [&] {
    for (int i = 0; i < kPer; ++i) a.send(1);
    a.close();
  });
  auto pb = spawn("pb", [&] {
    for (int i = 0; i < kPer; ++i) b.send(2);
    b.close();
  });
  int sum = 0;
  bool a_open = true, b_open = true;
  while (a_open || b_open) {
    std::vector<const Selectable*> set;
    if (a_open) set.push_back(&a);
    if (b_open) set.push_back(&b);
    int i = select(set);
    Channel<int>* c = static_cast<Channel<int>*>(const_cast<Selectable*>(set[static_cast<size_t>(i)]));
    if (auto v = c->try_recv()) {
      sum += *v;
    } else if (c->closed()) {
      (c == &a ? a_open : b_open) = false;
    }
  }
  pa.join();
  pb.join();
  EXPECT_EQ(sum, kPer * 3);
}

// A direct receiver takes a value on the sending thread only while the channel is empty and
// its receiver waits; a declined value, or one sent while nobody waits, is queued and
// received in order. Clearing it waits for a call in progress.
// Every wait is on a state the test can see (a receiver counted as waiting, a thread asleep
// in /proc, a flag under a lock) and bounded; no step relies on another thread being quick.
TEST(Channel, DirectReceiverTakesValuesOnlyWhileTheReceiverWaits) {
  using testsupport::WaitUntil;
  Channel<int> ch(10);
  std::vector<int> direct;  // written by the direct receiver, on this thread
  std::atomic<bool> accept{true};
  ch.set_direct([&](int& v) {
    if (!accept) return false;
    direct.push_back(v);
    return true;
  });

  // Nobody waits: queued.
  ASSERT_TRUE(ch.send(1));
  EXPECT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch.try_recv(), 1);

  // A receiver waits: a value taken directly never reaches it (nothing is queued that could
  // wake it), one declined is queued and is what it receives.
  std::optional<int> got;
  std::thread receiver([&] { got = ch.recv_until(SteadyClock::now() + 60s); });
  EXPECT_TRUE(WaitUntil([&] { return ch.waiting_receivers() == 1; }));
  EXPECT_TRUE(ch.send(2));
  EXPECT_EQ(direct, std::vector<int>{2});
  EXPECT_EQ(ch.size(), 0u);
  accept = false;
  EXPECT_TRUE(ch.send(3));
  receiver.join();
  EXPECT_EQ(got, 3);
  EXPECT_EQ(direct, std::vector<int>{2});

  // Clearing the direct receiver waits for a call in progress: the call is let go on only
  // once the clearing thread sleeps in set_direct, and must not see it return.
  Channel<int> slow(10);
  std::mutex mu;
  std::condition_variable cv;
  bool in_call = false, release = false, cleared = false, cleared_during_call = false;
  slow.set_direct([&](int&) {
    std::unique_lock<std::mutex> l(mu);
    in_call = true;
    cv.notify_all();
    cv.wait_for(l, 60s, [&] { return release; });
    cleared_during_call = cleared;
    return true;
  });
  std::thread receiver2([&] { (void)slow.recv_until(SteadyClock::now() + 60s); });
  EXPECT_TRUE(WaitUntil([&] { return slow.waiting_receivers() == 1; }));
  std::thread sender([&] { EXPECT_TRUE(slow.send(1)); });
  {
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, testsupport::kStateWait, [&] { return in_call; }));
  }
  std::atomic<pid_t> clearer_tid{0};
  std::thread clearer([&] {
    clearer_tid = ::gettid();
    slow.set_direct(nullptr);
    std::lock_guard<std::mutex> l(mu);
    cleared = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return clearer_tid != 0; }));
  EXPECT_TRUE(testsupport::WaitUntilAsleep(clearer_tid));
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  clearer.join();
  sender.join();
  EXPECT_FALSE(cleared_during_call);
  EXPECT_TRUE(cleared);
  EXPECT_EQ(slow.size(), 0u) << "taken by the direct receiver, not queued";
  slow.close();
  receiver2.join();

  accept = true;
  ch.close();
  EXPECT_FALSE(ch.send(4)) << "a closed channel takes nothing, directly or not";
  EXPECT_EQ(direct, std::vector<int>{2});
}

TEST(ScopeGuard, RunsOnEveryWayOut) {
  int n = 0;
  {
    QZ_DEFER(++n);
  }
  try {
    QZ_DEFER(++n);
    throw 1;
  } catch (int) {
  }
  {
    ScopeGuard g([&] { ++n; });
    g.dismiss();
  }
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace qz::kit
