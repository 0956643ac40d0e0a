// The normaliser against its frozen reference (reference/): the digest text decides the
// query id, so every input under every flag word and setting must give the same digest,
// verb, tags, comments and truncation mark as before the scan was rewritten.
// Inputs: the benchmark corpus, every golden row (under every max digest length), the
// expensive shapes, and a few hundred thousand generated and mutated statements with
// random flags and max digest lengths.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus.h"
#include "core/digest/digest.h"
#include "core/digest/scan.h"
#include "golden_rows.h"
#include "reference/digest_ref.h"

namespace qz::digest {
namespace {

std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 32 && c < 127 && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

// Settings under which the generated inputs run, one after another.
const std::vector<std::pair<const char*, std::function<void()>>>& SettingVariants() {
  static const std::vector<std::pair<const char*, std::function<void()>>> v = {
      {"defaults", [] {}},
      {"triggers", [] { SetDigestFlagTriggers(static_cast<SqlDigestFlags>(0x1C02A0), {" from users", "select *"}); }},
      {"stopwords", [] { SetStopwords({"where", "from t"}); }},
      {"preserve all", [] { (void)SetPreserveLiteralRegexp("*"); }},
      {"preserve pattern", [] { (void)SetPreserveLiteralRegexp("[a-z]+_[0-9]+|dbo"); }},
      {"column patterns", [] { (void)SetColumnStripRegexp("from|set"); }},
      {"tag sets", [] {
         SetAllowlistedTags({"app", "route"});
         SetTruncateDigestsLength(40);
       }},
      {"deny set", [] { SetDenylistedTags({"user"}); }},
  };
  return v;
}

class Differential : public ::testing::Test {
 protected:
  void TearDown() override { ResetSettings(); }

