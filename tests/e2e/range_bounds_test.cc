// The real agent binary given, for each option with a range that no other case tries, a
// value far past any bound it could have: the start-up ends with a line that names the
// option, the value and its range, before anything reaches the API.
#include "fixture.h"

namespace qz::e2e {
namespace {

struct Past {
  const char* option;
  const char* value;
};
void PrintTo(const Past& p, std::ostream* os) { *os << p.option << "=" << p.value; }

class RangeBounds : public AgentE2E, public ::testing::WithParamInterface<Past> {};

TEST_P(RangeBounds, AValuePastTheRangeEndsTheStartUp) {
  const Past& p = GetParam();
  auto args = BaseArgs();
  args.push_back(std::string("--") + p.option + "=" + p.value);
  AgentProcess agent(args, Env(), dir_ + "/range.out");
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 1) << agent.Output();
  const std::string line = std::string("command line: invalid value \"") + p.value + "\" for flag -" + p.option +
                           ": value out of range: allowed ";
  EXPECT_NE(agent.Output().find(line), std::string::npos) << agent.Output();
  EXPECT_EQ(agent.Output().find("PANIC"), std::string::npos) << agent.Output();
  EXPECT_EQ(Count("POST", "/checkin"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Options, RangeBounds,
    ::testing::Values(Past{"max-tag-slots", "100000000"}, Past{"max-sample-slots", "100000000"}),
    [](const ::testing::TestParamInfo<Past>& i) {
      std::string name = i.param.option;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
}  // namespace qz::e2e
