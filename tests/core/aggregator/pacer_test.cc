#include <gtest/gtest.h>

#include "core/aggregator/sender.h"

namespace qz::aggregator {
namespace {

using namespace std::chrono_literals;
using telemetry::Sample;

constexpr uint32_t kSec = 1700000000;
WallClock::time_point At(uint32_t sec, std::chrono::milliseconds ms) {
  return WallClock::time_point(std::chrono::seconds(sec)) + ms;
}

// A sample with `points` points; its host is its id, so the order of sending shows.
Sample S(uint64_t id, uint32_t ts, int points = 2) {
  Sample s{id, ts, {}};
  for (int i = 0; i < points; ++i) s.Add({fmt::format("p{}", i), 1, 'g'});
  return s;
}

struct Fixture {
  std::vector<uint64_t> sent;
  Pacer pacer{[this](Sample& s) { sent.push_back(s.Host); }};
};

TEST(Pacer, ReleasesQueuedSamplesAtTheLearntRate) {
  Fixture f;
  for (uint64_t id = 1; id <= 10; ++id) f.pacer.OnSample(S(id, kSec), At(kSec, 100ms));
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(f.pacer.queue_length(), 10u);

  f.pacer.OnRelease(At(kSec, 20ms));  // the first 29 ms of a second release nothing
  EXPECT_TRUE(f.sent.empty());

  // average 100: per-tick limit (300 + 25) / 50 = 6 points; due at 58 ms is
  // (58 - 29) / 725 * 100 = 4 points, so two samples of two points.
  f.pacer.OnRelease(At(kSec, 58ms));
  EXPECT_EQ(f.sent, (std::vector<uint64_t>{1, 2}));
  f.pacer.OnRelease(At(kSec, 87ms));  // due 8 - 4 = 4
  EXPECT_EQ(f.sent, (std::vector<uint64_t>{1, 2, 3, 4}));
  // Well past the schedule the limit of 6 points caps a tick: three samples.
  f.pacer.OnRelease(At(kSec, 600ms));
  EXPECT_EQ(f.sent, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));

  // A sample of an earlier second goes at once, ahead of the queue.
  f.pacer.OnSample(S(99, kSec - 1), At(kSec, 610ms));
  EXPECT_EQ(f.sent.back(), 99u);
  EXPECT_EQ(f.pacer.queue_length(), 3u);

  // Past 725 ms the release tick flushes what is left.
  f.pacer.OnRelease(At(kSec, 730ms));
  EXPECT_EQ(f.sent, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 99, 8, 9, 10}));
  EXPECT_EQ(f.pacer.queue_length(), 0u);
  EXPECT_DOUBLE_EQ(f.pacer.average(), 100);  // learnt only when a late sample arrives
}

TEST(Pacer, LateSampleFlushesAndTeachesTheAverage) {
  Fixture f;
  for (uint64_t id = 1; id <= 3; ++id) f.pacer.OnSample(S(id, kSec, 10), At(kSec, 10ms));
  f.pacer.OnSample(S(4, kSec), At(kSec, 800ms));  // after the window: flush, then send it
  EXPECT_EQ(f.sent, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_DOUBLE_EQ(f.pacer.average(), (30 + 14 * 100.0) / 15);

  // The next late sample finds nothing queued since: the average stays.
  f.pacer.OnSample(S(5, kSec), At(kSec, 900ms));
  EXPECT_DOUBLE_EQ(f.pacer.average(), (30 + 14 * 100.0) / 15);
}

TEST(Pacer, EveryReleaseTickSendsAtLeastOneSample) {
  Fixture f;
  f.pacer.OnSample(S(1, kSec + 1), At(kSec, 100ms));  // a sample stamped ahead waits too
  f.pacer.OnSample(S(2, kSec), At(kSec, 100ms));
  f.pacer.OnRelease(At(kSec, 30ms));  // due 0 points: still one sample
  EXPECT_EQ(f.sent, (std::vector<uint64_t>{1}));
  f.pacer.Flush();
  EXPECT_EQ(f.sent, (std::vector<uint64_t>{1, 2}));
  f.pacer.Flush();  // empty: nothing
  EXPECT_EQ(f.sent.size(), 2u);
}

}  // namespace
}  // namespace qz::aggregator
