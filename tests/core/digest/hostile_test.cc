// Inputs written to break the normaliser: it must give some digest, inside the window,
// the same every time, and never touch bytes outside the text (run under the sanitizers).
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest/digest.h"

namespace qz::digest {
namespace {

const std::vector<uint32_t> kFlagSets = {0x18, 0x8018, 0x20018, 0x2B8, 0x440018, 0x100018, 0x400018,
                                         0x1C, 0x12, 0x2, 0x7FFFFE, 0x101018};

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

class Hostile : public ::testing::Test {
 protected:
  void TearDown() override { ResetSettings(); }

  static void Check(const std::string& text, const std::string& what) {
    for (uint32_t f : kFlagSets) {
      SCOPED_TRACE(what + " flags " + std::to_string(f));
      auto a = Digest(text, static_cast<SqlDigestFlags>(f));
      auto b = Digest(text, static_cast<SqlDigestFlags>(f));
      EXPECT_EQ(a.digest, b.digest);
      EXPECT_LE(a.digest.size(), text.size());
    }
  }
};

TEST_F(Hostile, Shapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"select 'abc", "unterminated string"},
      {"select [abc", "unterminated name"},
      {"select \"abc", "unterminated double quote"},
      {"select /* abc", "unterminated comment"},
      {"select -- abc", "unterminated line comment"},
      {"select $$abc", "unterminated dollar string"},
      {"select 'a\\", "backslash at the end"},
      {Repeat(";", 65000), "65000 semicolons"},
      {Repeat("; ", 32500), "semicolons and blanks"},
      {Repeat("'a';  ", 11000), "shrinking statements"},
      {Repeat("(select ", 9000), "9000 nested subqueries"},
      {Repeat("(select 1 from t where x in (select ", 1800), "nested IN subqueries"},
      {Repeat("(", 65000), "65000 open parentheses"},
      {Repeat(")", 65000), "65000 close parentheses"},
      {Repeat("()", 32500), "65000 parentheses in pairs"},
      {Repeat("(a)", 21000), "repeated groups"},
      {Repeat("(?)(x)", 11000), "alternating groups"},
      {"select " + Repeat("f(1), ", 10000), "many calls"},
      {"where x in (" + Repeat("1, ", 20000) + ")", "long IN list"},
      {"insert into t values " + Repeat("(1, 'x'), ", 6000), "long VALUES list"},
      {std::string("select \0 from \0t", 16), "NUL bytes"},
      {"select \xa0\xa0 a\xff\xfe from \xff", "0xA0 and 0xFF bytes"},
      {Repeat("\xff", 1000), "only 0xFF"},
      {Repeat("/*", 30000), "comment openers"},
      {Repeat("*/", 30000), "comment closers"},
      {Repeat("/* ", 30000) + Repeat("*/ ", 30000) + "select 1", "deeply nested comments"},
      {Repeat("/*/", 30000), "openers that look like closers"},
      {Repeat("N'a', ", 20000), "national strings"},
      {Repeat("\xd0\xa0\xe6\xa0", 20000), "characters holding byte 160, and cut ones"},
      {Repeat("--", 30000), "dashes"},
      {Repeat("/* a=b c=d */", 4000), "many tags"},
      {Repeat("a1_", 20000), "hex runs"},
      {Repeat("abc1", 15000), "digit runs"},
      {Repeat("''", 30000), "doubled quotes"},
      {Repeat("\\'", 30000), "escaped quotes"},
      {"select case " + Repeat("case when 1 then ", 3000) + Repeat(" end", 3000), "deep case"},
      {Repeat("select a from t where b = 1;", 2000), "many statements"},
  };
  for (const auto& [text, what] : cases) Check(text, what);
}

