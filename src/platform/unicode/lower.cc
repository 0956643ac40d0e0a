/*
 * Lower-cases UTF-8 text: ASCII is handled directly, and other characters are decoded with ICU's
 * U8_NEXT and mapped with u_tolower. Because it never writes more bytes than it has read, `out`
 * may be the same buffer as `in`.
 */
#include "platform/unicode/lower.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace qz::unicode {

size_t LowerUtf8(const char* in, size_t len, char* out) {
  const auto* s = reinterpret_cast<const uint8_t*>(in);
  auto* d = reinterpret_cast<uint8_t*>(out);
  size_t r = 0, w = 0;
  const auto n = static_cast<int32_t>(len);
  while (r < len) {
    const uint8_t b = s[r];
    if (b < 0x80) {
      // ASCII fast path: 'A' to 'Z' move up by 32, and every other byte is copied.
      d[w++] = (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + 32) : b;
      r++;
      continue;
    }
    int32_t i = static_cast<int32_t>(r);
    UChar32 c;
    U8_NEXT(s, i, n, c);
    const size_t used = static_cast<size_t>(i) - r;
    if (c < 0) {  // not valid UTF-8: the bytes U8_NEXT stepped over stay as they are
      std::memmove(d + w, s + r, used);
      w += used;
      r += used;
      continue;
    }
    const UChar32 lc = u_tolower(c);
    // A lower case that needs more bytes than the original is not applied. This keeps w at or
    // below r, so writing over the input never overtakes bytes not yet read.
    if (lc != c && static_cast<size_t>(U8_LENGTH(lc)) <= used) {
      int32_t k = 0;
      uint8_t enc[4];
      U8_APPEND_UNSAFE(enc, k, lc);
      std::memcpy(d + w, enc, static_cast<size_t>(k));
      w += static_cast<size_t>(k);
    } else {
      // memmove rather than memcpy, because `out` may overlap `in`.
      std::memmove(d + w, s + r, used);
      w += used;
    }
    r += used;
  }
  return w;
}

}  // namespace qz::unicode
