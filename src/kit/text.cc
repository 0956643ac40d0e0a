/*
 * Text forms and parsers that follow Go's. One UTF-8 decoder and one printability test drive
 * quote, escape_unprintable and has_unprintable. One shortest-digits helper built on std::to_chars
 * feeds both float formatters. parse_int and parse_uint share one unsigned parser that checks
 * underscores afterwards. Every function takes string_view input and returns a new string or a
 * Result, with no mutable shared state.
 */
#include "kit/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace qz::kit {
namespace {

// Decodes one UTF-8 character at s[i]; returns its length, or 0 when the bytes there are
// not valid UTF-8 (then the byte is taken alone).
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  // Reads each byte as unsigned, so the bit tests below see 0x80 to 0xFF rather than negative
  // chars.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the string is invalid, so the lead byte is later escaped on
  // its own.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    // Every byte after the lead must have the form 10xxxxxx.
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values above U+10FFFF and UTF-16
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Printable in the sense of letters, marks, numbers, punctuation, symbols and the ASCII
// space; the ranges below are the format, control, separator and private-use characters.
bool printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD || cp == 0x61C || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Catches U+FFFE and U+FFFF, and the last two code points of every other plane as well, such as
  // 0x1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

// Indexed by one nibble, 0 to 15.
const char* kHex = "0123456789abcdef";

}  // namespace

namespace {

// Go's %q escapes, appended to out. With `quotes` the text is meant to sit between double
// quotes, so '"' and '\\' are escaped too; without, only what is not printable is.
void append_escaped(std::string& out, std::string_view s, bool quotes) {
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // Printable ASCII is copied without decoding; when quoting, '"' and '\\' fall through to the
    // escapes below.
    if (b >= 0x20 && b < 0x7F && (!quotes || (b != '"' && b != '\\'))) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = decode_utf8(s, i, cp);
    // An invalid byte becomes \xNN by itself (0xFF gives \xff), and the scan resumes at the next
    // byte, so a broken sequence never swallows the valid text after it.
    if (n == 0) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          // Copies the original bytes, so printable non-ASCII stays UTF-8 as it was.
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += "\\x";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 15]);
        } else if (cp < 0x10000) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          out += buf;
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\U%08x", cp);
          out += buf;
        }
    }
    i += n;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  append_escaped(out, s, true);
  out.push_back('"');
  return out;
}

bool has_unprintable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0 || !printable(cp)) return true;
    i += n;
  }
  return false;
}

