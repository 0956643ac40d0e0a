// Comment tags, comment collection, and the settings' setters.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/digest/digest.h"
#include "core/digest/mssql/mssql.h"

namespace qz::digest {
namespace {

// 0x18 is the flag word that mssql::DigestFlags returns by default, and String prints it as "mssql
// | ansi_quotes", so every case here digests with the SQL Server rules.
constexpr auto kSql = static_cast<SqlDigestFlags>(0x18);

// The tests below change process-wide settings such as the deny and allow lists and the
// delimiters, so TearDown restores them with ResetSettings and no test sees another's.
class Tags : public ::testing::Test {
 protected:
  void TearDown() override { ResetSettings(); }
  // Digests q and keeps only the tags, so each case states just what its comments yield.
  static std::vector<Tag> Of(const std::string& q, SqlDigestFlags f = kSql) { return Digest(q, f).tags; }
};

// Values are lowercased (Bob becomes bob), and a path loses its leading slash while its inner
// slash becomes an underscore (/Api/V1 becomes api_v1). A value that cleans to nothing drops its
// tag, and surrounding brackets are removed. A doubled separator skips that pair but keeps its
// neighbour, a comment opening with the separator yields no tag even for a later pair, and an
// unterminated comment yields nothing.
TEST_F(Tags, ReadFromBlockComments) {
  struct Case {
    std::string text;
    std::vector<Tag> tags;
  };
  const std::vector<Case> cases = {
      {"/* app=web user=Bob */ select 1", {{"app", "web"}, {"user", "bob"}}},
      {"/* route=/Api/V1 */ select 1", {{"route", "api_v1"}}},
      {"/* x=,, */ select 1", {}},
      {"/* [app=web] */ select 1", {{"app", "web"}}},
      {"/* a==b c=d */ select 1", {{"c", "d"}}},
      {"/*=x a=b*/ select 1", {}},
      {"/*ab*/ select 1", {}},
      {"/* a=b", {}},
      {"/*qzopts=sampleexplain*/ select 1", {{"qzopts", "sampleexplain"}}},
      // Comments inside IN lists, VALUES groups and subqueries are read too, in order.
      {"select 1 /* a=1 */ where x in (/* b=2 */ 1) and y in (select z /* c=3 */ from t)",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"select 1; /* d=4 */ select 2", {{"d", "4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Of(c.text), c.tags);
  }
}

// Both lists apply at once: once the allowlist is set, uuid stays denied and user, which was never
// denied, is dropped because it is not allowed.
TEST_F(Tags, AllowAndDenySets) {
  SetDenylistedTags({"uuid", ""});
  EXPECT_TRUE(Of("/* uuid=123 */ select 1").empty());
  EXPECT_EQ(Of("/* app=1 */ select 1"), (std::vector<Tag>{{"app", "1"}}));
  SetAllowlistedTags({"app"});
  EXPECT_TRUE(Of("/* uuid=123 */ select 1").empty());
  EXPECT_TRUE(Of("/* user=x */ select 1").empty());
  EXPECT_EQ(Of("/* app=1 */ select 1"), (std::vector<Tag>{{"app", "1"}}));
}

// An empty expected value means the tag is dropped: 7up, cafe and deadbeef99 lose it whole.
// shop42, user_1234, x_deadbeef and tableface keep the text before the stripped run and end in one
// underscore, and abc stays as it is.
TEST_F(Tags, IdStrippingCleaning) {
  const auto f = static_cast<SqlDigestFlags>(0x18 | kStripTagValueIds);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shop42", "shop_"}, {"user_1234", "user_"}, {"abc", "abc"},     {"cafe", ""},
      {"deadbeef99", ""},  {"x_deadbeef", "x_"},   {"tableface", "tabl_"}, {"7up", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    auto tags = Of("/* v=" + in + " */ select 1", f);
    if (out.empty()) {
      EXPECT_TRUE(tags.empty());
    } else {
      EXPECT_EQ(tags, (std::vector<Tag>{{"v", out}}));
    }
  }
  // Names are cleaned the same way with their own flag.
  EXPECT_EQ(Of("/* Shop42=x */ select 1", static_cast<SqlDigestFlags>(0x18 | kStripTagNameIds)),
            (std::vector<Tag>{{"shop_", "x"}}));
}

// The delimiters are the name/value separator and then the pair separator, so ":," reads a:1,b:2.
// Setting ":" alone gets a blank added as the pair separator, as delimitersFlag shows below, which
// is why the space-separated pairs on the next call are read.
TEST_F(Tags, DelimitersPerCallAndFromTheSetting) {
  EXPECT_EQ(Digest("/* a:1,b:2 */ select 1", kSql, ":,").tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
  // Set returns an error value that is false on success.
  ASSERT_FALSE(TagDelimiters().Set(":"));
  EXPECT_EQ(Digest("/* a:1 b:2 */ select 1", kSql).tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
  // A delimiters argument of another length falls back to the setting.
  EXPECT_EQ(Digest("/* a:1 */ select 1", kSql, "=").tags, (std::vector<Tag>{{"a", "1"}}));
}

TEST_F(Tags, CollectedComments) {
  const auto f = static_cast<SqlDigestFlags>(0x18 | kCollectComments);
  EXPECT_EQ(Digest("/* a */ select 1 /* b*/", f).comments, "/*  a  b */");
  EXPECT_EQ(Digest("/*ab*/ select 1", f).comments, "/* ab */");
  EXPECT_EQ(Digest("select 1 /* a=b", f).comments, "/*  a=b */");
  EXPECT_EQ(Digest("select 1", f).comments, "");
  EXPECT_EQ(Digest("select /**/ 1", f).comments, "");
  EXPECT_EQ(Digest("/* a */ select 1", kSql).comments, "");
}

// Names of the set bits are joined by " | "; 0x1000 has no name here and prints as empty.
TEST(Flags, String) {
  EXPECT_EQ(String(static_cast<SqlDigestFlags>(0x18)), "mssql | ansi_quotes");
  EXPECT_EQ(String(static_cast<SqlDigestFlags>(0x8018)), "mssql | ansi_quotes | spare_hex");
  EXPECT_EQ(String(static_cast<SqlDigestFlags>(0x2A0)), "strip_select_columns | strip_insert_columns | strip_update_columns");
  EXPECT_EQ(String(static_cast<SqlDigestFlags>(0x1000)), "");
  const auto f = static_cast<SqlDigestFlags>(0x18);
  EXPECT_EQ(String(&f), "mssql | ansi_quotes");
}

// The SQL Server flag word is process-wide, so the test sets it back to 0x18 at the end. With
// spare_hex (0x8018), only the digits of tab_ab12 become ?; without it, the hex letters ab in
// front of them fold in too.
TEST(Flags, SqlServerFlagWord) {
  EXPECT_EQ(mssql::DigestFlags(), 0x18u);
  EXPECT_EQ(mssql::Digest("SELECT * FROM t1").digest, "select * from t?");
  mssql::SetDigestFlags(static_cast<SqlDigestFlags>(0x8018));
  EXPECT_EQ(mssql::Digest("SELECT * FROM tab_ab12").digest, "select * from tab_ab?");
  mssql::SetDigestFlags(static_cast<SqlDigestFlags>(0x18));
  EXPECT_EQ(mssql::Digest("SELECT * FROM tab_ab12").digest, "select * from tab_?");
}

class Settings : public ::testing::Test {
 protected:
  void TearDown() override { ResetSettings(); }
};

// Three characters are rejected with a message and leave the value as it was. One character is
// padded with a blank, an empty string gives two blanks, and two characters are kept as they are.
TEST_F(Settings, Delimiters) {
  delimitersFlag d;
  EXPECT_EQ(d.String(), "= ");
  EXPECT_EQ(d.Set("abc").message(), "too many delimiters provided");
  EXPECT_EQ(d.String(), "= ");
  EXPECT_FALSE(d.Set("#"));
  EXPECT_EQ(d.String(), "# ");
  EXPECT_FALSE(d.Set(""));
  EXPECT_EQ(d.String(), "  ");
  EXPECT_FALSE(d.Set("ab"));
  EXPECT_EQ(d.String(), "ab");
}

// A call that names an unsupported verb still installs its pattern for the verbs it supports, so
// select is stripped and update is not. Verb names are case-sensitive, an empty pattern turns
// stripping off, a bad regex returns an error, and a pattern that does not match leaves the
// columns alone.
TEST_F(Settings, ColumnStripPatterns) {
  EXPECT_EQ(SetColumnStripRegexp("x", {"select", "delete"}).message(), "unsupported verb: delete");
  // The select pattern took effect: a select whose text matches is stripped.
  EXPECT_EQ(Digest("select alpha, beta, gamma from x", kSql).digest, "select <columns> from x");
  EXPECT_EQ(Digest("update t set alpha = 1, beta = 2 where x = 3", kSql).digest, "update t set alpha=?, beta=? where x=?");
  EXPECT_EQ(SetColumnStripRegexp("x", {"Select"}).message(), "unsupported verb: Select");
  EXPECT_FALSE(SetColumnStripRegexp("", {}));
  EXPECT_EQ(Digest("select alpha, beta, gamma from x", kSql).digest, "select alpha, beta, gamma from x");
  EXPECT_TRUE(SetColumnStripRegexp("(", {"update"}));
  EXPECT_FALSE(SetColumnStripRegexp("nomatch", {}));
  EXPECT_EQ(Digest("select alpha, beta, gamma from x", kSql).digest, "select alpha, beta, gamma from x");
}

// With "*", col1 and tab2 stay whole; with an empty pattern, digits and the hex letters before
// them fold (Tab2 becomes t?). keep[0-9]+ keeps keep12 but not keep3x4, whose trailing digit still
// folds, and after the rejected "([" keep12 folds again.
TEST_F(Settings, PreserveLiterals) {
  EXPECT_FALSE(SetPreserveLiteralRegexp("*"));
  EXPECT_EQ(Digest("SELECT Col1 FROM [Tab2]", kSql).digest, "select col1 from [tab2]");
  EXPECT_FALSE(SetPreserveLiteralRegexp(""));
  EXPECT_EQ(Digest("SELECT Col1 FROM [Tab2]", kSql).digest, "select col? from [t?]");
  EXPECT_FALSE(SetPreserveLiteralRegexp("keep[0-9]+"));
  EXPECT_EQ(Digest("SELECT keep12 FROM [keep3x4]", kSql).digest, "select keep12 from [keep3x?]");
  EXPECT_TRUE(SetPreserveLiteralRegexp("(["));
  EXPECT_EQ(Digest("SELECT keep12", kSql).digest, "select keep?");
}

// Trigger texts are lowercased and each run of blanks collapses to one blank, keeping one at each
// end; zero flags, or only empty texts, clear both the texts and the flags.
TEST_F(Settings, Triggers) {
  SetDigestFlagTriggers(static_cast<SqlDigestFlags>(0x2A0), {"  SELECT   *  "});
  EXPECT_EQ(DigestFlagTriggers(), std::vector<std::string>{" select * "});
  EXPECT_EQ(DigestTriggerFlags(), 0x2A0u);
  SetDigestFlagTriggers(static_cast<SqlDigestFlags>(0), {"select"});
  EXPECT_TRUE(DigestFlagTriggers().empty());
  EXPECT_EQ(DigestTriggerFlags(), 0u);
  SetDigestFlagTriggers(static_cast<SqlDigestFlags>(0x2A0), {"", ""});
  EXPECT_TRUE(DigestFlagTriggers().empty());
  EXPECT_EQ(DigestTriggerFlags(), 0u);
}

// The trigger text occurs only inside the subquery, yet its flag strips the columns of both the
// outer select and the nested one.
TEST_F(Settings, TriggerFlagsReachSubqueries) {
  SetDigestFlagTriggers(static_cast<SqlDigestFlags>(0x20), {"from users"});
  EXPECT_EQ(Digest("select alpha, beta, gamma from t where x in (select p, q, rrrrrrrr from users)", kSql).digest,
            "select <columns> from t where x in (select <columns> from users)");
}

}  // namespace
}  // namespace qz::digest
