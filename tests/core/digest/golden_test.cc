// Every documented digest example as one row: flags, settings, input, digest, and where it
// matters the truncation mark and the verb. Each input is then digested again under every
// max digest length from 1 to its length + 1.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest/digest.h"
#include "golden_rows.h"

namespace qz::digest {
namespace {

using golden::kSql;
using golden::Row;
using golden::Rows;

class Golden : public ::testing::Test {
 protected:
  void TearDown() override { ResetSettings(); }
};

TEST_F(Golden, EveryExample) {
  for (const Row& row : Rows()) {
    ResetSettings();
    if (row.setup) row.setup();
    SCOPED_TRACE("input: " + row.input + " flags: " + std::to_string(row.flags));
    DigestResult res = Digest(row.input, static_cast<SqlDigestFlags>(row.flags));
    EXPECT_EQ(res.digest, row.digest);
    if (row.truncated >= 0) {
      EXPECT_EQ(res.truncated, row.truncated == 1);
    }
    if (row.verb) {
      EXPECT_EQ(res.verb, row.verb);
    }
  }
}

// Under every max digest length, no crash, a digest inside the window, and a truncation
// mark exactly when the text is longer than the max (insert stripping and the ";..."
// replacement decide the mark themselves).
TEST_F(Golden, EveryMaxDigestLength) {
  for (const Row& row : Rows()) {
    const int64_t len = static_cast<int64_t>(row.input.size());
    for (int64_t max = 1; max <= len + 1; max++) {
      ResetSettings();
      if (row.setup) row.setup();
      SetMaxDigestLength(max);
      SCOPED_TRACE("input: " + row.input + " max: " + std::to_string(max));
      DigestResult res = Digest(row.input, static_cast<SqlDigestFlags>(row.flags));
      EXPECT_LE(static_cast<int64_t>(res.digest.size()), std::min(len, max + 63));
      const bool self_marking = row.flags & (kStripInsertColumns | kTruncateMultiStmt);
      if (!self_marking) {
        EXPECT_EQ(res.truncated, len > max);
      }
      if (max > len) {
        EXPECT_EQ(res.digest, row.digest);
      }
    }
  }
}

TEST_F(Golden, LongTextIsCutToTheWindow) {
  SetMaxDigestLength(20);
  // 100 bytes; "kilogram" crosses byte 20 and goes with the space before it.
  std::string text = "select abc, defgh, kilogram, mnop from tbl where x = 1 and y = 2 and zzzzz = 3 order by abc, def";
  text.resize(100, ' ');
  DigestResult res = Digest(text, static_cast<SqlDigestFlags>(kSql));
  EXPECT_EQ(res.digest, "select abc, defgh,");
  EXPECT_TRUE(res.truncated);
  EXPECT_EQ(res.verb, "select");
}

TEST_F(Golden, OnTruncateStrippingNeedsALongText) {
  const std::string text = "select alpha, beta, gamma from users u join orders o on u.id = o.uid where id = 1 and x = 2";
  const auto cols = static_cast<SqlDigestFlags>(0x40 | kSql);
  const auto tables = static_cast<SqlDigestFlags>(0x80000 | kSql);
  EXPECT_EQ(Digest(text, cols).digest, "select alpha, beta, gamma from users u join orders o on u.id=o.uid where id=? and x=?");
  EXPECT_EQ(Digest(text, tables).digest, "select alpha, beta, gamma from users u join orders o on u.id=o.uid where id=? and x=?");
  SetMaxDigestLength(static_cast<int64_t>(text.size()) - 1);
  EXPECT_EQ(Digest(text, cols).digest, "select <columns> from users u join orders o on u.id=o.uid where id=? and x=");
  EXPECT_EQ(Digest(text, tables).digest, "select alpha, beta, gamma from <tables: orders, users> where id=? and x=");
  // Columns-on-truncation alone never makes a tables list.
  EXPECT_EQ(Digest(text, cols).digest.find("<tables"), std::string::npos);
}

TEST_F(Golden, FinalTruncation) {
  SetTruncateDigestsLength(10);
  DigestResult res = Digest("select alpha from t", static_cast<SqlDigestFlags>(kSql));
  EXPECT_EQ(res.digest, "select alp");
  EXPECT_TRUE(res.truncated);
  EXPECT_FALSE(Digest("select 1", static_cast<SqlDigestFlags>(kSql)).truncated);
  EXPECT_EQ(Digest("select alpha from t", static_cast<SqlDigestFlags>(kSql | kNoLengthLimit)).digest,
            "select alpha from t");
}

TEST(Verb, Forms) {
  EXPECT_EQ(GetVerb("((select ?)"), "select");
  EXPECT_EQ(GetVerb("exec_sql ?"), "exec_sql");
  EXPECT_EQ(GetVerb("? x"), "");
  EXPECT_EQ(GetVerb("/*!50000 select */"), "");
  EXPECT_EQ(GetVerb("/*!x*/ select"), "select");
  EXPECT_EQ(GetVerb("/*! select"), "");
  EXPECT_EQ(GetVerb("sel\xc3\xa9"), "");
  EXPECT_EQ(GetVerb(""), "");
}

// The verb a digest call returns is the verb of its digest, whatever the length of the
// verb and of the digest after it.
TEST(Verb, OfTheDigest) {
  const char* const kTexts[] = {
      "SELECT a FROM t WHERE x = 1",
      "select 1",
      "sel\xc3\xa9 from orders where id = 1",
      "abcdefghijklmnop from orders where id = 1",
      "abcdefghijklmnopq from orders where id = 1",
      "abcdefghijklmnopqrstuvwxyz_abc from orders where id = 1",
      "exec_sql_procedure_x @p1 = 1, @p2 = 2",
      "(select a from t where b = 1)",
      "  update t set a = 1 where b = 2",
      "abcdefghijklmnop\x80 from orders where id = 1",
  };
  for (const char* text : kTexts) {
    const DigestResult res = Digest(text, static_cast<SqlDigestFlags>(kSql));
    EXPECT_EQ(res.verb, GetVerb(res.digest)) << text;
  }
}

}  // namespace
}  // namespace qz::digest