TEST_F(Hostile, LimitsStraddlingTokens) {
  // A quoted name, a string and a multi-byte character across the max digest length.
  const std::vector<std::string> texts = {
      "select [a very long quoted name that crosses the limit] from t",
      "select 'a long string literal that crosses the limit' from t",
      "select caf\xc3\xa9, na\xc3\xafve, \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e from t",
      "select a from t where x in (select b from c where d in (select e from f))",
      "select 1; select 2; select 3; select 4",
  };
  for (const auto& t : texts) {
    for (int64_t max = 0; max <= static_cast<int64_t>(t.size()) + 1; max++) {
      SetMaxDigestLength(max);
      SCOPED_TRACE(t + " max " + std::to_string(max));
      Check(t, "straddle");
    }
  }
  SetMaxDigestLength(-5);
  Check("select 1", "negative max");
}

TEST_F(Hostile, SemicolonChainsKeepTheirTail) {
  // Each statement is digested on its own; none is lost however many there are.
  std::string text = Repeat("select 1;", 20000);
  auto res = Digest(text, static_cast<SqlDigestFlags>(0x18));
  EXPECT_EQ(res.digest, Repeat("select ?;", 19999) + "select ?");
}

TEST_F(Hostile, DeepNestingStaysCorrectWhereItMatters) {
  EXPECT_EQ(Digest("select * from (select * from (select a from t) x) y", static_cast<SqlDigestFlags>(0x18)).digest,
            "select * from (select * from (select a from t) x) y");
  // Past the nesting bound "(select" reads as a plain group, which still closes.
  std::string deep = Repeat("(select ", 300) + "1" + Repeat(")", 300);
  auto res = Digest(deep, static_cast<SqlDigestFlags>(0x18));
  EXPECT_EQ(res.digest, Repeat("(select ", 299) + "(select ?" + Repeat(")", 300));
}

TEST_F(Hostile, SubqueryMarkersThatFillTheirText) {
  // A subquery's markers end where it stopped reading, its ")" included, so a marker may
  // leave no byte for the ")": the ")" is dropped (as at the limit, and as in an IN
  // list) rather than written over the text still to read. The first two rows are
  // fuzz finds; the rest pin the same path with and without text after it.
  struct Row {
    uint32_t flags;
    std::string text;
    std::string digest;
  };
  const std::vector<Row> rows = {
      {0x75ff08, std::string("(select\t\0\0\0\0\0\0\0\0\0\0\0where\x91)*", 27), "(select where <conditions>*"},
      {0x7f2508, std::string("(select\x01\0\0\r\x1a\x1a\x1a\x1a\x01\0\0\bwhere\x91)*", 27), "(select where <conditions>*"},
      {0x100008, "x(select            where\x91)*", "x(select where <conditions>*"},
      {0x100008, "x(select            where\x91)", "x(select where <conditions>"},
      {0x100008, "x( select            where\x91)*", "x(select where <conditions>)*"},
      {0x400008, "x(select case)*", "x(select case~*"},
      {0x400008, "x(select case)", "x(select case~"},
      {0x400008, "x( select case)*", "x(select case~)*"},
      {0x400008, "((select case)) x", "((select case~) x"},
      {0x400018, "select * from t where a in (select case) and b = 1", "select * from t where a in (select case~ and b=?"},
      // A fuzz find: the ";" settles the columns before the tables, whose marks then lie
      // past the digest; they are left alone, not replaced over the text still to read.
      {0x7f9fa0, "(select(from\x17\xff\xff\xff\xff,\x01\xff\xff\xff\x18z \xbewhere;--", "(select <columns>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Digest(row.text, static_cast<SqlDigestFlags>(row.flags)).digest, row.digest);
    Check(row.text, "subquery markers");
  }
}

TEST_F(Hostile, TablesListNeverShowsLeftoverText) {
  // A fuzz find: the statement end at ";" strips the column list, which moves the digest
  // below the table section's start; the tables list used to be written there anyway,
  // and the bytes between the digest's end and it (text of the comment after the ";",
  // or padding, depending on how much text lay after the window) became digest.
  struct Row {
    uint32_t flags;
    std::string text;
    std::string digest;
  };
  const std::string cols(40, 'a');
  const std::string note = "/* ........................................ */";
  const std::vector<Row> rows = {
      {0x40020, "select " + cols + " from t; " + note + " x", "select <columns> from t; x"},
      {0x40020, "select " + cols + " from t;" + note + " x", "select <columns> from t;x"},
      // Here the digest after ";" reaches past the first table section's start again, so
      // the first list replaces what lies there (the table marks are not moved by the
      // column replacement; kept as the rules give it, see the golden rows).
      {0x40020, "select " + cols + " from t; " + note + " select " + cols + " from u",
       "select <columns> from t; select <columns> from <tabl <tables: t>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Digest(row.text, static_cast<SqlDigestFlags>(row.flags)).digest, row.digest);
    // With the window ending 63 bytes after the text, what follows it changes nothing.
    SetMaxDigestLength(static_cast<int64_t>(row.text.size()));
    const std::string window = row.text + std::string(63, ' ');
    const auto f = static_cast<SqlDigestFlags>(row.flags);
    const std::string got = Digest(window + std::string(18, '\xff'), f).digest;
    EXPECT_EQ(got, Digest(window + std::string(100, ';'), f).digest);
    EXPECT_EQ(got, row.digest);
    ResetSettings();
  }
}

TEST_F(Hostile, RandomBytes) {
  std::mt19937_64 rng(42);
  const std::string alphabet = "selct from where in values ()[]'\";-/*\\!=<>.,0123456789xXabE_$@#\n\t\xa0\xff\0";
  for (int i = 0; i < 3000; i++) {
    std::string t(rng() % 120, ' ');
    for (auto& c : t) c = alphabet[rng() % alphabet.size()];
    SetMaxDigestLength(static_cast<int64_t>(rng() % 140) + 1);
    for (uint32_t f : kFlagSets) {
      auto r = Digest(t, static_cast<SqlDigestFlags>(f | (rng() & 0x7FFFFE)));
      ASSERT_LE(r.digest.size(), t.size());
    }
  }
}

}  // namespace
}  // namespace qz::digest

