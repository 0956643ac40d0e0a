// Text forms of the raw cells the driver hands over, decoded here rather than by the driver:
// its per-cell conversions cost more than the values themselves. Pure functions on bytes,
// safe from any thread; internal to the client.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz::sql {

// Writes UTF-16LE text of `units` code units as UTF-8 to `out`, which holds at least
// 3 * units bytes; returns the length written. A lone surrogate becomes U+FFFD, so the
// output is always valid UTF-8.
size_t Utf16ToUtf8(const unsigned char* le, size_t units, char* out);

// The longest text FormatDecimal writes: a sign, 39 digits and a point.
constexpr size_t kDecimalTextMax = 48;

// Writes the decimal text of a 128-bit little-endian magnitude with `scale` digits after
// the point, as the server's own tools show it: "-" for a negative value, at least one digit
// before the point, exactly `scale` digits after it ("0.5000", "-12.3400", "7"). Returns the
// length; `out` holds at least kDecimalTextMax bytes. `scale` is at most 38.
size_t FormatDecimal(const unsigned char magnitude_le[16], int scale, bool negative, char* out);

// "2024-05-06 07:08:09.1234567" with `scale` (0 to 9) digits of the nanoseconds, and
// "2024-05-06". Years below 1 or above 9999 (which no column holds) keep their sign and digits.
// Both write to `out` (at least kTimestampTextMax bytes) and return the length.
constexpr size_t kTimestampTextMax = 40;
size_t FormatTimestamp(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                       uint32_t nanos, int scale, char* out);
size_t FormatDate(int year, unsigned month, unsigned day, char* out);

}  // namespace qz::sql
