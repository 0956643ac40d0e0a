#include "agents/queries/digestqueue.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/checkin/checkin.h"
#include "kit/panic.h"
#include "support/idle_probe.h"
#include "support/waits.h"

namespace qz::queries {
namespace {

using namespace std::chrono_literals;

// Records every batch; fails the calls it is told to.
class FakeQueries final : public ApiClient {
 public:
  kit::Error BulkCreate(const std::vector<Query>& queries) override {
    std::lock_guard<std::mutex> l(m_);
    size_t index = calls_.size();
    calls_.push_back(queries);
    cv_.notify_all();
    if (fail_first_ > index) return kit::Error("HTTP 503");
    return {};
  }
  void FailFirst(size_t n) {
    std::lock_guard<std::mutex> l(m_);
    fail_first_ = n;
  }
  // The n-th call (from 0), waiting for it.
  std::vector<Query> Call(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, testsupport::kStateWait, [&] { return calls_.size() > n; })) {
      ADD_FAILURE() << "no call " << n;
      return {};
    }
    return calls_[n];
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(m_);
    return calls_.size();
  }
  std::vector<std::vector<Query>> All() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::vector<Query>> calls_;
  size_t fail_first_ = 0;
};

Query Q(uint64_t id) { return Query{id, 0, "", "select ? from t" + std::to_string(id), std::nullopt}; }

std::vector<uint64_t> Ids(const std::vector<Query>& qs) {
  std::vector<uint64_t> ids;
  for (const Query& q : qs) ids.push_back(q.Id);
  return ids;
}

std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> ids;
  for (uint64_t i = from; i <= to; ++i) ids.push_back(i);
  return ids;
}

class DigestQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { checkin::ResetForTest(); }
  void TearDown() override {
    ticks.close();
    if (queue) {
      EXPECT_FALSE(queue->Done().recv_until(kit::SteadyClock::now() + 10s).has_value());
    }
    EXPECT_TRUE(queue == nullptr || queue->Done().closed());
  }
  void Make(int obfuscation = 0, uint64_t lru = 20000) {
    queue = DigestQueue::New(500, lru, obfuscation, client, ticks, [this] { ++quits; });
  }
  // The hand-over returns once the sender has taken the tick, so the previous tick's work
  // is finished by then.
  void Tick() { ASSERT_TRUE(ticks.send(std::chrono::system_clock::now())); }
  void Offer(uint64_t from, uint64_t to) {
    for (uint64_t i = from; i <= to; ++i) ASSERT_EQ(queue->QueueQueryDigest(Q(i)), QueueStatusQueued) << i;
  }
  std::string Status() {
    for (const auto& t : checkin::Snapshot().tasks)
      if (t.name == kSenderTaskName) return t.status;
    return "";
  }

  std::shared_ptr<FakeQueries> client = std::make_shared<FakeQueries>();
  TickChannel ticks{0};
  std::shared_ptr<DigestQueue> queue;
  std::atomic<int> quits{0};
};

// The sender on a ticker subscription takes no tick while nothing is pending: digests offered
// after a long spell go at the next tick, the backlog at the tick after, as when the sender
// takes every tick; closing the queue still ends it at the next tick.
TEST_F(DigestQueueTest, IdleSenderSendsAtTheSameTicks) {
  auto ticker = polytick::NewManual();
  auto probe = std::make_shared<test_support::IdleProbe>(ticker->Subscribe(kSenderTaskName));
  class Noting final : public ApiClient {
   public:
    explicit Noting(test_support::IdleProbe& p) : p_(p) {}
    kit::Error BulkCreate(const std::vector<Query>& queries) override {
      p_.Note("sent " + std::to_string(queries.size()));
      return {};
    }

   private:
    test_support::IdleProbe& p_;
  };
  auto q = DigestQueue::New(500, 20000, 0, std::make_shared<Noting>(*probe), probe->C(),
                            [probe] { probe->Unsubscribe(); }, probe.get());
  auto at = [](int k) { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + k)); };
  ASSERT_TRUE(probe->AwaitSpells(1));
  for (int k = 1; k <= 30; ++k) ASSERT_TRUE(probe->Step(*ticker, at(k)));
  for (uint64_t i = 1; i <= 70; ++i) ASSERT_EQ(q->QueueQueryDigest(Q(i)), QueueStatusQueued);
  ASSERT_TRUE(probe->Step(*ticker, at(31), false));  // 64 of them; the rest waits
  ASSERT_TRUE(probe->Step(*ticker, at(32)));
  for (int k = 33; k <= 40; ++k) ASSERT_TRUE(probe->Step(*ticker, at(k)));
  q->Close();
  ASSERT_TRUE(probe->Step(*ticker, at(41), false));
  EXPECT_FALSE(q->Done().recv_until(kit::SteadyClock::now() + 10s).has_value());
  EXPECT_TRUE(q->Done().closed());
  EXPECT_EQ(probe->Timeline(), (std::vector<std::string>{"idle", "pass x30", "tick(30)", "sent 64", "tick(0)", "sent 6",
                                                          "idle", "pass x8", "tick(8)"}));
  EXPECT_EQ(ticker->Dropped(), 0);
}

