// Conversions between the text forms used in scenarios and recordings and the
// numbers TDS puts on the wire: dates as day counts, times in 10^-7 s units,
// decimals as scaled 128-bit mantissas.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qz::tdssim {

// Days since 0001-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int y, int m, int d);
void civil_from_days(int64_t days, int& y, int& m, int& d);

struct DateTimeValue {
  int64_t days = 0;        // since 0001-01-01
  int64_t ticks = 0;       // 100 ns units since midnight
};

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS[.fffffff]" (a 'T' may stand for the space).
// Throws std::invalid_argument.
DateTimeValue parse_datetime(std::string_view s);
// "YYYY-MM-DD HH:MM:SS" followed by `digits` fraction digits (none for 0).
std::string format_datetime(const DateTimeValue& v, int digits);

// Days between 0001-01-01 and 1900-01-01, the epoch of the legacy datetime type.
constexpr int64_t kDays1900 = 693595;

struct DecimalValue {
  bool negative = false;
  unsigned __int128 mantissa = 0;  // value * 10^scale
};

// Parses "-12.345" (or an exponent-free number text) at the given scale, rounding
// half away from zero. Throws std::invalid_argument when the text is not a number
// or the value needs more than `precision` digits.
DecimalValue parse_decimal(std::string_view s, int precision, int scale);
std::string format_decimal(const DecimalValue& v, int scale);

}  // namespace qz::tdssim
