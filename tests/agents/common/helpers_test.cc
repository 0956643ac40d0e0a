/*
 * Tests small helpers: an atomic flag whose Set returns the value it replaced, placeholder
 * substitution in paths with the result cleaned up, the optional-list form of that substitution,
 * and fixed query ids made by hashing their texts.
 */
#include <gtest/gtest.h>

#include "agents/common/helpers.h"
#include "agents/common/queryids.h"
#include "core/ident/ident.h"

namespace qz::common {
namespace {

// Because Set returns the previous value, a caller can test and set the flag in one call.
TEST(AtomicBool, SetReturnsPrevious) {
  auto b = NewAtomicBool(false);
  EXPECT_FALSE(b->Get());
  EXPECT_FALSE(b->Set(true));
  EXPECT_TRUE(b->Set(true));
  EXPECT_TRUE(b->Get());
  EXPECT_TRUE(b->Set(false));
  EXPECT_FALSE(b->Get());
}

// Only the first occurrence of the placeholder is replaced, and the result is cleaned: doubled
// slashes merge, . and .. are resolved, a trailing slash is dropped, and a .. above the root stays
// at the root.
TEST(ReplacePathPart, Cases) {
  struct Case {
    std::string path, placeholder, replacement, want;
  } cases[] = {
      {"{RUNDIR}/qz-aggregator/ipc.gob", "{RUNDIR}", "/var/run/quenzar", "/var/run/quenzar/qz-aggregator/ipc.gob"},
      {"127.0.0.1:8034", "{RUNDIR}", "/var/run/quenzar", "127.0.0.1:8034"},
      {"{RUNDIR}/x", "", "/r", "{RUNDIR}/x"},
      {"{RUNDIR}//ipc.gob", "{RUNDIR}", "/var/run/", "/var/run/ipc.gob"},
      {"{RUNDIR}/a/{RUNDIR}", "{RUNDIR}", "/r", "/r/a/{RUNDIR}"},  // first occurrence only
      {"{RUNDIR}/./a/../b/", "{RUNDIR}", "/r", "/r/b"},
      {"{RUNDIR}/../../x", "{RUNDIR}", "/r", "/x"},
      {"{RUNDIR}", "{RUNDIR}", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplacePathPart(c.path, c.placeholder, c.replacement), c.want) << c.path;
}

// An absent list stays absent, an empty list stays present and empty, and each element is
// substituted on its own.
TEST(ReplacePathPartSlice, AbsentAndEmpty) {
  EXPECT_FALSE(ReplacePathPartSlice(std::nullopt, "{RUNDIR}", "/r").has_value());
  auto empty = ReplacePathPartSlice(std::vector<std::string>{}, "{RUNDIR}", "/r");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto two = ReplacePathPartSlice(std::vector<std::string>{"{RUNDIR}/a", "udp://x:1"}, "{RUNDIR}", "/r");
  EXPECT_EQ(*two, (std::vector<std::string>{"/r/a", "udp://x:1"}));
}

// Each id is the leading 8 bytes of the MD5 of its text, written out here so that a wrong
// text (or a wrong hash) cannot pass by agreeing with itself.
TEST(QueryIDs, FromTheirTexts) {
  struct Case {
    uint64_t (*id)();
    const char* text;
    uint64_t want;
  } cases[] = {
      {UnknownPreparedStatementID, "unknown prepared statement", 0x4cf73f7d53fb0056ULL},
      {LoginID, "login", 0xd56b699830e77ba5ULL},
      {MalformedQueryID, "malformed query", 0xd4b19dbe58d566caULL},
      {EmptyQueryID, "", 0xd41d8cd98f00b204ULL},
  };
  // Each id is checked against the fixed value and also against IDFromString of its text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.id(), c.want) << c.text;
    EXPECT_EQ(c.id(), ident::IDFromString(c.text)) << c.text;
  }
}

}  // namespace
}  // namespace qz::common