TEST_F(DigestQueueTest, OffersAreTakenOnceAndBadRecordsNever) {
  Make();
  EXPECT_EQ(queue->QueueQueryDigest(Q(1)), QueueStatusQueued);
  EXPECT_EQ(queue->QueueQueryDigest(Q(2)), QueueStatusQueued);
  EXPECT_EQ(queue->QueueQueryDigest(Q(1)), QueueStatusKnown);  // refreshed, not queued again
  EXPECT_EQ(queue->QueueQueryDigest(Query{0, 0, "", "select ?", std::nullopt}), QueueStatusKnown);
  EXPECT_EQ(queue->QueueQueryDigest(Query{9, 0, "", "", std::nullopt}), QueueStatusKnown);
  EXPECT_EQ(queue->String(), "queue[500]:2 lru[20000]:{1 2}");
  EXPECT_EQ(QueueQueryDigest(nullptr, Q(3)), QueueStatusKnown);
  Tick();
  EXPECT_EQ(Ids(client->Call(0)), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(client->Call(0)[0].Digest, "select ? from t1");
}

TEST_F(DigestQueueTest, FullQueueRefusesWithoutRememberingUntilDrained) {
  Make();
  Offer(1, 500);
  EXPECT_EQ(queue->QueueQueryDigest(Q(501)), QueueStatusFull);
  EXPECT_EQ(queue->QueueQueryDigest(Q(501)), QueueStatusFull);
  Tick();
  EXPECT_EQ(Ids(client->Call(0)), Range(1, 64));
  EXPECT_EQ(queue->QueueQueryDigest(Q(501)), QueueStatusQueued);
}

TEST_F(DigestQueueTest, BatchGrowsAfterThreeFullBatchesWithBacklog) {
  Make();
  Offer(1, 300);
  for (int i = 0; i < 4; ++i) Tick();
  EXPECT_EQ(Ids(client->Call(0)), Range(1, 64));
  EXPECT_EQ(Ids(client->Call(1)), Range(65, 128));
  EXPECT_EQ(Ids(client->Call(2)), Range(129, 192));
  EXPECT_EQ(Ids(client->Call(3)), Range(193, 300));  // batch doubled to 128: the 108 left
  Tick();
  Tick();
  EXPECT_EQ(client->Count(), 4u);
  EXPECT_EQ(Status(), "OK");
}

// A backlog held by the producers, who offer again after every tick what the full queue
// refused: the batch keeps doubling past half the queue, up to all that is pending.
TEST_F(DigestQueueTest, BatchGrowsToTheWholeQueueWhileProducersHoldABacklog) {
  Make();
  uint64_t next = 1;
  auto refill = [&] {
    while (queue->QueueQueryDigest(Q(next)) == QueueStatusQueued) ++next;
  };
  refill();
  std::vector<size_t> sizes;
  for (int i = 0; i < 11; ++i) {
    Tick();
    sizes.push_back(client->Call(static_cast<size_t>(i)).size());
    refill();
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 64, 128, 128, 128, 256, 256, 256, 500, 500}));
  // Every id once, in the order offered.
  std::vector<uint64_t> sent;
  for (const auto& call : client->All())
    for (const Query& q : call) sent.push_back(q.Id);
  EXPECT_EQ(sent, Range(1, sent.size()));
}

