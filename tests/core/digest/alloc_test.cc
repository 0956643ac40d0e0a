// The common path (no tags, no collected comments, default settings) allocates nothing
// beyond the caller's text. Counted by replacing the global operator new in this program.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "core/digest/digest.h"
#include "core/ident/ident.h"

namespace {
std::atomic<long> g_allocs{0};
}

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined: GCC would otherwise see free() on a pointer from operator new at each
// inlined delete and warn (-Wmismatched-new-delete), though this pair matches.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace qz::digest {
namespace {

TEST(Allocations, NoneOnTheCommonPath) {
  const std::string statements[] = {
      "SELECT TOP (10) [Id], [Name] FROM [dbo].[Orders] WITH (NOLOCK) WHERE [CustomerId] = @p1 AND Status IN (1, 2, 3)",
      "UPDATE dbo.Customers SET Name = N'Bob', Flags = 0x00FF WHERE Id = 42 -- trailing note",
      "INSERT INTO #tmp (a, b) VALUES (1, 'x'), (2, 'y'), (3, 'z') /* plain comment */",
      "select a from t where x in (select b from c where d = 1); select 2;  select   'abc'",
  };
  for (const auto& s : statements) {
    std::string copy = s;
    const long before = g_allocs.load();
    DigestResult res = Digest(std::move(copy), static_cast<SqlDigestFlags>(0x18));
    const uint64_t id = ident::IDFromString(res.digest);
    EXPECT_EQ(g_allocs.load() - before, 0) << s << " -> " << res.digest;
    EXPECT_NE(id, 0u);
  }
}

std::string LetterName(size_t i) {
  std::string s;
  do {
    s.push_back(static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i > 0);
  return s;
}

// An ORM's SELECT list of about 64 KB: thousands of groups, which the repeated-group rule
// looks up through its index. The index's tables (about 350 KB here) are made for the
// thread's first such statement and kept for the next ones: made and freed per statement they
// were faulted in afresh each time. What a later statement still allocates is the growth of
// its open and close lists.
TEST(Allocations, ALongStatementOfManyGroupsReusesTheTablesOfTheOneBefore) {
  auto statement = [](size_t first) {
    std::string s = "SELECT isnull([" + LetterName(first) + "], N'')";
    for (size_t i = first + 1; s.size() < 65000 - 40; i++) s += ", isnull([" + LetterName(i) + "], N'')";
    return s + " FROM [dbo].[T]";
  };
  long counts[3];
  for (size_t k = 0; k < 3; k++) {
    std::string text = statement(7 + k * 100);
    const long before = g_allocs.load();
    DigestResult res = Digest(std::move(text), static_cast<SqlDigestFlags>(0x18));
    counts[k] = g_allocs.load() - before;
    EXPECT_GT(res.digest.size(), 30000u);
  }
  // Two lists of a few thousand entries grow 8 times each from their 24 places.
  EXPECT_LE(counts[1], 20) << "first " << counts[0] << ", second " << counts[1];
  EXPECT_LE(counts[2], 20) << "first " << counts[0] << ", third " << counts[2];
  EXPECT_GT(counts[0], counts[1]) << "the first statement made the tables";
}

}  // namespace
}  // namespace qz::digest