namespace qz::digest {
namespace {

// Batches long enough that the rest after ";" is padded in place (growing the buffer),
// and short rests that are moved: both must give what digesting each statement alone
// gives, and what a batch digested inside a subquery (where the rest is always moved)
// gives.
TEST(Batches, EveryWayOfMovingTheRestAgrees) {
  std::mt19937_64 rng(7);
  const std::vector<std::string> parts = {
      "SELECT   'aaaaaaaa'  ,  Col1 FROM [T2]  WHERE x =   -1",
      "update t set alpha = 1, beta = 2, gamma = 3 where id = 42 and name = N'xyzzy'",
      "select a /* c */ from t where b in (1, 2, 3, 4, 5) order by a",
      "select case when a = 1 then 'x' else 'y' end from t",
      "exec dbo.p @a = 1, @b = 'long long long long string'",
  };
  for (uint32_t flags : {0x18u, 0x1000B8u, 0x400018u, 0x8018u}) {
    std::string batch, expected;
    for (int i = 0; i < 400; i++) {
      // The batch opens with a SELECT, so that "x (" makes it a subquery.
      const std::string& p = i == 0 ? parts[2] : parts[rng() % parts.size()];
      batch += p + ";  ";
      if (!expected.empty()) expected += "; ";
      expected += Digest(p, static_cast<SqlDigestFlags>(flags)).digest;
    }
    SCOPED_TRACE(flags);
    const auto f = static_cast<SqlDigestFlags>(flags);
    const std::string top = Digest(batch, f).digest;
    if (flags == 0x18u || flags == 0x8018u) {
      EXPECT_EQ(top, expected);
    }
    EXPECT_EQ("x (" + top, Digest("x (" + batch, f).digest);
  }
}

}  // namespace
}  // namespace qz::digest