TEST_F(DigestQueueTest, FailureHalvesTheBatchAndGivesUpALargeBacklog) {
  struct Case {
    uint64_t pending;
    bool dropped;
  };
  for (Case c : {Case{300, true}, Case{250, false}, Case{200, false}}) {
    SCOPED_TRACE(c.pending);
    checkin::ResetForTest();
    auto fake = std::make_shared<FakeQueries>();
    fake->FailFirst(1);
    TickChannel t(0);
    auto q = DigestQueue::New(500, 20000, 0, fake, t, nullptr);
    for (uint64_t i = 1; i <= c.pending; ++i) ASSERT_EQ(q->QueueQueryDigest(Q(i)), QueueStatusQueued);
    ASSERT_TRUE(t.send(std::chrono::system_clock::now()));
    EXPECT_EQ(fake->Call(0).size(), 64u);
    if (c.dropped) {
      // Once the failure is handled nothing is left to send; the ids are forgotten and taken
      // again. Offered before the next tick, whose work would otherwise take some of them
      // as they come.
      const auto until = std::chrono::steady_clock::now() + testsupport::kStateWait;
      while (q->QueueQueryDigest(Q(1)) != QueueStatusQueued && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      for (uint64_t i = 2; i <= 40; ++i) EXPECT_EQ(q->QueueQueryDigest(Q(i)), QueueStatusQueued);
      EXPECT_EQ(fake->Count(), 1u);
    }
    ASSERT_TRUE(t.send(std::chrono::system_clock::now()));
    if (!c.dropped) EXPECT_EQ(q->QueueQueryDigest(Q(1)), QueueStatusKnown);
    EXPECT_EQ(Ids(fake->Call(1)), Range(1, 32));  // halved batch, from the front
    t.close();
    EXPECT_FALSE(q->Done().recv_until(kit::SteadyClock::now() + 10s).has_value());
  }
}

// A known id's digest is unsent from its offer until a batch holding it went out; given up
// after a failed send it is not known at all, and its next offer says it was given up.
// Other answers say neither.
TEST_F(DigestQueueTest, TellsWhetherAKnownDigestIsStillUnsentOrWasGivenUp) {
  client->FailFirst(1);
  Make();
  auto answer = [&](uint64_t id) {
    DigestQueue::OfferInfo info{true, true};
    const QueueStatus status = queue->QueueQueryDigest(Q(id), &info);
    EXPECT_FALSE(info.given_up) << id;
    return std::make_pair(status, info.unsent);
  };
  Offer(1, 100);
  EXPECT_EQ(answer(1), std::make_pair(QueueStatusKnown, true));
  EXPECT_EQ(answer(100), std::make_pair(QueueStatusKnown, true));
  Query empty = Q(7);
  empty.Digest.clear();
  DigestQueue::OfferInfo info{true, true};
  EXPECT_EQ(queue->QueueQueryDigest(empty, &info), QueueStatusKnown);
  EXPECT_FALSE(info.unsent || info.given_up);
  // Each Tick returns once the sender took it, the previous tick's work done.
  // Each Tick returns once the sender took it, the previous tick's work done.
  Tick();  // 1..64 fail; 100 pending is not past half the queue, so they stay
  Tick();  // 1..32 go out
  EXPECT_EQ(answer(40), std::make_pair(QueueStatusKnown, true));
  Tick();  // 33..64
  EXPECT_EQ(answer(32), std::make_pair(QueueStatusKnown, false));
  EXPECT_EQ(answer(65), std::make_pair(QueueStatusKnown, true));
  Tick();  // 65..96
  EXPECT_EQ(answer(64), std::make_pair(QueueStatusKnown, false));
  EXPECT_EQ(answer(97), std::make_pair(QueueStatusKnown, true));
  Tick();  // 97..100
  EXPECT_EQ(answer(96), std::make_pair(QueueStatusKnown, false));
  Tick();
  EXPECT_EQ(answer(100), std::make_pair(QueueStatusKnown, false));
  EXPECT_EQ(Ids(client->Call(1)), Range(1, 32));
  EXPECT_EQ(Ids(client->Call(2)), Range(33, 64));
  EXPECT_EQ(Ids(client->Call(3)), Range(65, 96));
  EXPECT_EQ(Ids(client->Call(4)), Range(97, 100));
  EXPECT_EQ(answer(101), std::make_pair(QueueStatusQueued, false));
}

TEST_F(DigestQueueTest, ADigestGivenUpSaysSoWhenOfferedAgain) {
  client->FailFirst(1);
  Make();
  Offer(1, 300);
  Tick();  // 1..64 fail, and 300 pending are given up
  // Given up and forgotten, with no other tick on its way.
  for (int i = 0; i < 1000 && queue->String() != "queue[500]:0 lru[20000]:{}"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(queue->String(), "queue[500]:0 lru[20000]:{}");
  Offer(301, 500);
  for (uint64_t id : {uint64_t{1}, uint64_t{300}}) {
    DigestQueue::OfferInfo info;
    EXPECT_EQ(queue->QueueQueryDigest(Q(id), &info), QueueStatusQueued) << id;
    EXPECT_TRUE(info.given_up) << id;
    EXPECT_FALSE(info.unsent) << id;
    // Taken again, it is no longer one given up.
    EXPECT_EQ(queue->QueueQueryDigest(Q(id), &info), QueueStatusKnown);
    EXPECT_FALSE(info.given_up);
    EXPECT_TRUE(info.unsent);
  }
  for (uint64_t id = 2; id <= 298; ++id) ASSERT_EQ(queue->QueueQueryDigest(Q(id)), QueueStatusQueued) << id;
  DigestQueue::OfferInfo info{true, true};
  EXPECT_EQ(queue->QueueQueryDigest(Q(1000), &info), QueueStatusQueued);  // the last place
  EXPECT_FALSE(info.given_up || info.unsent);
  // The channel is full: a digest given up is refused, and still said to be given up.
  EXPECT_EQ(queue->QueueQueryDigest(Q(299), &info), QueueStatusFull);
  EXPECT_TRUE(info.given_up);
  EXPECT_FALSE(info.unsent);
  Tick();
  Tick();
  EXPECT_EQ(Ids(client->Call(1)), Range(301, 332));  // the halved batch, in order of arrival
}

TEST_F(DigestQueueTest, ChecksumObfuscationSendsNoText) {
  Make(2);
  Offer(1, 3);
  Tick();
  for (const Query& q : client->Call(0)) EXPECT_EQ(q.Digest, "");
}

TEST_F(DigestQueueTest, CloseSendsEverythingAtTheNextTickAndRefusesLaterOffers) {
  Make();
  Offer(1, 100);
  queue->Close();
  queue->Close();
  EXPECT_EQ(queue->QueueQueryDigest(Q(101)), QueueStatusKnown);
  EXPECT_EQ(queue->QueueQueryDigest(Q(1)), QueueStatusKnown);
  Tick();
  EXPECT_EQ(Ids(client->Call(0)), Range(1, 100));
  EXPECT_FALSE(queue->Done().recv_until(kit::SteadyClock::now() + 10s).has_value());
  EXPECT_EQ(quits.load(), 1);
  EXPECT_THAT(Status(), ::testing::StartsWith("Exited"));
  EXPECT_EQ(queue->QueueQueryDigest(Q(102)), QueueStatusKnown);
  EXPECT_EQ(client->Count(), 1u);
}

TEST_F(DigestQueueTest, ClosedTickChannelDropsWhatIsPending) {
  Make();
  Offer(1, 5);
  ticks.close();
  EXPECT_FALSE(queue->Done().recv_until(kit::SteadyClock::now() + 10s).has_value());
  EXPECT_EQ(client->Count(), 0u);
  EXPECT_EQ(quits.load(), 1);
  EXPECT_THAT(Status(), ::testing::StartsWith("Exited"));
}

TEST_F(DigestQueueTest, ZeroLruSizeIsAProgrammingError) {
  EXPECT_THROW(DigestQueue::New(500, 0, 0, client, ticks, nullptr), kit::Panic);
}

// Producers on several threads, retrying refused offers, while ticks come: every id reaches
// the API exactly once.
TEST_F(DigestQueueTest, ConcurrentProducersSendEachIdOnce) {
  Make();
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) {
      if (!ticks.send_until(std::chrono::system_clock::now(), kit::SteadyClock::now() + 50ms)) continue;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (uint64_t i = 1; i <= 1500; ++i) {
        uint64_t id = (i * 7 + static_cast<uint64_t>(p) * 13) % 1200 + 1;
        while (queue->QueueQueryDigest(Q(id)) == QueueStatusFull) std::this_thread::yield();
      }
    });
  }
  for (auto& t : producers) t.join();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  size_t total = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    total = 0;
    for (const auto& c : client->All()) total += c.size();
    if (total >= 1200) break;
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  ticker.join();
  std::map<uint64_t, int> seen;
  for (const auto& c : client->All())
    for (const Query& q : c) ++seen[q.Id];
  EXPECT_EQ(seen.size(), 1200u);
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

}  // namespace
}  // namespace qz::queries