namespace qz::digest {
namespace {

// Preserved text is lower-cased with Unicode's mapping, character by character; what
// cannot be lowered in place (a lower case that takes more bytes, bytes that are no
// UTF-8) stays as it is. Outside the preserve rules only A-Z are lowered.
TEST_F(Golden, PreservedTextIsLowerCasedAsUnicode) {
  struct Case {
    const char* pattern;
    std::string input, digest;
  };
  const std::vector<Case> cases = {
      {"*", "select * from [ÄBC]", "select * from [äbc]"},
      {"*", "SELECT [ΣΊΣΥΦΟΣ].[Ünïcode] FROM t", "select [σίσυφοσ].[ünïcode] from t"},
      {"Ä\\S+", "select * from [ÄBC]", "select * from [äbc]"},
      {"NA\\S+", "SELECT NAÏVE_1 FROM t", "select naïve_1 from t"},
      {"*", "select [ȺB]", "select [Ⱥb]"},                    // U+023A lowers to three bytes
      {"*", "select [\xC3" "B\xFF]", "select [\xC3" "b\xFF]"},  // not UTF-8
      {"", "select * from [ÄBC]", "select * from [Äbc]"},
  };
  for (const auto& c : cases) {
    ResetSettings();
    ASSERT_FALSE(SetPreserveLiteralRegexp(c.pattern));
    EXPECT_EQ(Digest(c.input, static_cast<SqlDigestFlags>(0x18)).digest, c.digest) << c.pattern << " " << c.input;
  }
}

}  // namespace
}  // namespace qz::digest

namespace qz::digest {
namespace {

// Flag triggers see the text with blank runs as one space; byte 160 is one of those
// blanks only on its own, so a character that holds it (Р, à) stays whole, and a digest
// made under triggers keeps it too.
TEST_F(Golden, TriggerTextKeepsCharactersThatHoldByte160) {
  std::string t = "SELECT\xa0\xa0*  FROM \xd0\xa0\xd0\xb0\xd0\xb1 \xc3\xa0\xa0" "x \xe9\xa0" "y";
  t.resize(NormalizeTriggerText(t.data(), t.size()));
  EXPECT_EQ(t, "select * from \xd0\xa0\xd0\xb0\xd0\xb1 \xc3\xa0 x \xe9 y");
  ASSERT_FALSE(SetPreserveLiteralRegexp(""));
  SetDigestFlagTriggers(static_cast<SqlDigestFlags>(0x2A0), {"from \xd0\xa0\xd0\xb0\xd0\xb1"});
  EXPECT_EQ(Digest("SELECT alpha, beta, gamma FROM \xd0\xa0\xd0\xb0\xd0\xb1", static_cast<SqlDigestFlags>(kSql)).digest,
            "select <columns> from \xd0\xa0\xd0\xb0\xd0\xb1");
}

}  // namespace
}  // namespace qz::digest
