#include <algorithm>

#include <gtest/gtest.h>

#include "core/stats/sketch/crc64.h"
#include "core/stats/sketch/lastseen.h"
#include "core/stats/sketch/lastseen32.h"
#include "core/stats/sketch/set.h"
#include "core/stats/sketch/setbyte.h"
#include "kit/panic.h"

namespace qz {
namespace {

TEST(Crc64, CheckValues) {
  EXPECT_EQ(sketch::Crc64Ecma("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(sketch::Crc64Ecma(""), 0u);
  EXPECT_EQ(setbyte::KeyTo64("abc"), setbyte::KeyTo64(std::string("abc")));
  // The eight-byte path agrees with the byte-at-a-time definition at every length and offset.
  auto bitwise = [](std::string_view s) {
    uint64_t crc = ~uint64_t{0};
    for (unsigned char b : s) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ sketch::kCrc64EcmaReflected : crc >> 1;
    }
    return ~crc;
  };
  std::string text;
  for (int i = 0; i < 70; ++i) text.push_back(static_cast<char>(i * 37 + 11));
  for (size_t off = 0; off < 8; ++off) {
    for (size_t len = 0; off + len <= text.size(); ++len) {
      std::string_view chunk(text.data() + off, len);
      ASSERT_EQ(sketch::Crc64Ecma(chunk), bitwise(chunk)) << off << " " << len;
    }
  }
}

TEST(Primes, TableEdges) {
  EXPECT_EQ(lastseen::GetPrimesFrom(0, 4), (std::vector<uint32_t>{2, 3, 5, 7}));
  EXPECT_EQ(lastseen::GetPrimesFrom(143, 7), (std::vector<uint32_t>{149, 151, 157, 163, 167, 173, 179}));
  EXPECT_TRUE(lastseen::GetPrimesFrom(10, 0).empty());
  // The largest prime below the bound is 1498111 - or the table is wrong at its top end.
  auto top = lastseen::GetPrimesFrom(1498000, 100);
  ASSERT_FALSE(top.empty());
  EXPECT_LT(top.back(), lastseen::kPrimeLimit);
  for (uint32_t p : top) {
    for (uint32_t d = 2; d * d <= p; ++d) ASSERT_NE(p % d, 0u) << p;
  }
}

// Every prime below the bound, in order, from any starting point: the same list as a plain
// sieve over the whole range, across segment edges and at the top.
TEST(Primes, AgreeWithAPlainSieve) {
  const uint64_t n = lastseen::kPrimeLimit;
  std::vector<bool> composite(n, false);
  std::vector<uint32_t> all;
  for (uint64_t v = 2; v < n; ++v) {
    if (composite[v]) continue;
    all.push_back(static_cast<uint32_t>(v));
    for (uint64_t q = v * v; q < n; q += v) composite[q] = true;
  }
  EXPECT_EQ(lastseen::GetPrimesFrom(0, static_cast<int>(all.size()) + 10), all);
  for (uint64_t m : {3u, 8190u, 8191u, 8193u, 16384u, 99991u, 1048576u, 1497000u, 1498111u, 1498112u}) {
    SCOPED_TRACE(m);
    auto from = std::lower_bound(all.begin(), all.end(), m);
    std::vector<uint32_t> want(from, std::min(all.end(), from + 7));
    EXPECT_EQ(lastseen::GetPrimesFrom(m, 7), want);
  }
}

TEST(Sketch, Sizing) {
  EXPECT_EQ(lastseen32::NewSketch(100).moduli(), (std::vector<uint32_t>{149, 151, 157, 163, 167, 173, 179}));
  EXPECT_EQ(set::NewSketch(100).capacity(), (149u * 7 + 9) / 10);
  EXPECT_TRUE(lastseen32::Sketch::Make(1048588).ok());
  EXPECT_TRUE(set::Sketch::Make(0).ok());
  for (int64_t bad : {int64_t{1048589}, int64_t{-1}, int64_t{1} << 40}) {
    auto s = set::Sketch::Make(bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_NE(s.error().message().find("NewSketch unsupported size " + std::to_string(bad)), std::string::npos);
  }
  try {
    lastseen32::NewSketch(1048589);
    FAIL() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_EQ(p.message(), "NewSketch unsupported size");
  }
  EXPECT_THROW(setbyte::NewSketch(-5), kit::Panic);
}

TEST(LastSeen32, UpdateAndLookup) {
  auto s = lastseen32::NewSketch(100);
  EXPECT_EQ(s.Lookup(12345), 0u);
  EXPECT_FALSE(s.Update(12345, 17));
  EXPECT_EQ(s.Lookup(12345), 17u);
  EXPECT_TRUE(s.Update(12345, 42));
  EXPECT_EQ(s.Lookup(12345), 42u);
  auto copy = s;  // shares the cells
  copy.Reset();
  EXPECT_EQ(s.Lookup(12345), 0u);
}

TEST(LastSeen32, ForcedCollisions) {
  auto s = lastseen32::NewSketch(100);
  uint64_t product = 1;
  for (uint32_t m : s.moduli()) product *= m;  // about 1.6e15: fits
  // k and k + product share every cell: the second looks seen and reads the smaller value.
  const uint64_t k = 77;
  EXPECT_FALSE(s.Update(k, 50));
  EXPECT_EQ(s.Lookup(k + product), 50u);
  EXPECT_TRUE(s.Update(k + product, 9));
  EXPECT_EQ(s.Lookup(k), 9u);
  // A key sharing only one row's cell lowers the bound only when it writes a smaller value.
  const uint64_t partial = k + s.moduli()[0];
  s.Update(partial, 3);
  EXPECT_EQ(s.Lookup(k), 3u);
  s.Update(partial, 100);
  EXPECT_EQ(s.Lookup(k), 9u);
}

// Check answers what Update would, and writes nothing: neither the cells nor the counters.
TEST(Set, CheckAnswersAsUpdateWithoutWriting) {
  auto s = set::NewSketch(100);
  uint64_t product = 1;
  for (uint32_t m : s.moduli()) product *= m;
  EXPECT_EQ(s.Check(555), set::kNew);
  EXPECT_EQ(s.Check(555), set::kNew);
  EXPECT_EQ(s.used_upper(), 0u);
  s.Update(555);
  EXPECT_EQ(s.Check(555), set::kKnown);
  EXPECT_EQ(s.Check(555 + product), set::kUndecided);  // every cell holds 555's fingerprint
  EXPECT_EQ(s.Check(556), set::kNew);
  EXPECT_EQ(s.used_lower(), 1u);
  EXPECT_EQ(s.used_upper(), 1u);
  for (uint64_t key : {uint64_t(555), 555 + product, uint64_t(556)}) {
    auto copy = s;
    const int checked = copy.Check(key);
    EXPECT_EQ(copy.Update(key), checked) << key;
  }
}

TEST(Set, Answers) {
  auto s = set::NewSketch(100);
  EXPECT_EQ(s.Update(555), set::kNew);
  EXPECT_EQ(s.used_lower(), 1u);
  EXPECT_EQ(s.used_upper(), 1u);
  EXPECT_EQ(s.Update(555), set::kKnown);
  EXPECT_EQ(s.used_lower(), 1u);

  EXPECT_EQ(set::KeyTo32(0), 0x89A50209u);
  EXPECT_EQ(set::KeyTo32(0x89A50209u), 0x89A50209u);
  EXPECT_EQ(set::KeyTo32(0x500000000ULL), 5u);
  EXPECT_EQ(set::KeyTo32(0x500000007ULL), 7u);

  // Another key filling every cell of 555 with its own fingerprint: undecided afterwards.
  uint64_t product = 1;
  for (uint32_t m : s.moduli()) product *= m;
  s.Reset();
  EXPECT_EQ(s.used_upper(), 0u);
  EXPECT_EQ(s.Update(555 + product), set::kNew);
  EXPECT_EQ(s.Update(555), set::kUndecided);
  EXPECT_EQ(s.used_lower(), 1u);
  EXPECT_EQ(s.used_upper(), 2u);
}

TEST(Set, ACopyOwnsItsCellsAndTheLargestSizeStartsEmpty) {
  auto a = set::NewSketch(1048588);
  EXPECT_EQ(a.Update(42), set::kNew);
  auto b = a;
  EXPECT_EQ(b.Update(42), set::kKnown);
  EXPECT_EQ(b.Update(43), set::kNew);
  EXPECT_EQ(a.Update(43), set::kNew);  // b's write did not reach a
  a.Reset();
  EXPECT_EQ(a.Update(42), set::kNew);
  EXPECT_EQ(b.Update(42), set::kKnown);
}

TEST(SetByte, EqualStringsAreOneKey) {
  auto s = setbyte::NewSketch(10);
  EXPECT_EQ(s.Update("select 1"), set::kNew);
  EXPECT_EQ(s.Update(std::string("select ") + "1"), set::kKnown);
  EXPECT_EQ(s.Update(""), set::kNew);  // key 0, fingerprint 0x89A50209
  EXPECT_EQ(s.Update(""), set::kKnown);
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

TEST(FastMod, MatchesTheDivision) {
  std::vector<uint64_t> keys = {0, 1, 2, 148, 149, 150, 0xFFFFFFFFULL, 0x100000000ULL, ~uint64_t{0}, ~uint64_t{0} - 1};
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    keys.push_back(x);
  }
  for (uint32_t d : {2u, 3u, 149u, 179u, 1048573u, 1498109u, 0x80000000u, 0xFFFFFFFBu, 0xFFFFFFFFu}) {
    lastseen::FastMod m(d);
    for (uint64_t k : keys) ASSERT_EQ(m(k), k % d) << k << " mod " << d;
  }
}

}  // namespace
}  // namespace qz
