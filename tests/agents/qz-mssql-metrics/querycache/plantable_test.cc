#include "agents/qz-mssql-metrics/querycache/plantable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace qz::querycache {
namespace {

using namespace std::chrono;

// A key with its own storage, for the reference map.
using Owned = std::tuple<uint64_t, std::string, int64_t>;
Owned Own(const PlanKey& k) {
  return {k.query_hash, std::string(k.exec_sp), k.creation_time.time_since_epoch().count()};
}
PlanKey View(const Owned& o) {
  return PlanKey{std::get<0>(o), std::get<1>(o), ServerTime(nanoseconds(std::get<2>(o)))};
}

// Keys that differ in one part only: statements of one hash made at different times, one
// procedure key at different times, procedure keys that share a prefix or differ only in
// the name, the empty procedure key, and statements whose hash is that of another's.
std::vector<Owned> Keys(int n) {
  std::vector<Owned> keys;
  const int64_t t0 = 1700000000000000000;
  for (int i = 0; i < n; ++i) {
    const int64_t t = t0 + int64_t(i % 7) * 1000000;
    switch (i % 5) {
      case 0:
      case 1:
        keys.emplace_back(0x1000 + uint64_t(i / 7), "", t);
        break;
      case 2:
        keys.emplace_back(0, "17|5|usp_report_of_the_month_" + std::to_string(i / 7), t);
        break;
      case 3:
        keys.emplace_back(0, i % 2 ? "" : std::to_string(i / 7) + "|5|p", t);
        break;
      default:
        keys.emplace_back(uint64_t(i / 7) + 1, "", t);
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

uint64_t SameHash(const PlanKey&) { return 42; }
uint64_t HashOfTheTimeOnly(const PlanKey& k) { return uint64_t(k.creation_time.time_since_epoch().count()) % 3; }

struct HashCase {
  const char* name;
  PlanTable::Hash hash;
};

void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

class PlanTableTest : public ::testing::TestWithParam<HashCase> {};

// Polls of keys in the order of the last poll, shuffled, reversed, with keys left out and
// new ones added, and forgetting now and then: every lookup finds the entry of its own key
// with that key's last state, as a map of the keys does, whatever the order and however the
// hashes collide.
TEST_P(PlanTableTest, FindsWhatAMapOfTheKeysHolds) {
  PlanTable table(GetParam().hash);
  std::map<Owned, PlanState> want;
  const std::vector<Owned> keys = Keys(GetParam().hash == HashPlanKey ? 3000 : 400);
  std::mt19937_64 rng(7);
  std::vector<Owned> order(keys.begin(), keys.begin() + keys.size() / 2);
  std::shuffle(order.begin(), order.end(), rng);
  for (uint64_t poll = 1; poll <= 40; ++poll) {
    SCOPED_TRACE("poll " + std::to_string(poll));
    switch (poll % 4) {
      case 0:
        std::shuffle(order.begin(), order.end(), rng);
        break;
      case 1:
        std::reverse(order.begin(), order.end());
        break;
      case 2: {  // the same order, a few left out, a few new, a row read twice
        std::vector<Owned> next;
        for (const auto& k : order) {
          if (rng() % 10 != 0) next.push_back(k);
        }
        for (int i = 0; i < 20; ++i) next.insert(next.begin() + rng() % (next.size() + 1), keys[rng() % keys.size()]);
        if (!next.empty()) next.insert(next.begin() + rng() % next.size(), next[rng() % next.size()]);
        order = std::move(next);
        break;
      }
      default:  // the same order as the last poll
        break;
    }
    table.StartPoll();
    for (const auto& k : order) {
      const uint32_t i = table.FindInOrder(View(k));
      auto it = want.find(k);
      ASSERT_EQ(i != PlanTable::kNone, it != want.end());
      const PlanState now{ServerTime(nanoseconds(int64_t(poll))), int64_t(poll * 3), int64_t(poll * 5), poll};
      if (i == PlanTable::kNone) {
        EXPECT_EQ(table.Find(View(k)), PlanTable::kNone);
        const uint32_t added = table.Insert(View(k), now);
        EXPECT_EQ(table.Find(View(k)), added);
        want[k] = now;
        continue;
      }
      EXPECT_EQ(Own(table.key(i)), k);
      EXPECT_EQ(table.Find(View(k)), i);
      EXPECT_EQ(table.state(i).last_poll, it->second.last_poll);
      EXPECT_EQ(table.state(i).execution_count, it->second.execution_count);
      table.state(i) = now;
      it->second = now;
    }
    if (poll % 10 == 0) {
      table.EraseIf([&](const PlanKey&, const PlanState& s) { return poll - s.last_poll > 2; });
      std::erase_if(want, [&](const auto& e) { return poll - e.second.last_poll > 2; });
    }
    ASSERT_EQ(table.size(), want.size());
  }
  // Every key the map holds is found with its own state, none other.
  for (const auto& k : keys) {
    const uint32_t i = table.Find(View(k));
    auto it = want.find(k);
    ASSERT_EQ(i != PlanTable::kNone, it != want.end());
    if (i != PlanTable::kNone) {
      EXPECT_EQ(table.state(i).execution_count, it->second.execution_count);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Hashes, PlanTableTest,
                         ::testing::Values(HashCase{"default", HashPlanKey}, HashCase{"all_equal", SameHash},
                                           HashCase{"time_only", HashOfTheTimeOnly}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qz::querycache
