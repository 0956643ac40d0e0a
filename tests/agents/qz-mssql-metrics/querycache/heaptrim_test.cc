#include "agents/qz-mssql-metrics/querycache/heaptrim.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace qz::querycache {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One poll, one second after the one before unless said otherwise.
struct Poll {
  size_t rows = 0;  // read in full
  bool done = true;  // the provider's work is over
  std::chrono::seconds after = 1s;
};

std::vector<Poll> Repeat(std::vector<Poll> pattern, int times) {
  std::vector<Poll> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

std::vector<Poll> Join(std::vector<std::vector<Poll>> parts) {
  std::vector<Poll> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct TrimCase {
  std::string name;
  std::vector<Poll> polls;
  std::vector<int> trims;  // the polls after which the heap was trimmed
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class BurstTrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(BurstTrimTest, TrimsOncePerSettledBurstAndAtMostOnceAMinute) {
  Clock::time_point now{};
  int trims = 0;
  HeapTrimOptions opts;  // a burst from 1000 rows, a minute apart, 10 minutes' settling at most
  opts.trim = [&] {
    ++trims;
    return std::chrono::microseconds(0);
  };
  opts.now = [&] { return now; };
  BurstTrim t(opts);
  std::vector<int> at;
  for (size_t i = 0; i < GetParam().polls.size(); ++i) {
    const Poll& p = GetParam().polls[i];
    now += p.after;
    const int before = trims;
    const bool trimmed = t.AfterPoll(p.rows, p.done);
    EXPECT_EQ(trimmed, trims == before + 1) << "poll " << i;
    if (trims != before) at.push_back(int(i));
  }
  EXPECT_EQ(at, GetParam().trims);
}

const Poll kFirst{50000}, kBusy{5000}, kQuiet{10}, kWaiting{10, false};

INSTANTIATE_TEST_SUITE_P(
    Rules, BurstTrimTest,
    ::testing::Values(
        // The first poll of a big cache, then the provider's work drains while the polls
        // are quiet: one trim, when both are over, and none after.
        TrimCase{"BurstThenSettled", Join({{kFirst}, Repeat({kWaiting}, 5), Repeat({kQuiet}, 100)}), {6}},
        TrimCase{"BurstOverAtOnce", Join({{kFirst, kBusy, kBusy}, Repeat({kQuiet}, 10)}), {3}},
        TrimCase{"SteadyPollsNever", Repeat({kQuiet}, 300), {}},
        TrimCase{"JustBelowABurstNever", Repeat({Poll{999}, kQuiet}, 100), {}},
        // A cache whose every poll reads thousands of rows: its memory is in use, nothing
        // to trim.
        TrimCase{"ChurnEveryPollNever", Repeat({kBusy}, 300), {}},
        // A burst every other second: once a minute.
        TrimCase{"ChurnEveryOtherPollOnceAMinute", Repeat({kBusy, kQuiet}, 90), {1, 61, 121}},
        // A second burst soon after a trim waits for the minute, then trims once.
        TrimCase{"ASecondBurstWaitsForTheInterval", Join({{kFirst, kQuiet, kBusy}, Repeat({kQuiet}, 120)}), {1, 61}},
        // Work that never ends (an API that keeps refusing digests): trimmed 10 minutes after
        // the last busy poll all the same.
        TrimCase{"WorkThatNeverEndsTrimmedAfterTenMinutes", Join({{kFirst}, Repeat({kWaiting}, 700)}), {600}},
        // Polls far apart: the interval counts time, not polls.
        TrimCase{"PollsAMinuteApart",
                 Repeat({Poll{5000, true, 30s}, Poll{10, true, 1s}}, 6), {1, 5, 9}}),
    [](const auto& info) { return info.param.name; });

// Without a trim of its own it uses the process's: the call returns, the heap intact.
TEST(BurstTrim, TheProcessTrimRuns) {
  BurstTrim t({});
  std::vector<std::string> live(1000, std::string(200, 'x'));
  EXPECT_FALSE(t.AfterPoll(5000, true));
  EXPECT_TRUE(t.AfterPoll(0, true));
  for (const auto& s : live) ASSERT_EQ(s, std::string(200, 'x'));
}

}  // namespace
}  // namespace qz::querycache
