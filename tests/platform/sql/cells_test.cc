#include "platform/sql/cells.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qz::sql {
namespace {

// A magnitude as the driver's numeric structure holds it: 16 bytes, least significant first.
struct Magnitude {
  unsigned char b[16] = {};
};

Magnitude FromU128(unsigned __int128 v) {
  Magnitude m;
  for (auto& byte : m.b) {
    byte = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
  return m;
}

unsigned __int128 Pow10(int n) {
  unsigned __int128 v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

TEST(Cells, FormatDecimal) {
  const unsigned __int128 max38 = Pow10(38) - 1;  // decimal(38, s) at its largest
  struct Case {
    unsigned __int128 magnitude;
    int scale;
    bool negative;
    std::string want;
  } cases[] = {
      {0, 0, false, "0"},
      {0, 4, false, "0.0000"},
      {5000, 4, true, "-0.5000"},
      {1, 5, false, "0.00001"},
      {12345678, 4, false, "1234.5678"},
      {7, 0, false, "7"},
      {1, 0, true, "-1"},
      {12, 1, true, "-1.2"},
      // Around the 64-bit and 19-digit boundaries, where the digits come in chunks.
      {(unsigned __int128)UINT64_MAX, 0, false, "18446744073709551615"},
      {(unsigned __int128)UINT64_MAX + 1, 2, false, "184467440737095516.16"},
      {Pow10(19), 0, false, "10000000000000000000"},
      {Pow10(19) + 5, 19, false, "1.0000000000000000005"},
      {Pow10(37) + 1, 38, false, "0.10000000000000000000000000000000000001"},
      {max38, 0, false, "99999999999999999999999999999999999999"},
      {max38, 38, true, "-0.99999999999999999999999999999999999999"},
      {max38, 10, true, "-9999999999999999999999999999.9999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char out[kDecimalTextMax];
    auto m = FromU128(c.magnitude);
    size_t n = FormatDecimal(m.b, c.scale, c.negative, out);
    EXPECT_EQ(std::string(out, n), c.want);
  }
}

std::string Utf8(const std::vector<uint16_t>& units) {
  std::string le;
  for (uint16_t u : units) {
    le.push_back(char(u & 0xFF));
    le.push_back(char(u >> 8));
  }
  std::string out(3 * units.size(), '\0');
  out.resize(Utf16ToUtf8(reinterpret_cast<const unsigned char*>(le.data()), units.size(), out.data()));
  return out;
}

TEST(Cells, Utf16ToUtf8) {
  struct Case {
    std::vector<uint16_t> units;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{'a'}, "a"},
      // ASCII runs shorter and longer than the four units taken at a time, with other
      // characters at every position of such a group.
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}, "abcdefghi"},
      {{0xE9, 'b', 'c', 'd', 'e'}, "\xC3\xA9" "bcde"},
      {{'a', 'b', 'c', 0x20AC, 'e', 'f', 'g', 'h'}, "abc\xE2\x82\xAC" "efgh"},
      {{'a', 'b', 'c', 'd', 0x100, 'f'}, "abcd\xC4\x80" "f"},
      // A unit whose high byte alone is set is not ASCII.
      {{'a', 'b', 'c', 0x0141}, "abc\xC5\x81"},
      {{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {{0xD83D, 0xDE00, 'x'}, "\xF0\x9F\x98\x80x"},
      {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
      // Lone surrogates, at the end, before another character and reversed.
      {{'a', 0xD83D}, "a\xEF\xBF\xBD"},
      {{0xD83D, 'a'}, "\xEF\xBF\xBD" "a"},
      {{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Surrogate pairs fill the worst case of three bytes per unit exactly.
      {{0xD83D, 0xDE00, 0xD83D, 0xDE00}, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8(c.units), c.want) << ::testing::PrintToString(c.units);
  }
}

TEST(Cells, FormatTimestampAndDate) {
  struct Case {
    int year;
    unsigned month, day, hour, minute, second;
    uint32_t nanos;
    int scale;
    std::string want;
  } cases[] = {
      {2024, 5, 6, 7, 8, 9, 123456700, 7, "2024-05-06 07:08:09.1234567"},
      {2024, 5, 6, 7, 8, 9, 123000000, 3, "2024-05-06 07:08:09.123"},
      {2024, 12, 31, 23, 59, 59, 999999999, 9, "2024-12-31 23:59:59.999999999"},
      {2024, 12, 31, 23, 59, 59, 999999999, 0, "2024-12-31 23:59:59"},
      {1, 1, 1, 0, 0, 0, 0, 1, "0001-01-01 00:00:00.0"},
      {999, 10, 2, 0, 0, 0, 50, 8, "0999-10-02 00:00:00.00000005"},
  };
  for (const auto& c : cases) {
    char out[kTimestampTextMax];
    size_t n = FormatTimestamp(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos, c.scale, out);
    EXPECT_EQ(std::string(out, n), c.want);
    n = FormatDate(c.year, c.month, c.day, out);
    EXPECT_EQ(std::string(out, n), c.want.substr(0, 10));
  }
}

}  // namespace
}  // namespace qz::sql
