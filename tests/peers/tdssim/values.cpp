/*
 * Converts date/time and decimal text into the numeric forms the encoders write, and back. Dates
 * become a day count from 0001-01-01 and times a count of 100 ns ticks since midnight;
 * parse_datetime checks a date by converting it to days and back, and format_datetime prints one
 * again. Decimals become a sign and an unsigned 128-bit mantissa scaled by 10^scale, rounded to
 * the scale and checked against the precision; format_decimal prints one back.
 */
#include "values.h"

#include <cstdio>
#include <stdexcept>

namespace qz::tdssim {

int64_t days_from_civil(int y, int m, int d) {
  // Howard Hinnant's algorithm, shifted from 1970-01-01 to 0001-01-01.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 719162;
}

// Inverse of days_from_civil, used by parse_datetime to reject dates that do not exist.
void civil_from_days(int64_t days, int& y, int& m, int& d) {
  int64_t z = days - 719162 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = int(yoe + era * 400 + (m <= 2));
}

namespace {

// Reads exactly n digits at i and moves past them; too little text or a non-digit throws.
int digits(std::string_view s, size_t& i, size_t n) {
  if (i + n > s.size()) throw std::invalid_argument("bad date/time text");
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') throw std::invalid_argument("bad date/time text");
    v = v * 10 + (c - '0');
  }
  i += n;
  return v;
}

void expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) throw std::invalid_argument("bad date/time text");
  ++i;
}

}  // namespace

DateTimeValue parse_datetime(std::string_view s) {
  size_t i = 0;
  int y = digits(s, i, 4);
  expect(s, i, '-');
  int mo = digits(s, i, 2);
  expect(s, i, '-');
  int d = digits(s, i, 2);
  // These checks are coarse. February 30 converts to a day in March, which the round trip below
  // catches.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31) throw std::invalid_argument("date out of range");
  DateTimeValue v;
  v.days = days_from_civil(y, mo, d);
  int cy, cm, cd;
  civil_from_days(v.days, cy, cm, cd);
  if (cm != mo || cd != d) throw std::invalid_argument("no such date");
  // A date alone is valid and leaves ticks at 0, midnight.
  if (i == s.size()) return v;
  if (s[i] != ' ' && s[i] != 'T') throw std::invalid_argument("bad date/time text");
  ++i;
  int h = digits(s, i, 2);
  expect(s, i, ':');
  int mi = digits(s, i, 2);
  // Seconds are optional, so "HH:MM" is accepted.
  int sec = 0;
  if (i < s.size() && s[i] == ':') {
    ++i;
    sec = digits(s, i, 2);
  }
  if (h > 23 || mi > 59 || sec > 59) throw std::invalid_argument("time out of range");
  int64_t frac = 0;
  // Up to 7 fraction digits are kept, and the rest are dropped without rounding. Fewer are scaled
  // up, so ".5" gives 5000000 ticks, half a second.
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 7) frac = frac * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) throw std::invalid_argument("bad fraction");
    for (; n < 7; ++n) frac *= 10;
  }
  if (i != s.size()) throw std::invalid_argument("trailing text after date/time");
  v.ticks = ((int64_t(h) * 60 + mi) * 60 + sec) * 10000000 + frac;
  return v;
}

// The fraction is cut to ndigits, not rounded: 1234567 with 3 digits prints ".123", and 0 prints
// no fraction.
std::string format_datetime(const DateTimeValue& v, int ndigits) {
  int y, m, d;
  civil_from_days(v.days, y, m, d);
  int64_t t = v.ticks;
  int64_t secs = t / 10000000, frac = t % 10000000;
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, int(secs / 3600), int(secs / 60 % 60),
           int(secs % 60));
  std::string s = buf;
  if (ndigits > 0) {
    snprintf(buf, sizeof buf, "%07lld", static_cast<long long>(frac));
    s += '.';
    s.append(buf, size_t(ndigits));
  }
  return s;
}

// Digits past the scale are dropped, rounding half up on the first of them: "12.345" at scale 2
// builds 1234 and rounds to 1235. Leading zeros are not significant, and more than 38 significant
// digits throw, so the mantissa stays within 128 bits.
DecimalValue parse_decimal(std::string_view s, int precision, int scale) {
  DecimalValue v;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) v.negative = s[i++] == '-';
  unsigned __int128 m = 0;
  int sig_digits = 0, frac_digits = 0;
  bool any = false, dot = false, round_up = false, dropped = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') throw std::invalid_argument("bad decimal text");
    any = true;
    if (dot && frac_digits == scale) {
      // Past the scale: only the first dropped digit decides the rounding.
      if (!dropped) round_up = c >= '5';
      dropped = true;
      continue;
    }
    if (dot) ++frac_digits;
    if (m != 0 || c != '0') ++sig_digits;
    if (sig_digits > 38) throw std::invalid_argument("decimal too large");
    m = m * 10 + unsigned(c - '0');
  }
  if (!any) throw std::invalid_argument("bad decimal text");
  // Pads to the scale: "1.5" at scale 3 gives 1500.
  for (; frac_digits < scale; ++frac_digits) m *= 10;
  if (round_up) ++m;
  unsigned __int128 limit = 1;
  for (int k = 0; k < precision; ++k) limit *= 10;
  // decimal(4,2) allows mantissas up to 9999, so "123.4" (12340) throws.
  if (m >= limit) throw std::invalid_argument("decimal value needs more digits than the precision allows");
  v.mantissa = m;
  // Negative zero is stored as zero.
  if (m == 0) v.negative = false;
  return v;
}

std::string format_decimal(const DecimalValue& v, int scale) {
  std::string d;
  unsigned __int128 m = v.mantissa;
  do {
    d.insert(d.begin(), char('0' + int(m % 10)));
    m /= 10;
  } while (m > 0);
  while (int(d.size()) <= scale) d.insert(d.begin(), '0');
  if (scale > 0) d.insert(d.end() - scale, '.');
  if (v.negative) d.insert(d.begin(), '-');
  return d;
}

}  // namespace qz::tdssim
