#include "platform/sql/cells.h"

#include <bit>
#include <charconv>
#include <cstring>

namespace qz::sql {

// The driver hands integers over in host order and these decoders read them with memcpy.
static_assert(std::endian::native == std::endian::little);

size_t Utf16ToUtf8(const unsigned char* b, size_t units, char* out) {
  char* p = out;
  auto unit = [b](size_t i) { return uint32_t(b[2 * i]) | uint32_t(b[2 * i + 1]) << 8; };
  size_t i = 0;
  while (i < units) {
    // Names and texts are mostly ASCII: take four units at a time while they are.
    while (i + 4 <= units) {
      uint64_t w;
      std::memcpy(&w, b + 2 * i, 8);
      if (w & 0xFF80FF80FF80FF80ull) break;
      p[0] = char(b[2 * i]), p[1] = char(b[2 * i + 2]), p[2] = char(b[2 * i + 4]), p[3] = char(b[2 * i + 6]);
      p += 4, i += 4;
    }
    if (i >= units) break;
    uint32_t cp = unit(i++);
    if (cp < 0x80) {
      *p++ = char(cp);
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF && i < units && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i++) - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x800) {
      *p++ = char(0xC0 | (cp >> 6));
      *p++ = char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *p++ = char(0xE0 | (cp >> 12));
      *p++ = char(0x80 | ((cp >> 6) & 0x3F));
      *p++ = char(0x80 | (cp & 0x3F));
    } else {
      // A pair is two units and four bytes, within the three bytes a unit was given.
      *p++ = char(0xF0 | (cp >> 18));
      *p++ = char(0x80 | ((cp >> 12) & 0x3F));
      *p++ = char(0x80 | ((cp >> 6) & 0x3F));
      *p++ = char(0x80 | (cp & 0x3F));
    }
  }
  return size_t(p - out);
}

size_t FormatDecimal(const unsigned char magnitude_le[16], int scale, bool negative, char* out) {
  uint64_t lo, hi;
  std::memcpy(&lo, magnitude_le, 8);
  std::memcpy(&hi, magnitude_le + 8, 8);
  unsigned __int128 v = (unsigned __int128)hi << 64 | lo;
  // The digits, right-aligned in `digits`: 19 at a time while the value needs more than
  // 64 bits, then the rest.
  char digits[48];
  char* end = digits + sizeof digits;
  char* first = end;
  constexpr uint64_t kTen19 = 10000000000000000000ull;
  while (v >> 64) {
    uint64_t chunk = uint64_t(v % kTen19);
    v /= kTen19;
    for (int k = 0; k < 19; ++k, chunk /= 10) *--first = char('0' + chunk % 10);
  }
  char low[20];
  auto r = std::to_chars(low, low + sizeof low, uint64_t(v));
  const size_t low_len = size_t(r.ptr - low);
  if (first == end || v != 0) {
    first -= low_len;
    std::memcpy(first, low, low_len);
  }
  // At least one digit before the point.
  while (end - first < scale + 1) *--first = '0';
  const size_t n = size_t(end - first);
  const size_t whole = n - size_t(scale);
  char* p = out;
  if (negative) *p++ = '-';
  std::memcpy(p, first, whole);
  p += whole;
  if (scale > 0) {
    *p++ = '.';
    std::memcpy(p, first + whole, size_t(scale));
    p += scale;
  }
  return size_t(p - out);
}

namespace {

char* PutDigits(char* p, unsigned v, int width) {
  for (int k = width - 1; k >= 0; --k) {
    p[k] = char('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Two digits of v (below 100).
char* Put2(char* p, unsigned v) {
  std::memcpy(p, kPairs + 2 * v, 2);
  return p + 2;
}

char* PutDate(char* p, int year, unsigned month, unsigned day) {
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  if (year > 9999) {
    p = PutDigits(p, unsigned(year), 5);
  } else {
    p = Put2(p, unsigned(year) / 100);
    p = Put2(p, unsigned(year) % 100);
  }
  *p++ = '-';
  p = Put2(p, month % 100);
  *p++ = '-';
  return Put2(p, day % 100);
}

}  // namespace

size_t FormatTimestamp(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                       uint32_t nanos, int scale, char* out) {
  char* p = PutDate(out, year, month, day);
  *p++ = ' ';
  p = Put2(p, hour % 100);
  *p++ = ':';
  p = Put2(p, minute % 100);
  *p++ = ':';
  p = Put2(p, second % 100);
  if (scale > 0) {
    // All nine digits, then as many as the scale asks for.
    *p++ = '.';
    unsigned frac = nanos % 1000000000u;
    char nine[10];
    nine[0] = char('0' + frac / 100000000u);
    frac %= 100000000u;
    Put2(Put2(Put2(Put2(nine + 1, frac / 1000000u), frac / 10000u % 100u), frac / 100u % 100u), frac % 100u);
    std::memcpy(p, nine, size_t(scale));
    p += scale;
  }
  return size_t(p - out);
}

size_t FormatDate(int year, unsigned month, unsigned day, char* out) { return size_t(PutDate(out, year, month, day) - out); }

}  // namespace qz::sql
