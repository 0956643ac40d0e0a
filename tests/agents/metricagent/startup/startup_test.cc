// Start-up helpers: query ids, the sample-text allow-list, the marker comment, the sample
// length limits, the dynamic-sample-text signals, and the one-processor limit.
#include "agents/metricagent/startup.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agents/features/features.h"
#include "agents/metricagent/features.h"
#include "kit/channel.h"
#include "kit/task.h"

namespace qz::metricagent {
namespace {

// Sixteen-character input is read as hexadecimal; shorter input is read as decimal unless it holds
// hex letters, so "255" and "ff" both give 255. Commas, empty input, signs, a 0x prefix and values
// above 64 bits are refused.
TEST(ParseQueryID, Table) {
  struct Case {
    const char* text;
    std::optional<uint64_t> id;
  } cases[] = {
      {"1", 1},
      {"0123456789abcdef", 0x0123456789abcdefULL},
      {"1234567890123456", 0x1234567890123456ULL},  // 16 characters are always hexadecimal
      {"255", 255},
      {"ff", 255},
      {"0", 0},
      {"10,20", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parseQueryID(c.text);
    if (c.id) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.id) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // Every refusal quotes the refused text in its message.
      EXPECT_NE(r.error().message().find(std::string("\"") + c.text + "\""), std::string::npos)
          << r.error().message();
    }
  }
}

// Ids are loaded from a ", "-separated list. A bad piece stops the load with an error that quotes
// it, and ids before it stay loaded while later ones are not.
TEST(SampleTextWhitelist, LoadsUntilTheFirstBadPiece) {
  sampleTextWhitelist::ResetForTest();
  EXPECT_FALSE(LoadSampleTextWhitelist("1, 0123456789abcdef, 255"));
  EXPECT_TRUE(sampleTextWhitelist::Get(1));
  EXPECT_TRUE(sampleTextWhitelist::Get(0x0123456789abcdefULL));
  EXPECT_TRUE(sampleTextWhitelist::Get(255));
  EXPECT_FALSE(sampleTextWhitelist::Get(2));

  sampleTextWhitelist::ResetForTest();
  kit::Error err = LoadSampleTextWhitelist("7, zz!, 9");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("\"zz!\""), std::string::npos);
  EXPECT_TRUE(sampleTextWhitelist::Get(7));
  EXPECT_FALSE(sampleTextWhitelist::Get(9));
  sampleTextWhitelist::ResetForTest();
  // Without the space, "10,20" is refused, as parseQueryID refuses it as one piece.
  EXPECT_TRUE(LoadSampleTextWhitelist("10,20"));
}

// The delimiter goes between the option name and its value, and the marker always ends with a
// space.
TEST(Marker, OneDelimiterCharacter) {
  EXPECT_EQ(BuildQueryMarker('='), "/*qzopts=sampleexplain*/ ");
  EXPECT_EQ(BuildQueryMarker(' '), "/*qzopts sampleexplain*/ ");
}

// A zero length becomes the 63488 limit, and so does one above it. The second value is raised to
// the first when smaller: 1000 becomes 4096 and -5 becomes 63488.
TEST(ClampSampleLengths, Limits) {
  int64_t n = 0, i = 16384;
  ClampSampleLengths(n, i);
  EXPECT_EQ(n, 63488);
  EXPECT_EQ(i, 63488);
  n = 4096, i = 1000;
  ClampSampleLengths(n, i);
  EXPECT_EQ(i, 4096);
  n = 100000, i = -5;
  ClampSampleLengths(n, i);
  EXPECT_EQ(n, 63488);
  EXPECT_EQ(i, 63488);
}

// Returns the attributes of the Query Samples feature, or an empty map when that feature is not
// registered.
std::map<std::string, std::string> SampleAttrs() {
  for (const auto& f : features::List()) {
    if (f.Name == "Query Samples") return f.Attributes;
  }
  return {};
}

class DynSignals : public ::testing::Test {
 protected:
  // Both resets are needed so that each test starts with no registered features and the dynamic
  // switch off.
  void SetUp() override {
    features::ResetForTest();
    ResetFeaturesForTest();
  }
};

// Without the dynamic option the attribute reads forbidden, and an on signal changes neither the
// switch nor the attribute.
TEST_F(DynSignals, IgnoredWhenTheOptionIsOff) {
  InitFeaturesWith({.disable_sampling = true}, nullptr);
  EXPECT_EQ(SampleAttrs()["default"], "disabled");
  EXPECT_EQ(SampleAttrs()["dyn"], "forbidden");
  HandleDynSignal(kSignalDynSampleTextOn, false);
  EXPECT_FALSE(DynSampleText());
  EXPECT_EQ(SampleAttrs()["dyn"], "forbidden");
}

TEST_F(DynSignals, SignalsCloseTogetherAreAllHandledInOrder) {
  InitFeaturesWith({.disable_sampling = true, .dyn_sample_text = true}, nullptr);
  EXPECT_EQ(SampleAttrs()["dyn"], "allowed");
  // A one-slot channel makes each send wait until the listener has taken the previous signal.
  kit::Channel<int> ch(1);
  auto t = kit::spawn("listener", [&] { DynSampleTextListener(ch, true); });
  // A burst, as the signal reader delivers it: each send waits for room, nothing drops.
  for (int s : {51, 50, 51, 50, 51}) ASSERT_TRUE(ch.send(s));
  ch.close();
  t.join();
  // The burst ends with 51, so the switch is on and the attribute reads enabled.
  EXPECT_TRUE(DynSampleText());
  EXPECT_EQ(SampleAttrs()["dyn"], "enabled");
}

// The switch and the feature agree whatever the order of the signals and the registration.
TEST_F(DynSignals, SignalsBeforeTheRegistrationShowInTheFeature) {
  struct Case {
    std::vector<int> before;
    bool on;
    const char* dyn;
  };
  // 51 turns the switch on and 50 turns it off; signals handled before registration still decide
  // the attribute shown at registration.
  for (const Case& c : {Case{{51}, true, "enabled"}, Case{{51, 50}, false, "allowed"}, Case{{}, false, "allowed"}}) {
    SCOPED_TRACE(c.dyn);
    features::ResetForTest();
    ResetFeaturesForTest();
    for (int s : c.before) HandleDynSignal(s, true);
    InitFeaturesWith({.disable_sampling = true, .dyn_sample_text = true}, nullptr);
    EXPECT_EQ(DynSampleText(), c.on);
    EXPECT_EQ(SampleAttrs()["dyn"], c.dyn);
  }
  // And the next signal takes it on from there.
  HandleDynSignal(kSignalDynSampleTextOff, true);
  EXPECT_EQ(SampleAttrs()["dyn"], "allowed");
  EXPECT_FALSE(DynSampleText());
}

// A comment pattern shows as comments, and disabled text shows as metadata. sdv is on only when
// the gateway is set.
TEST_F(DynSignals, AttributesFollowTheSettings) {
  InitFeaturesWith({.comment_pattern = true}, nullptr);
  EXPECT_EQ(SampleAttrs()["default"], "comments");
  EXPECT_EQ(SampleAttrs()["sdv"], "off");
  InitFeaturesWith({.disable_sampling_text = true, .gateway = true}, nullptr);
  EXPECT_EQ(SampleAttrs()["default"], "metadata");
  EXPECT_EQ(SampleAttrs()["sdv"], "on");
}

}  // namespace
}  // namespace qz::metricagent
