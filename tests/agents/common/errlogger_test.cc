/*
 * Tests ErrLogger, which decides whether a failure is worth a WARN line by comparing its code with
 * the stored one and by checking the time since the last warning. The clock and both outputs are
 * closures, so Fixture steps time by hand and collects the lines. GetCodedError attaches a code to
 * an error and falls back to the error's text when the code is empty.
 */
#include <gtest/gtest.h>

#include "agents/common/errlogger.h"

namespace qz::common {
namespace {

using namespace std::chrono;

// A logger on a stepped clock that records its WARN and DEBUG lines.
struct Fixture {
  // The clock starts 1000 h in; only the steps between calls matter.
  steady_clock::time_point now = steady_clock::time_point(hours(1000));
  std::vector<std::string> warns, debugs;
  ErrLogger Make(std::string prefix, nanoseconds interval, bool sticky) {
    return ErrLogger(
        std::move(prefix), interval, sticky, [this] { return now; },
        [this](const std::string& m) { warns.push_back(m); }, [this](const std::string& m) { debugs.push_back(m); });
  }
};

// Update returns true only when the code differs from the stored one. A repeat after the interval
// (601 s > 600 s) is written again but returns false, which is why the list holds connection
// refused twice.
TEST(ErrLogger, StickyIntervalTimeline) {
  Fixture f;
  ErrLogger l = f.Make("ConnectToDB:", seconds(600), true);
  const kit::Error refused("connection refused");
  EXPECT_TRUE(l.Update(refused));
  f.now += seconds(10);
  EXPECT_FALSE(l.Update(refused));
  f.now += seconds(591);  // 601 s after the first line
  EXPECT_FALSE(l.Update(refused));
  f.now += seconds(1);
  EXPECT_TRUE(l.Update(kit::Error("login failed")));
  // A success keeps the code: the same failure within the interval stays silent.
  EXPECT_FALSE(l.Update(kit::Error()));
  f.now += seconds(5);
  EXPECT_FALSE(l.Update(kit::Error("login failed")));
  EXPECT_EQ(f.warns, (std::vector<std::string>{"ConnectToDB: connection refused", "ConnectToDB: connection refused",
                                                "ConnectToDB: login failed"}));
}

// Without sticky, a success clears the stored code, so the same error afterwards counts as new and
// is warned again.
TEST(ErrLogger, NotStickyForgetsOnSuccess) {
  Fixture f;
  ErrLogger l = f.Make("cw", hours(1), false);
  EXPECT_TRUE(l.Update(kit::Error("A")));
  l.Update(kit::Error());
  EXPECT_TRUE(l.Update(kit::Error("A")));
  EXPECT_EQ(f.warns, (std::vector<std::string>{"cw A", "cw A"}));
}

TEST(ErrLogger, CodesAndSet) {
  Fixture f;
  ErrLogger l = f.Make("", hours(1), false);
  // The code, not the changing text, decides.
  EXPECT_TRUE(l.Update(GetCodedError(kit::Error("throttled at 10:00"), "Throttling")));
  EXPECT_FALSE(l.Update(GetCodedError(kit::Error("throttled at 10:01"), "Throttling")));
  EXPECT_EQ(f.warns, (std::vector<std::string>{"throttled at 10:00"}));

  Fixture g;
  ErrLogger s = g.Make("x", hours(1), false);
  // Set stores the code without writing anything, so the same code a minute later stays silent.
  s.Set(GetCodedError(kit::Error("denied"), "AccessDenied"));
  g.now += minutes(1);
  EXPECT_FALSE(s.Update(GetCodedError(kit::Error("denied again"), "AccessDenied")));
  EXPECT_TRUE(g.warns.empty());

  // Interval 0: the same code again goes to DEBUG.
  Fixture h;
  ErrLogger d = h.Make("p", nanoseconds(0), false);
  // The first e is written at WARN and the second goes to DEBUG, both with the prefix.
  d.Update(kit::Error("e"));
  d.Update(kit::Error("e"));
  EXPECT_EQ(h.warns.size(), 1u);
  EXPECT_EQ(h.debugs, (std::vector<std::string>{"p e"}));
}

// No error gives a false CodedError, an empty code falls back to the error's text, and a default
// CodedError has an empty code.
TEST(GetCodedError, NeverLosesTheError) {
  EXPECT_FALSE(GetCodedError(kit::Error(), "C"));
  CodedError plain = GetCodedError(kit::Error("boom"), "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.Code(), "boom");
  EXPECT_EQ(GetCodedError(kit::Error("boom"), "C").Code(), "C");
  EXPECT_EQ(CodedError().Code(), "");
}

}  // namespace
}  // namespace qz::common
