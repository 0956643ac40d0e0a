/*
 * Tests each filter piece on FakeEvent values: Result's text and predicates, how FilterChain is
 * assembled and where it stops, then each filter on a table of cases or a scripted run of times. A
 * filter's Check takes a time, an event and the Result so far, and returns a new Result; the tests
 * compare whole Results. The probability and limit fixtures keep one filter across checks, so the
 * order and times of calls within a test are part of what is checked. The limit tests also send
 * the log to a capture so the rate-limit line can be read.
 */
#include "agents/queryagent/filter/filter.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agents/common/queryids.h"
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "agents/queryagent/filter/query_error/query_error.h"
#include "event.h"
#include "log/log.h"
#include "log/output.h"
#include "support/log_capture.h"

namespace qz::filter {

// Lets gtest print a Result in failure messages as its raw bits and then its text, e.g. "6
// [SAMPLE|IMPORTANT]".
void PrintTo(Result r, std::ostream* os) { *os << int(r.bits()) << " " << r.String(); }

namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::FakeEvent;

TEST(Result, TextAndPredicates) {
  struct Case {
    uint8_t bits;
    const char* text;
  };
  // The table pins the text. 0 prints PASSTHROUGH. UNIMPORTANT (32, seen in 33 and 36) shows only
  // without IMPORTANT. AUDIT (8) shows only with IMPORTANT, so 8 alone prints "[]" and 63 prints
  // every name but UNIMPORTANT.
  for (const Case& c : std::vector<Case>{{0, "[PASSTHROUGH]"},
                                         {6, "[SAMPLE|IMPORTANT]"},
                                         {33, "[DROP|UNIMPORTANT]"},
                                         {36, "[IMPORTANT]"},
                                         {8, "[]"},
                                         {12, "[IMPORTANT|AUDIT]"},
                                         {16, "[RATELIMITED]"},
                                         {63, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"}}) {
    EXPECT_EQ(Result(c.bits).String(), c.text) << int(c.bits);
  }
  // The predicates follow the same rules: Audit needs IMPORTANT too, and Unimportant is false once
  // IMPORTANT is set.
  EXPECT_FALSE(Result(AUDIT).Audit());
  EXPECT_TRUE(Result(AUDIT | IMPORTANT).Audit());
  EXPECT_TRUE(Result(UNIMPORTANT).Unimportant());
  EXPECT_FALSE(Result(UNIMPORTANT | IMPORTANT).Unimportant());
}

// Records that it ran and adds its bits.
struct Adds final : Filter {
  // A test filter that counts its runs and ORs its fixed bits into the incoming Result, so the
  // chain's result shows which filters ran.
  explicit Adds(uint8_t b) : bits(b) {}
  Result Check(Time, const Event&, Result r) override {
    ++runs;
    return r.With(bits);
  }
  uint8_t bits;
  int runs = 0;
};

TEST(FilterChain, LeavesOutDummiesAndStopsAtTheFirstDrop) {
  auto a = std::make_shared<Adds>(SAMPLE), drop = std::make_shared<Adds>(DROP), after = std::make_shared<Adds>(4);
  // The null entry and the DummyFilter are left out, so these five entries make a chain of three.
  FilterChain chain = NewFilterChain({a, nullptr, std::make_shared<DummyFilter>(), drop, after});
  EXPECT_EQ(chain.size(), 3u);
  FakeEvent ev;
  // The drop filter adds DROP and the chain stops there: after never runs, so its bit 4 is
  // missing. An empty chain returns Result(0).
  EXPECT_EQ(chain.Check(At(1), ev), Result(SAMPLE | DROP));
  EXPECT_EQ(a->runs, 1);
  EXPECT_EQ(after->runs, 0);
  EXPECT_EQ(NewFilterChain({}).Check(At(1), ev), Result(0));
}

TEST(Eligible, Cases) {
  struct Case {
    const char* name;
    std::string action;
    bool cursor;
    std::string text;
    std::vector<digest::Tag> tags;
    uint8_t want;
  };
  // In these cases a prepare action and a cursor op are dropped, and empty text is only marked
  // UNIMPORTANT. The qzopts tag drops the event only when its value is exactly sampleexplain.
  for (const Case& c : std::vector<Case>{
           {"execute passes", "execute", false, "select 1", {{"app", "x"}}, 0},
           {"other action", "prepare", false, "select 1", {}, DROP},
           {"cursor", "query", true, "select 1", {}, DROP},
           {"empty text", "query", false, "", {}, UNIMPORTANT},
           {"own marker", "query", false, "select 1", {{"a", "b"}, {"qzopts", "sampleexplain"}}, DROP},
           {"marker value differs", "query", false, "select 1", {{"qzopts", "sampleexplainx"}}, 0},
       }) {
    FakeEvent ev;
    ev.action = c.action;
    ev.cursor = c.cursor;
    ev.text = c.text;
    ev.tags = c.tags;
    EXPECT_EQ(eligible::EligibleFilter().Check(At(1), ev, 0), Result(c.want)) << c.name;
  }
}

TEST(LongRunning, StrictThresholdAndJustStarted) {
  struct Case {
    std::chrono::nanoseconds d;
    uint8_t want;
  };
  // With 1.0 given to the filter, a duration strictly above 1 s is SAMPLE|IMPORTANT, and exactly 1
  // s adds nothing. Up to 1000 ns is UNIMPORTANT, and 1001 ns is plain.
  for (const Case& c : std::vector<Case>{{1500ms, SAMPLE | IMPORTANT},
                                         {1s, 0},
                                         {1s + 1ns, SAMPLE | IMPORTANT},
                                         {0ns, UNIMPORTANT},
                                         {1000ns, UNIMPORTANT},
                                         {1001ns, 0}}) {
    FakeEvent ev;
    ev.duration = c.d;
    EXPECT_EQ(long_running::LongRunningFilter(1.0).Check(At(1), ev, 0), Result(c.want)) << c.d.count();
  }
}

class Probability : public ::testing::Test {
 protected:
  Result Check(int64_t sec, uint64_t id, Result in = 0) {
    FakeEvent ev;
    ev.id = id;
    return f->Check(At(sec), ev, in);
  }
  double r = 0;  // the next draw
  // Every draw comes from r through the function given to New, so each test sets r before a Check.
  // The test arithmetic treats 360 as the interval in seconds.
  FilterPtr f = probability::New(360, 100, [this] { return r; }).value();
};

TEST_F(Probability, NewFamilyIsCertainAndJudgedOncePerSecond) {
  r = 0;  // the least favourable draw
  EXPECT_EQ(Check(1000, 7), Result(SAMPLE));
  EXPECT_EQ(Check(1000, 7), Result(0));
  EXPECT_EQ(Check(1000, 7, IMPORTANT), Result(IMPORTANT));
}

TEST_F(Probability, AtMostFiveSamplesPerSecond) {
  int sampled = 0;
  for (uint64_t id = 1; id <= 7; ++id) sampled += Check(2000, id).Sample();
  EXPECT_EQ(sampled, 5);
  EXPECT_EQ(Check(2001, 99), Result(SAMPLE));  // a new second, a new budget
}

// The rule traced here: sampled when elapsed/interval >= 1 - r. At 1180 the ratio is 180/360 =
// 0.5, below the 0.6 needed. At 1540 it is 0.5 again, now above 0.4.
TEST_F(Probability, ChanceIsElapsedOverIntervalAndEveryJudgementIsRecorded) {
  ASSERT_EQ(Check(1000, 7), Result(SAMPLE));
  r = 0.4;                               // needs elapsed/interval >= 0.6
  EXPECT_EQ(Check(1180, 7), Result(0));  // 0.5
  // 180 s after the refused judgement, not 360 s after the sample: refused again.
  EXPECT_EQ(Check(1360, 7), Result(0));
  r = 0.6;  // needs >= 0.4
  EXPECT_EQ(Check(1540, 7), Result(SAMPLE));
}

TEST_F(Probability, UnimportantWithinIntervalIsNotRecorded) {
  ASSERT_EQ(Check(1000, 7), Result(SAMPLE));
  EXPECT_EQ(Check(1010, 7, UNIMPORTANT), Result(UNIMPORTANT));
  r = 0;
  // 365 s after the last recorded judgement: certain. Had 1010 been recorded it would be
  // 355 s, below the interval.
  EXPECT_EQ(Check(1365, 7), Result(SAMPLE));
  // An important statement is judged even within the interval.
  r = 0.999;  // 1/360 >= 0.001
  EXPECT_EQ(Check(1366, 7, UNIMPORTANT | IMPORTANT), Result(UNIMPORTANT | IMPORTANT | SAMPLE));
}

// New returns an error instead of a filter when given 2000000 as its second argument.
TEST(ProbabilityNew, RefusesASketchTooLarge) {
  EXPECT_FALSE(probability::New(360, 2000000).ok());
}

TEST(QueryError, Cases) {
  const uint64_t malformed = common::MalformedQueryID();
  struct Case {
    const char* name;
    std::string error;
    uint32_t warnings;
    uint64_t id;
    std::string text;
    uint8_t want;
  };
  // An error text or any warnings give SAMPLE|IMPORTANT. The malformed id drops the event only
  // when it has no text.
  for (const Case& c : std::vector<Case>{
           {"plain", "", 0, 5, "x", 0},
           {"error", "deadlock", 0, 5, "x", SAMPLE | IMPORTANT},
           {"warnings", "", 2, 5, "x", SAMPLE | IMPORTANT},
           {"malformed without text", "", 0, malformed, "", DROP},
           {"malformed with text", "", 0, malformed, "selec", SAMPLE | IMPORTANT},
       }) {
    FakeEvent ev;
    ev.error = c.error;
    ev.warnings = c.warnings;
    ev.id = c.id;
    ev.text = c.text;
    EXPECT_EQ(query_error::ErrorFilter().Check(At(1), ev, 0), Result(c.want)) << c.name;
  }
}

using Lines = test_support::LogCapture;

class Limit : public ::testing::Test {
 protected:
  // Sends the log to a capture at DEBUG so the rate-limit line can be checked; TearDown puts back
  // an empty output and INFO for later tests.
  void SetUp() override {
    log::SetOutput(out, false);
    log::SetLevel(log::DEBUG);
  }
  void TearDown() override {
    log::SetOutput(std::shared_ptr<log::Output>());
    log::SetLevel(log::INFO);
  }
  // The default incoming Result is SAMPLE|IMPORTANT, the kind of Result the limit acts on.
  Result Check(int64_t sec, uint64_t id, Result in = SAMPLE | IMPORTANT) {
    FakeEvent ev;
    ev.id = id;
    return f->Check(At(sec), ev, in);
  }
  std::shared_ptr<Lines> out = std::make_shared<Lines>();
  // A budget of two samples per minute, as the checks below bear out.
  FilterPtr f = limit::New(2).value();
};

TEST_F(Limit, BudgetPerMinuteAndOnePerFamily) {
  // A multiple of 60, so checks at minute+0 to +7 share one minute and minute+60 starts the next.
  const int64_t minute = 60 * 28333333;
  const Result ok(SAMPLE | IMPORTANT), limited(IMPORTANT | RATELIMITED);
  EXPECT_EQ(Check(minute, 0xa), ok);
  EXPECT_EQ(Check(minute + 1, 0xa), limited);  // same family: no budget used, no line
  EXPECT_TRUE(out->Lines().empty());
  EXPECT_EQ(Check(minute + 2, 0xb), ok);
  EXPECT_EQ(Check(minute + 3, 0xc), limited);  // budget spent
  ASSERT_EQ(out->Lines().size(), 1u);
  // The line gives the id as 16 hex digits followed by the event's action.
  EXPECT_NE(out->Lines()[0].find("rate limiting sample for 000000000000000c/query"), std::string::npos) << out->Lines()[0];
  // Audited samples have their own budget and no per-family rule.
  EXPECT_EQ(Check(minute + 4, 0xa, SAMPLE | IMPORTANT | AUDIT), Result(SAMPLE | IMPORTANT | AUDIT));
  EXPECT_EQ(Check(minute + 5, 0xa, SAMPLE | IMPORTANT | AUDIT), Result(SAMPLE | IMPORTANT | AUDIT));
  // The third audited sample in the minute is limited: SAMPLE is removed, RATELIMITED is added,
  // and IMPORTANT and AUDIT are kept.
  EXPECT_EQ(Check(minute + 6, 0xa, SAMPLE | IMPORTANT | AUDIT), Result(IMPORTANT | AUDIT | RATELIMITED));
  // Not important: untouched.
  EXPECT_EQ(Check(minute + 7, 0xd, SAMPLE), Result(SAMPLE));
  // The next minute: both budgets back.
  EXPECT_EQ(Check(minute + 60, 0xa), ok);
  EXPECT_EQ(Check(minute + 61, 0xc), ok);
  // In the new minute, 0xa and 0xc have used both samples, so 0xe is limited.
  EXPECT_EQ(Check(minute + 62, 0xe), limited);
}

TEST(LimitNew, NoLimitBelowOneAndTooLargeRefused) {
  // A limit below one gives a DummyFilter, which NewFilterChain leaves out.
  EXPECT_NE(dynamic_cast<DummyFilter*>(limit::New(0).value().get()), nullptr);
  EXPECT_EQ(NewFilterChain({limit::New(0).value()}).size(), 0u);
  EXPECT_FALSE(limit::New(2000000).ok());
}

TEST(DropUnsampled, DropsWithoutSample) {
  FakeEvent ev;
  drop_unsampled::DropUnsampledFilter f;
  // DROP is added when SAMPLE is missing; a Result with SAMPLE passes unchanged.
  EXPECT_EQ(f.Check(At(1), ev, IMPORTANT), Result(IMPORTANT | DROP));
  EXPECT_EQ(f.Check(At(1), ev, SAMPLE), Result(SAMPLE));
}

TEST(Pattern, AllowAndDeny) {
  struct Case {
    std::string white, black, text;
    bool can;
  };
  // A text can be sampled when it matches the whitelist (empty allows all) and not the blacklist.
  // The blacklist wins when both match, and Check adds DROP when CanSample is false.
  for (const Case& c : std::vector<Case>{
           {"", "", "anything", true},
           {"^(?i)select", "", "update t set a=1", false},
           {"^(?i)select", "", "SELECT a FROM t", true},
           {"", "secret", "select secret from t", false},
           {"select", "secret", "select secret from t", false},
           {"select", "secret", "select a from t", true},
       }) {
    auto f = pattern::New(c.white, c.black);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ((*f)->CanSample(c.text), c.can) << c.white << " / " << c.black << " / " << c.text;
    FakeEvent ev;
    ev.text = c.text;
    EXPECT_EQ((*f)->Check(At(1), ev, SAMPLE), Result(c.can ? SAMPLE : SAMPLE | DROP));
  }
}

TEST(Pattern, CompileErrorsNameTheSide) {
  // With both patterns bad, the message names the whitelist.
  auto both = pattern::New("(", "[");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message().rfind("Invalid whitelist pattern: ", 0), 0u) << both.error().message();
  auto black = pattern::New("ok", "[");
  ASSERT_FALSE(black.ok());
  EXPECT_EQ(black.error().message().rfind("Invalid blacklist pattern: ", 0), 0u) << black.error().message();
}

}  // namespace
}  // namespace qz::filter
