/*
 * Tests the metric pool. Values set by name with a one-character type are read back through
 * Sample, stamped with the pool's host and the injected clock's second, and dropped once their age
 * reaches the timeout.
 */
#include "agents/metricpool/metricpool.h"

#include <gtest/gtest.h>

namespace qz::metricpool {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(Pool, ExpiresValuesAtTheTimeout) {
  Clock::time_point now = Clock::time_point(1700000000s);
  auto pool = New({42, 6min, [&] { return now; }});

  auto empty = pool->Sample();
  EXPECT_EQ(empty.Host, 42u);
  EXPECT_EQ(empty.Timestamp, 1700000000u);
  EXPECT_TRUE(empty.Points.empty());

  pool->Update("old", 'g', 1);
  now += 1s;
  pool->Update("young", 'g', 2);
  // An age equal to the timeout already expires the value.
  now += 5min + 59s;  // "old" is now exactly 6 minutes old, "young" 5m59s

  auto s = pool->Sample();
  EXPECT_FALSE(s.Has("old"));
  ASSERT_TRUE(s.Has("young"));
  EXPECT_EQ(s.Points.at("young").Value, 2);

  // A deleted metric stays gone even if the clock went back.
  now -= 1min;
  EXPECT_FALSE(pool->Sample().Has("old"));
  // A fresh update brings a deleted name back.
  pool->Update("old", 'c', 5);
  EXPECT_TRUE(pool->Sample().Has("old"));
}

TEST(Pool, UpdateReplacesTypeAndValue) {
  auto pool = New({1, 1min, nullptr});
  pool->Update("m", 'g', 1);
  // A later update replaces both the type and the value of the same name.
  pool->Update("m", 'd', 9);
  auto s = pool->Sample();
  ASSERT_EQ(s.Points.size(), 1u);
  EXPECT_EQ(s.Points.at("m").Type, 'd');
  EXPECT_EQ(s.Points.at("m").Value, 9);
  EXPECT_EQ(s.Points.at("m").Name, "m");
}

}  // namespace
}  // namespace qz::metricpool