  // Returns false (and reports) on the first difference, so a broken rewrite stops a
  // loop of many thousand inputs after one clear message.
  // `buffer`, when given, holds the text and is handed over as it is (spare capacity
  // included) instead of a copy.
  static bool Same(const std::string& text, uint32_t flags, std::string_view delimiters = {},
                   std::string* buffer = nullptr) {
    const auto f = static_cast<SqlDigestFlags>(flags);
    const DigestResult want = digest_ref::Digest(text, f, delimiters);
    const DigestResult got = buffer != nullptr ? Digest(std::move(*buffer), f, delimiters) : Digest(text, f, delimiters);
    if (got.digest == want.digest && got.verb == want.verb && got.tags == want.tags &&
        got.comments == want.comments && got.truncated == want.truncated) {
      return true;
    }
    ADD_FAILURE() << "input \"" << Printable(text) << "\" flags 0x" << std::hex << flags << std::dec
                  << " max " << MaxDigestLength() << "\n  digest \"" << Printable(got.digest) << "\"\n  wanted \""
                  << Printable(want.digest) << "\"\n  verb " << got.verb << " / " << want.verb << ", truncated "
                  << got.truncated << " / " << want.truncated << ", tags " << got.tags.size() << " / "
                  << want.tags.size() << ", comments \"" << Printable(got.comments) << "\" / \""
                  << Printable(want.comments) << "\"";
    return false;
  }
};

// The scan writes each run of letters with the fewest stores that touch nothing past it:
// a byte written past the run would be text still to read.
TEST(StoreBytes, WritesExactlyTheRun) {
  unsigned char src[16], buf[48];
  for (int i = 0; i < 16; i++) src[i] = static_cast<unsigned char>('A' + i);
  const internal::simd::V v = internal::simd::Load(src);
  for (int k = 1; k <= 16; k++) {
    std::memset(buf, '#', sizeof buf);
    internal::simd::StoreBytes(buf + 16, v, k);
    for (int i = 0; i < 48; i++) {
      const unsigned char want = i >= 16 && i < 16 + k ? src[i - 16] : '#';
      ASSERT_EQ(buf[i], want) << "k " << k << " byte " << i;
    }
  }
}

TEST_F(Differential, BenchCorpus) {
  const auto corpus = bench::OltpCorpus(20240101, 1 << 20);
  for (uint32_t flags : {0x18u, 0x8018u, 0x2B8u, 0x1C0018u, 0x420018u, 0x21018u}) {
    for (int64_t max : {int64_t{2147483583}, int64_t{1024}, int64_t{100}, int64_t{17}}) {
      SetMaxDigestLength(max);
      for (const auto& s : corpus)
        if (!Same(s, flags)) return;
    }
  }
  ResetSettings();
  for (uint64_t seed = 0; seed < 8; seed++) {
    const std::string proc = bench::Procedure(seed, 20000 + seed * 1000);
    for (uint32_t flags : {0x18u, 0x8018u, 0x2B8u, 0x7FFFFEu})
      if (!Same(proc, flags)) return;
  }
  for (const auto& [name, text] : bench::WorstCases(6500)) {
    SCOPED_TRACE(name);
    for (uint32_t flags : {0x18u, 0x2B8u, 0x5C0018u, 0x7FFFFEu})
      if (!Same(text, flags)) return;
  }
}

// Words near the end of the text are read sixteen bytes at a time from the caller's
// buffer, which for a short text reaches past it into the spare capacity: those reads
// must stay inside the buffer (the sanitizer build checks) and what they find there
// (left-over letters) must never join the last word.
TEST_F(Differential, BytesPastTheTextInTheBufferChangeNothing) {
  std::vector<std::string> texts = {"t", "SELECT 1 FROM t", "select a from Tab", "SELECT * FROM dbo.Orders WHERE x IN (1, 2) AND y=ab"};
  for (const golden::Row& row : golden::Rows())
    if (!row.setup) texts.push_back(row.input);
  for (const auto& text : texts) {
    for (size_t spare : {0, 1, 15, 16, 40}) {
      for (uint32_t flags : {0x18u, 0x2B8u, 0x5C0018u}) {
        for (int64_t max : {int64_t{2147483583}, int64_t{5}}) {
          SetMaxDigestLength(max);
          std::string b(text);
          b.reserve(text.size() + spare);
          b.resize(b.capacity(), 'Q');
          b.resize(text.size());
          if (!Same(text, flags, {}, &b)) return;
        }
      }
    }
  }
}

// The scan settles many tokens sixteen bytes at a time: every token shape where a block
// ends (inside a number that a "." or letter continues, before a word the word checks
// change, at a name or literal that ends the window) is placed at every offset in the
// block and against every nearby limit. Blocks inside a list count from the list's start,
// so there the padding ("%") is blanks inside the list; elsewhere a word before it.
TEST_F(Differential, TokensAtEveryBlockOffset) {
  static const char* const kShapes[] = {
      // IN lists: numbers that something after them turns into another token
      "x in (%1, 22, 333, 4444, 0x1F, 5)", "x in (%1, 22, 12.5, 7)", "x in (%10, 7e3, 1)", "x in (1, 2,%12abc)",
      "x in (%1,\t2 ,3 , 0b1)", "x in (%1, 2, ?, null, 'a')", "x in (%)", "x in (1, 2,%3", "x in (%a, b)",
      "x in (%4444444a, b)", "x in (%12ab select 1)", "x in (%select 1)", "x in (%1,\xa0" "2 ,\xa0\xa0" "3)",
      // runs of words: the ones the word checks change, "(select", "_" and "$"
      "SELECT a bb ccc null dd = null ee", "select x true y TRUE z false w", "a is null b is not null c",
      "where  a   b\tc \n d", "f (select a from t) g", "usp_GetOrder a_bc b$c _ab1 tab_1 x_deadbeef1",
      "start_replication slot x start_replication y", "Name Nulls nullx xnull isnull", "(select$x", "(select_ab",
      // names and literals, also as the window's last bytes
      "[dbo].[Orders] [Id]", "[Orders42] [a b] [a]] [x", "'abc' N'alice' 'it''s' 'a\\' 'x' 'y'", "= 'ab",
      "[Id]", "'abc'", "N'x'", "@p1", "0x1F", "1.5", "x'0F' b'1' e'q' n'z' 12.5 12. 12..3 3.x 7.5e2 0x 0xg 0b12 $1.5",
      // VALUES rows
      "insert into t values (%1, 'a'), (2, 'b' ), ('x''y', \"q\"), (3,(4)),(5)",
      "insert into t values (%), (1)", "insert into t values (a /* c */ b), (%'s' , 't')",
      "insert into t values (1,%'ab\\'c'), (2)", "insert into t values (1), %(2, 'a' 'b')",
      "insert into t values (%1, 2), (3) where x = 1", "insert into t values ('a'),%(2) , (3) ; select 1",
      "insert into t values (%'a'), (2)(3), x", "insert into t values (1),%'a' where y",
      // N'..' in lists and alone, backslashes before quotes, nested comments, UTF-8
      // characters that hold byte 160, and byte 160 alone
      "x in (%N'a', n'b' , N'c\\', 1)", "x in (%N'a')", "x in (%nnn, N'", "N'a\\' b [c\\] \"d\\\" 'e\\''f'",
      "a /* b /* c */ d */ e /*/ f */ g /* /* h", "x in (%/* a /* b */ c */ 1)",
      "\xd0\xa0\xd0\xb0 \xc3\xa0\xa0" "b\xe8\xa0\xa0\xe9\xa0" "c\xc2\xa0\xf0\x9f\x98\xa0\xed\xa0\x80",
  };
  for (const std::string shape : kShapes) {
    for (int pad = 0; pad < 34; pad++) {
      const size_t at = shape.find('%');
      const std::string padding(static_cast<size_t>(pad), at == std::string::npos ? 'q' : ' ');
      const std::string text = at == std::string::npos ? padding + " " + shape
                                                       : shape.substr(0, at) + padding + shape.substr(at + 1);
      const auto len = static_cast<int64_t>(text.size());
      for (uint32_t flags : {0x18u, 0x8018u, 0x2018u, 0x4u, 0x2u}) {
        for (int64_t max : {int64_t{2147483583}, len - 1, len - 7, int64_t{20}}) {
          SetMaxDigestLength(std::max<int64_t>(max, 1));
          if (!Same(text, flags)) return;
        }
      }
    }
  }
}

TEST_F(Differential, GoldenRowsUnderEveryMax) {
  for (const golden::Row& row : golden::Rows()) {
    const int64_t len = static_cast<int64_t>(row.input.size());
    for (int64_t max = 0; max <= len + 64; max++) {
      ResetSettings();
      if (row.setup) row.setup();
      if (max > 0) SetMaxDigestLength(max);
      if (!Same(row.input, row.flags) || !Same(row.input, row.flags | 0x1000, "+,")) return;
    }
  }
}

// Pieces that reach every rule of the scan in some dialect.
const std::vector<std::string>& Pieces() {
  static const std::vector<std::string> p = {
      "select", "SELECT", "from", "join", "where", "in", "values", "value", "field", "set", "update", "insert",
      "replace", "explain", "with", "case", "end", "null", "is", "not", "true", "false", "limit", "group", "order",
      "having", "union", "for", "into", "array", "escape", "start_replication", "slot", "t1", "Tab_1e2", "_ab1",
      "abc123", "x_deadbeef", "@p1", "#tmp", "0x1F", "0xZZ", "0b", "1.5e-3", ".5", "1e", "-1", "+2", "$1", "$$",
      "$tag$", "'a'", "'it''s'", "'a\\'", "N'x'", "x'0F'", "e'q'", "_utf8'z'", "\"q\"", "`b`", "[dbo]", "[a]]b]",
      "[", "]", "(", ")", "((", "))", "(select", "in (", "in(", "values (", ",", ", ", ";", "; ", ";\n", ".", " . ",
      "=", " = ", "!=", ":=", "<", ">", "*", "*/", "/*", "/* a=b c=D */", "/*ab*/", "/*!50000 ", "/*/", "--",
      "-- x\n", "#", "\n", "\t", " ", "  ", "\xa0", "\xff", std::string(1, '\0'), "\\", "'", "\"", "?", "~", "!",
      "\xd0\xa0", "\xc3\xa0", "\xe8\xa0\xa0", "\xc2\xa0", "\xe0\xa0", "\xf0\x9f\x98\xa0", "\xd0", "N'a\\'",
      "[a\\]", "/* a /* b */", "in (N'", "n'", "\\'",
  };
  return p;
}

uint32_t RandomFlags(std::mt19937_64& rng) {
  uint32_t f = static_cast<uint32_t>(rng()) & 0x7FFFFE;
  switch (rng() % 4) {
    case 0: return (f & 0x7F0FE0) | 0x18;  // the SQL Server lexical rules, any stripping
    case 1: return f & ~0x10000u;         // any dialect, under the length limit
    case 2: return f & 0x7F1FF8 & ~0x10006u;
    default: return f;
  }
}

void SetRandomMax(std::mt19937_64& rng) {
  SetMaxDigestLength(rng() % 5 == 0 ? int64_t{2147483583} : static_cast<int64_t>(rng() % 200) + 1);
}

std::string Generated(std::mt19937_64& rng) {
  const auto& pieces = Pieces();
  std::string t;
  for (uint64_t k = 1 + rng() % 40; k > 0; k--) {
    if (rng() % 8 == 0) {
      t.push_back(static_cast<char>(rng()));
    } else {
      t += pieces[rng() % pieces.size()];
      if (rng() % 3 != 0) t.push_back(' ');
    }
  }
  return t;
}

std::string Mutated(std::mt19937_64& rng, const std::string& seed) {
  const auto& pieces = Pieces();
  std::string t = seed;
  for (uint64_t k = 1 + rng() % 4; k > 0; k--) {
    const size_t at = t.empty() ? 0 : rng() % (t.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (at < t.size()) t[at] = static_cast<char>(rng());
        break;
      case 1:
        t.insert(at, pieces[rng() % pieces.size()]);
        break;
      case 2:
        t.erase(at, rng() % 8);
        break;
      case 3:
        if (at < t.size()) t.insert(at, t.substr(at, 1 + rng() % 12));
        break;
      default:
        t.insert(at, seed.substr(rng() % (seed.size() + 1)));
        break;
    }
  }
  return t;
}

TEST_F(Differential, GeneratedAndMutatedStatements) {
  std::mt19937_64 rng(20261216);
  std::vector<std::string> seeds;
  for (const golden::Row& row : golden::Rows()) seeds.push_back(row.input);
  for (const auto& s : bench::OltpCorpus(7, 64 << 10)) seeds.push_back(s);
  for (const auto& [name, setup] : SettingVariants()) {
    SCOPED_TRACE(name);
    ResetSettings();
    setup();
    for (int i = 0; i < 40000; i++) {
      SetRandomMax(rng);
      const std::string text = i % 2 == 0 ? Generated(rng) : Mutated(rng, seeds[rng() % seeds.size()]);
      if (!Same(text, RandomFlags(rng), i % 16 == 0 ? "+," : "")) return;
    }
  }
}

// Statements of many groups, where the repeated-group rule looks up the closes that can
// repeat instead of walking back over all of them: ORM SELECT lists, a list repeated after
// UNION ALL, deep nesting, groups between repeats, at sizes around the point where the
// lookup starts and far past it; then generated runs of groups that repeat what came just
// before (whole or in part), an earlier part, or nearly so, under every flag word, with
// CASE stripping that moves the digest back under closed groups, and cut by the limit.
TEST_F(Differential, StatementsOfManyGroups) {
  for (size_t bytes : {size_t{60}, size_t{200}, size_t{1000}, size_t{6500}}) {
    for (const auto& [name, text] : bench::GroupShapes(bytes)) {
      SCOPED_TRACE(name);
      for (uint32_t flags : {0x18u, 0x2B8u, 0x5C0018u, 0x7FFFFEu}) {
        for (int64_t max : {int64_t{2147483583}, int64_t{3000}, int64_t{150}}) {
          SetMaxDigestLength(max);
          if (!Same(text, flags)) return;
        }
      }
    }
  }
  ResetSettings();
  // The blank a VALUES list leaves after its close is taken by the operator after it: the
  // digest under that close changes, and the repeat after it, long enough to be looked up
  // by the bytes before its end, must still be found.
  {
    std::string groups = "select ";
    for (char c = 'a'; c <= 'z'; c++) groups += std::string("(") + c + "), ";
    const std::string a40(40, 'a');
    for (const std::string& second : {" =2)", "=2)", " = 2 )", " .b)"}) {
      const std::string text = groups + "g(" + a40 + ", values (1)=2), g(" + a40 + ", values (1)" + second;
      if (!Same(text, 0x18)) return;
    }
    // CASE stripping moves the digest back under the groups closed inside the CASE; the
    // repeat after it reads the same as the stripped one without having been stripped.
    const std::string tail = " end + " + std::string(12, 'b') + ")";
    if (!Same(groups + "g(" + a40 + ", case (1)" + tail + ", g(" + a40 + ", case~" + tail.substr(1), 0x400018)) return;
  }
  for (const auto& [name, text] : bench::GroupShapes(20000)) {
    SCOPED_TRACE(name);
    if (!Same(text, 0x18)) return;
  }
  static const char* const kPieces[] = {
      "(", ")", "f(", "g(", "isnull([", "], N'')", "a", "b", ", ", " ", "(a)", "(b)", "(select 1)", "(select a)",
      "x in (1, 2)", "values (1), (2)", "case when", "end", "case", " then ", "'s'", "[c)]", "+", "1", "))", "((",
  };
  std::mt19937_64 rng(20261218);
  for (int i = 0; i < 20000; i++) {
    std::string t;
    const size_t target = 60 + rng() % 900;
    while (t.size() < target) {
      const uint64_t pick = rng() % 8;
      if (pick == 0 && !t.empty()) {
        t += t.substr(t.size() - (1 + rng() % std::min<size_t>(t.size(), 80)));  // the last bytes again
      } else if (pick == 1 && !t.empty()) {
        t += t.substr(rng() % t.size(), 1 + rng() % 60);  // an earlier part again
      } else if (pick == 2 && !t.empty()) {
        std::string again = t.substr(t.size() - (1 + rng() % std::min<size_t>(t.size(), 80)));
        again[rng() % again.size()] = 'q';  // nearly the last bytes again
        t += again;
      } else {
        t += kPieces[rng() % std::size(kPieces)];
      }
    }
    SetMaxDigestLength(rng() % 3 == 0 ? static_cast<int64_t>(rng() % 1000) + 1 : int64_t{2147483583});
    if (!Same(t, rng() % 2 == 0 ? 0x18u : RandomFlags(rng))) return;
  }
}

// Flag triggers and preserve patterns drawn at random: a trigger may sit anywhere in a
// batch or subquery, or reach a blank past the window's end, and a pattern may match
// from any byte, across statements, or never.
const std::vector<std::string>& Patterns() {
  static const std::vector<std::string> p = {
      "[a-z ]*;", " [a-z ]*;", "[a-z]+_[0-9]+|dbo", "zzz", "a*", ".*", "[^;]*;", "\\w+\\s", "^sel", "\\bfrom\\b",
      "(?i)select", "\\]", "[a-z]+ +$", "t?|[a-z ]+;", "[0-9a-f]+", "\\(select", "x|[a-z ]*\\)",
  };
  return p;
}

void SetRandomTriggersAndPattern(std::mt19937_64& rng, const std::vector<std::string>& seeds) {
  std::vector<std::string> triggers;
  for (uint64_t k = 1 + rng() % 3; k > 0; k--) {
    if (rng() % 2 == 0) {
      triggers.push_back(Pieces()[rng() % Pieces().size()] + (rng() % 3 == 0 ? " " : ""));
    } else {
      const std::string& seed = seeds[rng() % seeds.size()];
      const size_t at = rng() % (seed.size() + 1);
      triggers.push_back(seed.substr(at, 1 + rng() % 6));
    }
  }
  SetDigestFlagTriggers(static_cast<SqlDigestFlags>(RandomFlags(rng) | 0x20), triggers);
  (void)SetPreserveLiteralRegexp(rng() % 4 == 0 ? "" : Patterns()[rng() % Patterns().size()]);
}

// A statement after ";" is digested as if the blanks freed by the digest before it were
// at the window's end: a trigger that ends with a blank can match there and nowhere in
// the text itself.
TEST_F(Differential, TriggerEndingInTheBlanksAfterTheText) {
  SetDigestFlagTriggers(kStripSelectColumns, {"from tab "});
  const std::vector<std::string> texts = {
      "select 1234;select alpha, beta, gamma from tab", "select 1234; select alpha, beta, gamma from tab ",
      "select 1234;select alpha, beta, (select gamma, delta, epsilon from tab", "select alpha, beta, gamma from tab",
      "select 'abc' ;  select alpha, beta, gamma from tab;select alpha, beta, gamma from tab",
  };
  for (const auto& t : texts)
    for (int64_t max : {int64_t{2147483583}, int64_t{30}, int64_t{12}}) {
      SetMaxDigestLength(max);
      if (!Same(t, 0x18)) return;
    }
  ResetSettings();
  SetDigestFlagTriggers(kStripSelectColumns, {"from tab "});
  EXPECT_EQ(Digest("select 1234;select alpha, beta, gamma from tab", static_cast<SqlDigestFlags>(0x18)).digest,
            "select ?;select <columns> from tab");
}

TEST_F(Differential, RandomTriggersAndPatterns) {
  std::mt19937_64 rng(20261217);
  std::vector<std::string> seeds;
  for (const golden::Row& row : golden::Rows()) seeds.push_back(row.input);
  for (const auto& s : bench::OltpCorpus(11, 32 << 10)) seeds.push_back(s);
  for (const auto& [name, text] : bench::WorstCases(100)) seeds.push_back(text);
  for (int round = 0; round < 300; round++) {
    ResetSettings();
    SetRandomTriggersAndPattern(rng, seeds);
    for (int i = 0; i < 400; i++) {
      SetRandomMax(rng);
      std::string text = i % 2 == 0 ? Generated(rng) : Mutated(rng, seeds[rng() % seeds.size()]);
      if (!Same(text, RandomFlags(rng))) return;
    }
  }
  // The expensive shapes, whole, under a few of them.
  for (int round = 0; round < 12; round++) {
    ResetSettings();
    SetRandomTriggersAndPattern(rng, seeds);
    for (const auto& [name, text] : bench::WorstCases(3000)) {
      SCOPED_TRACE(name);
      if (!Same(text, RandomFlags(rng))) return;
    }
  }
}

}  // namespace
}  // namespace qz::digest
