/*
 * Tests a pretty printer that renders values in a Go-like literal form. Types opt in with
 * kPrettyName and a PrettyFields template that hands each name and value to the printer's visitor.
 */
#include <gtest/gtest.h>

#include "agents/common/prettyprint.h"

namespace qz::common {
namespace {

// Members are printed in the order PrettyFields passes them to field.
struct Inner {
  static constexpr std::string_view kPrettyName = "common.Inner";
  template <typename V>
  void PrettyFields(V&& field) const {
    field("N", n);
  }
  int n = 0;
};

struct Outer {
  static constexpr std::string_view kPrettyName = "common.Outer";
  template <typename V>
  void PrettyFields(V&& field) const {
    field("Name", name);
    field("Next", next);
    field("Tags", tags);
    field("Seen", seen);
  }
  std::string name;
  const Inner* next = nullptr;
  std::vector<std::string> tags;
  std::optional<std::map<std::string, int>> seen;
};

struct Named {
  static constexpr std::string_view kPrettyName = "common.Named";
  template <typename V>
  void PrettyFields(V&& field) const {
    field("X", x);
  }
  // With PrettyPrint's second flag set, this text replaces the fields and its line break becomes a
  // space; PrettyPrintRaw ignores it.
  std::string String() const { return "line one\nline two"; }
  int x = 1;
};

TEST(PrettyPrint, Forms) {
  std::map<std::string, int> m = {{"b", 2}, {"a", 1}};
  // Map keys are printed in sorted order, whatever order they were inserted in.
  EXPECT_EQ(PrettyPrintRaw(m), R"(map[string]int{"a": 1, "b": 2})");

  Outer o;
  o.name = "x\"y";
  // A null pointer prints as nil, an empty vector as []string{} and an empty optional as a typed
  // nil map; quotes inside strings are escaped.
  EXPECT_EQ(PrettyPrintRaw(o), R"(common.Outer{Name: "x\"y", Next: nil, Tags: []string{}, Seen: map[string]int(nil)})");

  Inner in{7};
  o.next = &in;
  o.tags = {"t1", "t2"};
  // An optional holding an empty map prints as map[string]int{}, not nil.
  o.seen = std::map<std::string, int>{};
  EXPECT_EQ(PrettyPrintRaw(o),
            R"(common.Outer{Name: "x\"y", Next: &common.Inner{N: 7}, Tags: []string{"t1", "t2"}, Seen: map[string]int{}})");

  // With the first flag set, each element and field goes on its own line, indented two spaces per
  // level, with the closing braces at the end of the last line.
  EXPECT_EQ(PrettyPrint(true, false, "", std::vector<Inner>{{1}, {2}}),
            "[]common.Inner{\n  common.Inner{\n    N: 1},\n  common.Inner{\n    N: 2}}");
  EXPECT_EQ(PrettyPrint(false, true, "", Named{}), R"(common.Named{"line one line two"})");
  EXPECT_EQ(PrettyPrintRaw(Named{}), "common.Named{X: 1}");
  // int64 keys are quoted and sorted as text, so "10" comes before "9", and 1e-7 prints as 1e-07.
  EXPECT_EQ(PrettyPrintRaw(std::map<int64_t, double>{{10, 0.5}, {9, 1e-7}}), R"(map[int64]float64{"10": 0.5, "9": 1e-07})");
}

}  // namespace
}  // namespace qz::common