std::string escape_unprintable(std::string_view s) {
  // Text with nothing to escape comes back as a plain copy, skipping the escaping pass.
  if (!has_unprintable(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  append_escaped(out, s, false);
  return out;
}

// s[limit] exists below because s is longer than limit. With s = "abcé" (é as bytes 3 and 4) and
// limit 4, s[4] is a continuation byte, so cut becomes 3 and the result is "abc...(5 bytes)".
std::string shorten(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // Cut at a character boundary, so the kept part stays valid UTF-8.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}...({} bytes)", s.substr(0, cut), s.size());
}

std::string json_error_text(std::string_view what, size_t byte, std::string_view text) {
  // "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while
  // parsing value - invalid string: missing closing quote; last read: '"pa...'"
  if (!what.empty() && what.front() == '[') {
    // Drops a leading tag such as "[json.exception.parse_error.101] ".
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (size_t p = what.find(": "); what.rfind("parse error", 0) == 0 && p != std::string_view::npos) {
    what.remove_prefix(p + 2);  // the reader's own position is replaced by ours below
  }
  // Whatever follows these marks is input.
  for (std::string_view mark : {"; last read:", " parsing '"}) {
    // Each mark cuts the text that is left, so the result ends before the earliest one.
    if (size_t p = what.find(mark); p != std::string_view::npos) what = what.substr(0, p);
  }
  std::string kind = escape_unprintable(what);
  // byte 0 means no position is known, so only the kind is given.
  if (byte == 0) return kind;
  size_t offset = std::min(byte - 1, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("parse error at line {}, column {}: {}", line, column, kind);
}

std::string mask_url_userinfo(std::string_view text) {
  size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::string(text);
  size_t start = scheme + 3;
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  std::string out(text.substr(0, start));
  out += "xxxxx";
  out.append(text.substr(at));
  return out;
}

std::string outside_text(std::string_view s) { return escape_unprintable(shorten(s, kOutsideTextLimit)); }

namespace {

// The shortest digits that read back as |v| (v finite and not zero) and the decimal
// exponent of the first one: v = 0.d1d2... x 10^(exp+1).
struct ShortestDigits {
  // Large enough for a sign, 17 significant digits, the point and a three-digit exponent.
  char sci[40];  // [-]d[.ddd]e[+-]XX
  size_t mantissa_begin = 0, mantissa_end = 0;
  char digits[24];
  size_t n = 0;
  int exp = 0;
  bool neg = false;
  std::string_view mantissa() const { return {sci + mantissa_begin, mantissa_end - mantissa_begin}; }
};

ShortestDigits shortest(double v) {
  ShortestDigits d;
  // Scientific form without a precision gives the shortest digits that read back to the same
  // double.
  auto r = std::to_chars(d.sci, d.sci + sizeof d.sci, v, std::chars_format::scientific);
  const char* p = d.sci;
  if (*p == '-') {
    d.neg = true;
    ++p;
  }
  const char* e = static_cast<const char*>(std::memchr(p, 'e', size_t(r.ptr - p)));
  d.mantissa_begin = size_t(p - d.sci);
  d.mantissa_end = size_t(e - d.sci);
  for (const char* q = p; q < e; ++q)
    if (*q != '.') d.digits[d.n++] = *q;
  // from_chars into an int does not accept a leading '+', so it is skipped; a '-' is parsed.
  // "1.5e-05" gives digits "15" and exp -5.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), r.ptr, d.exp);
  return d;
}

// Positional form of the digits: zeros after the point, or padding zeros before it.
void append_positional(const ShortestDigits& d, std::string& out) {
  if (d.neg) out.push_back('-');
  // A negative exponent needs -exp-1 zeros after the point: digits "15" with exp -5 give
  // "0.000015".
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out.append(d.digits, d.n);
    return;
  }
  // exp+1 digits go before the point: "125" with exp 1 gives "12.5", and "1" with exp 23 gives 1
  // followed by 23 zeros.
  const size_t intlen = static_cast<size_t>(d.exp) + 1;
  if (d.n <= intlen) {
    out.append(d.digits, d.n);
    out.append(intlen - d.n, '0');
  } else {
    out.append(d.digits, intlen);
    out.push_back('.');
    out.append(d.digits + intlen, d.n - intlen);
  }
}

}  // namespace

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit tells negative zero apart, which compares equal to 0.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const ShortestDigits d = shortest(v);
  std::string out;
  // 1e6 has exp 6 and gives "1e+06", while 123456 has exp 5 and stays positional.
  if (d.exp < -4 || d.exp >= 6) {
    if (d.neg) out.push_back('-');
    out += d.mantissa();
    out += 'e';
    out += d.exp < 0 ? '-' : '+';
    int a = d.exp < 0 ? -d.exp : d.exp;
    // The exponent always has at least two digits, as in "e+06".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  append_positional(d, out);
  return out;
}

void append_plain_float(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
  } else {
    append_positional(shortest(v), out);
  }
}

namespace {
// Writes the fraction v/10^prec without trailing zeros (and without the point when zero)
// in front of `tail`; returns v / 10^prec.
uint64_t frac(std::string& tail, uint64_t v, int prec) {
  // Builds the fraction from the lowest digit up and skips zeros until the first nonzero one. With
  // v 1050 and prec 3 it gives ".05" and returns 1; with 1000 it writes nothing.
  std::string f;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) f.insert(f.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + f);
  return v;
}
}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned keeps INT64_MIN from overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second, a single unit is chosen by magnitude, such as 1500 giving "1.5µs".
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    out = unit;
    u = frac(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    // 3723.5 s gives ".5", then "3.5s", "2m" and "1h"; once hours are shown a zero minute stays,
    // as in 3605 s giving "1h0m5s".
    out = "s";
    u = frac(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string format_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// std::map iterates keys in ascending byte order.
std::string format_map(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

Result<std::chrono::nanoseconds> parse_duration(std::string_view orig) {
  auto invalid = [&] { return Error("time: invalid duration " + quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a lone zero may omit the unit; "0.0" or "00" must have one.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  static const std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1ULL},          {"us", 1000ULL},         {"\xC2\xB5s", 1000ULL}, {"\xCE\xBCs", 1000ULL},
      {"ms", 1000000ULL},    {"s", 1000000000ULL},    {"m", 60000000000ULL},  {"h", 3600000000000ULL}};
  // 2^63 is the largest magnitude, reachable only by a negative result, which becomes INT64_MIN.
  const uint64_t kMax = 1ULL << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // integer part
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The flag is only set here; the remaining digits are still consumed, and the error is
      // returned after the loop.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t st = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits past about 18 are read but dropped, which bounds both f and scale.
        if (f <= (std::numeric_limits<uint64_t>::max() - 9) / 10 && scale < 1e18) {
          f = f * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > st;
    }
    if (!pre && !post) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error("time: missing unit in duration " + quote(orig));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult = 0;
    for (const auto& [name, m] : kUnits)
      if (name == unit) mult = m;
    if (mult == 0) return Error("time: unknown unit " + quote(unit) + " in duration " + quote(orig));
    if (v > kMax / mult) return invalid();
    v *= mult;
    if (f > 0) {
      // "1.5h" gives v 3.6e12 plus 5 × (3.6e12 / 10) = 1.8e12, so 5.4e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Subtracting before negating keeps a total of 2^63 from overflowing while still yielding
  // INT64_MIN.
  if (neg) return std::chrono::nanoseconds(-static_cast<int64_t>(total - 1) - 1);
  // A positive duration must fit in int64_t, at most 2^63 - 1.
  if (total > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (or follow a base prefix).
bool underscore_ok(std::string_view s) {
  // saw holds the previous class: '^' for start, '0' for a digit or base prefix, '_' for an
  // underscore and '!' for anything else. "1__0", "_1" and "1_" all fail, while "0x_1" passes.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hexd = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hexd = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hexd && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Result<uint64_t> parse_unsigned(std::string_view s0, std::string_view orig) {
  auto syntax = [&] { return Error("parsing " + quote(orig) + ": invalid syntax"); };
  std::string_view s = s0;
  if (s.empty()) return syntax();
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs a digit after it; "0x" alone takes the octal branch, where 'x' is rejected as
    // a digit.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  uint64_t v = 0;
  bool underscores = false;
  bool any = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters map to 10 through 35, and digits at or above the base are rejected next.
      d = lower(c) - 'a' + 10;
    } else {
      return syntax();
    }
    if (d >= base) return syntax();
    any = true;
    // Checks before multiplying, so v * base + d cannot wrap.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return Error("parsing " + quote(orig) + ": value out of range");
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // After a lone leading 0 (octal) nothing more is needed: "0" itself is zero.
  if (!any && !(base == 8 && !s0.empty() && s0[0] == '0' && !(s0.size() >= 2 && lower(s0[1]) == 'o')))
    return syntax();
  // Underscore placement is checked against the whole text, prefix included.
  if (underscores && !underscore_ok(s0)) return syntax();
  return v;
}

}  // namespace

Result<uint64_t> parse_uint(std::string_view s) {
  // Signs are rejected before parsing, even "+5".
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) return Error("parsing " + quote(s) + ": invalid syntax");
  return parse_unsigned(s, s);
}

Result<int64_t> parse_int(std::string_view s) {
  if (s.empty()) return Error("parsing \"\": invalid syntax");
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto u = parse_unsigned(body, s);
  if (!u.ok()) return u.error();
  uint64_t cutoff = 1ULL << 63;
  // A positive value must be below 2^63; a negative one may reach 2^63.
  if (!neg && *u >= cutoff) return Error("parsing " + quote(s) + ": value out of range");
  if (neg && *u > cutoff) return Error("parsing " + quote(s) + ": value out of range");
  // Unsigned negation wraps, so 2^63 becomes INT64_MIN without signed overflow.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

Result<double> parse_float(std::string_view s) {
  auto syntax = [&] { return Error("parsing " + quote(s) + ": invalid syntax"); };
  std::string_view b = s;
  bool neg = false;
  if (!b.empty() && (b[0] == '+' || b[0] == '-')) {
    neg = b[0] == '-';
    b.remove_prefix(1);
  }
  std::string low;
  // A lower-case copy, used only to match the names of infinity and NaN.
  for (char c : b) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (low == "inf" || low == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (low == "nan") return std::nan("");
  if (b.empty()) return syntax();
  // Allows only digits, the point, the exponent letter and signs; from_chars must then consume all
  // of it.
  for (char c : b) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return syntax();
  }
  double v = 0;
  auto r = std::from_chars(b.data(), b.data() + b.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) return Error("parsing " + quote(s) + ": value out of range");
  if (r.ec != std::errc() || r.ptr != b.data() + b.size()) return syntax();
  // The sign removed at the start is applied after parsing.
  return neg ? -v : v;
}

Result<bool> parse_bool(std::string_view s) {
  // Matching is exact, so spellings such as "tRue" or "yes" fail.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Error("parsing " + quote(s) + ": invalid syntax");
}

// Two characters per byte, high nibble first; for example 0x0A gives "0a".
std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace qz::kit
