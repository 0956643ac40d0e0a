/*
 * Converts text between UTF-8, UTF-16LE, iconv code pages and hex, and supplies the
 * length-prefixed string members of Writer and Reader that use those conversions. UTF-8 is decoded
 * one code point at a time by next_cp and encoded by put_utf8, and the UTF-16 converters share
 * both. Code-page text goes through iconv_all, which grows its output buffer as needed and writes
 * a replacement for input iconv rejects. Malformed text becomes U+FFFD or '?' rather than an
 * exception; unhex, an unknown code page and a truncated Reader throw.
 */
#include "bytes.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace qz::tdssim {

void Writer::b_varchar(std::string_view utf8) {
  Bytes u = utf8_to_utf16le(utf8);
  // The prefix counts UTF-16 code units and holds at most 255, so longer text is cut. For example,
  // 300 units become 510 bytes with a prefix of 255.
  if (u.size() / 2 > 255) u.resize(510);
  u8(uint8_t(u.size() / 2));
  raw(u);
}

void Writer::us_varchar(std::string_view utf8) {
  Bytes u = utf8_to_utf16le(utf8);
  // Same cap for the 16-bit prefix: at most 65535 code units, or 131070 bytes.
  if (u.size() / 2 > 65535) u.resize(65535 * 2);
  u16(uint16_t(u.size() / 2));
  raw(u);
}

std::string Reader::ucs2(size_t chars) {
  // Checked before reading, so a short message throws ProtocolError and leaves pos_ where it was.
  need(chars * 2);
  std::string s = utf16le_to_utf8(p_ + pos_, chars * 2);
  pos_ += chars * 2;
  return s;
}

namespace {

// Decodes one code point from UTF-8; returns U+FFFD for malformed input.
char32_t next_cp(std::string_view s, size_t& i) {
  auto c = uint8_t(s[i++]);
  if (c < 0x80) return c;
  // n is the number of continuation bytes the lead byte announces: F0 and above 3, E0 and above 2,
  // C0 and above 1. A bare continuation byte (80 to BF) gives -1.
  int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  // A sequence cut off by the end of input leaves i just past the lead byte, so the caller resumes
  // at the next byte.
  if (n < 0 || i + size_t(n) > s.size()) return 0xFFFD;
  // Keeps the lead byte's payload bits (mask 1F, 0F or 07). For "é" (C3 A9): 3, then (3 << 6) |
  // 0x29 = 0xE9.
  char32_t cp = c & (0x3F >> n);
  for (int k = 0; k < n; ++k) {
    auto d = uint8_t(s[i]);
    // The bad byte is not consumed, so it is read again as the start of the next character.
    if ((d & 0xC0) != 0x80) return 0xFFFD;
    cp = cp << 6 | (d & 0x3F);
    ++i;
  }
  // Lead bytes above F4 can build values up to 0x1FFFFF, which are out of Unicode range.
  return cp > 0x10FFFF ? 0xFFFD : cp;
}

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::string iconv_all(const char* to, const char* from, const char* p, size_t n, const char* bad,
                      size_t bad_step) {
  iconv_t cd = iconv_open(to, from);
  if (cd == iconv_t(-1)) throw std::invalid_argument(std::string("unknown code page ") + to + "/" + from);
  std::string out;
  // Starts at four output bytes per input byte plus slack; E2BIG doubles the buffer.
  out.resize(n * 4 + 16);
  char* in = const_cast<char*>(p);
  size_t inleft = n;
  char* o = out.data();
  size_t oleft = out.size();
  while (inleft > 0) {
    if (iconv(cd, &in, &inleft, &o, &oleft) != size_t(-1)) break;
    if (errno == E2BIG) {
      // The offset is taken before the resize because resize may move the buffer.
      size_t used = size_t(o - out.data());
      out.resize(out.size() * 2);
      o = out.data() + used;
      oleft = out.size() - used;
      continue;
    }
    // Unconvertible or malformed input: emit a replacement and step over it.
    size_t bl = strlen(bad);
    if (oleft < bl) continue;
    memcpy(o, bad, bl);
    o += bl;
    oleft -= bl;
    // bad_step never skips past the end of the input.
    size_t step = std::min(inleft, bad_step);
    if (bad_step == 0) {  // a UTF-8 source: skip the whole sequence
      // Decodes the offending sequence from its position in the whole input to learn its length. A
      // three-byte character the code page lacks is then skipped whole, with one replacement.
      size_t i = size_t(in - p);
      std::string_view sv(p, n);
      next_cp(sv, i);
      step = i - size_t(in - p);
    }
    in += step;
    inleft -= step;
  }
  iconv_close(cd);
  // Trims the buffer to the bytes iconv and the replacements actually wrote.
  out.resize(size_t(o - out.data()));
  return out;
}

}  // namespace

Bytes utf8_to_utf16le(std::string_view s) {
  Bytes out;
  out.reserve(s.size() * 2);
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_cp(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // Surrogate pair example: U+1F600 gives 0xF600, hi 0xD800 + 0x3D = 0xD83D, lo 0xDC00 + 0x200
      // = 0xDE00. Each unit is written low byte first.
      char16_t hi = char16_t(0xD800 + (cp >> 10)), lo = char16_t(0xDC00 + (cp & 0x3FF));
      out.push_back(uint8_t(hi));
      out.push_back(uint8_t(hi >> 8));
      out.push_back(uint8_t(lo));
      out.push_back(uint8_t(lo >> 8));
    } else {
      out.push_back(uint8_t(cp));
      out.push_back(uint8_t(cp >> 8));
    }
  }
  return out;
}

std::string utf16le_to_utf8(const uint8_t* p, size_t nbytes) {
  std::string out;
  out.reserve(nbytes / 2);
  // A trailing odd byte is ignored.
  for (size_t i = 0; i + 1 < nbytes; i += 2) {
    char32_t u = char32_t(p[i] | p[i + 1] << 8);
    // A high surrogate followed by a low one is combined, and i advances past both.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < nbytes) {
      char32_t l = char32_t(p[i + 2] | p[i + 3] << 8);
      if (l >= 0xDC00 && l < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
        i += 2;
      } else {
        // A high surrogate without a valid low one becomes U+FFFD, and the next unit is decoded on
        // its own.
        u = 0xFFFD;
      }
    } else if (u >= 0xD800 && u < 0xE000) {
      u = 0xFFFD;
    }
    put_utf8(out, u);
  }
  return out;
}

Bytes utf8_to_codepage(std::string_view s, const std::string& codepage) {
  // A step of 0 skips a whole UTF-8 sequence per character the code page lacks.
  std::string r = iconv_all(codepage.c_str(), "UTF-8", s.data(), s.size(), "?", 0);
  return Bytes(r.begin(), r.end());
}

std::string codepage_to_utf8(const uint8_t* p, size_t n, const std::string& codepage) {
  // The replacement is U+FFFD in UTF-8, and each rejected byte is skipped singly.
  return iconv_all("UTF-8", codepage.c_str(), reinterpret_cast<const char*>(p), n, "\xEF\xBF\xBD", 1);
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // Two upper-case digits per byte, high nibble first.
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

Bytes unhex(std::string_view s) {
  // The "0x" prefix is optional; an empty string gives empty bytes.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.size() % 2) throw std::invalid_argument("odd number of hex digits");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  Bytes b(s.size() / 2);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(val(s[2 * i]) << 4 | val(s[2 * i + 1]));
  return b;
}

}  // namespace qz::tdssim
