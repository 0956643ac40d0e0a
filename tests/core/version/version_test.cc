/*
 * Tests three-part versions. New accepts exactly three dot-separated numbers from 0 to 9999,
 * allowing a plus or minus sign and leading zeros. NewGeneric reads the leading numeric parts of a
 * longer string, such as a kernel release, and fills missing parts with zero. Set, Padded and
 * Compare are checked on the parsed values.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

namespace qz::version {
namespace {

// want "" = the parse fails with the error for `err_text`.
struct ParseCase {
  // err_text can differ from in, because the message quotes only the part the parser tried to
  // read.
  std::string in, want, err_text;
};

// Works with either parser, since both return a result with ok(), error() and operator->. A
// failure must carry the exact message, and a success the canonical String().
template <typename Parse, size_t N>
void CheckParses(Parse parse, const ParseCase (&cases)[N]) {
  for (const auto& c : cases) {
    auto v = parse(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(v.ok()) << c.in;
      EXPECT_EQ(v.error().message(), "invalid version string '" + c.err_text + "'");
    } else {
      ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
      EXPECT_EQ(v->String(), c.want);
    }
  }
}

TEST(Version, StrictParse) {
  ParseCase cases[] = {
      {"1.2.3", "1.2.3", ""},
      {"1.02.3", "1.2.3", ""},
      {"03.1.0010", "3.1.10", ""},
      {"+1.-0.9999", "1.0.9999", ""},
      {"1.2", "", "1.2"},
      {"1.2.3.4", "", "1.2.3.4"},
      {"1.2.10000", "", "1.2.10000"},
      {"1.2.99999999999999999999", "", "1.2.99999999999999999999"},
      {"1.-1.0", "", "1.-1.0"},
      {"1..3", "", "1..3"},
      {"1.2.3 ", "", "1.2.3 "},
      {"", "", ""},
  };
  CheckParses(New, cases);
}

TEST(Version, GenericParse) {
  ParseCase cases[] = {
      {"5.4.0-1045-aws", "5.4.0", ""},
      {"3.10.0-1160.el7.x86_64", "3.10.0", ""},
      {"2.6.32-754.el6.x86_64", "2.6.32", ""},
      {"4.19", "4.19.0", ""},
      {"6", "6.0.0", ""},
      {"6.1.0.7", "6.1.0", ""},
      {"6.1.0.", "6.1.0", ""},
      {"Linux 5.10", "", ""},
      {"4.", "", "4."},
      {"4..1-rc", "", "4..1"},
      {"4.10000.1", "", "4.10000.1"},
  };
  CheckParses(NewGeneric, cases);
}

// Set returns a falsy error on success, and on failure it leaves the value it held before.
TEST(Version, SetKeepsValueOnError) {
  Version v;
  EXPECT_EQ(v.String(), "");
  EXPECT_FALSE(v.Set("7.01.2"));
  EXPECT_EQ(v.String(), "7.1.2");
  auto err = v.Set("7.1");
  EXPECT_EQ(err.message(), "invalid version string '7.1'");
  EXPECT_EQ(v.String(), "7.1.2");
}

TEST(Version, Padded) {
  struct Case {
    std::string text;
    std::optional<int> width;
    std::string want;
  } cases[] = {
      {"3.1.10", std::nullopt, "0003.0001.0010"},
      {"3.1.10", 2, "03.01.10"},
      {"3.1.10", 0, "0003.0001.0010"},
      {"3.1.10", -3, "0003.0001.0010"},
      {"3.x.10", std::nullopt, "0003.0000.0000"},
      {"3.1", std::nullopt, "0000.0000.0000"},
      {"", std::nullopt, "0000.0000.0000"},
  };
  // A width that is absent, zero or negative pads to four digits. Text that does not parse yields
  // zeros as "3.1" shows, while "3.x.10" keeps its first part.
  for (const auto& c : cases) EXPECT_EQ(Version(c.text).Padded(c.width), c.want) << c.text;
}

TEST(Version, CompareIsNumericPerPart) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"3.10.0", "3.9.9", 1},
      {"3.9.9", "3.10.0", -1},
      {"3.0.0", "3.0.0", 0},
      {"2.6.32", "3.0.0", -1},
      {"5.10.0", "3.0.0", 1},
      {"", "0.0.0", 0},
  };
  // Compare returns -1, 0 or 1 and compares parts as numbers, so "3.10.0" is above "3.9.9"; an
  // empty Version equals 0.0.0.
  for (const auto& c : cases) EXPECT_EQ(Compare(Version(c.a), Version(c.b)), c.want) << c.a << " vs " << c.b;
  EXPECT_EQ(Compare(*NewGeneric("2.6.32-754.el6.x86_64"), Version("3.0.0")), -1);
}

}  // namespace
}  // namespace qz::version
