// Block comments: skipping them, reading their name-value tags, collecting their bodies.
#include <cstring>

#include "scan_ref.h"

namespace qz::digest_ref::internal {

namespace {

void AppendComment(std::string& buf, const char* body, size_t len) {
  if (buf.empty()) buf = "/* ";
  buf.append(body, len);
  if (buf.back() != ' ') buf.push_back(' ');
}

// Collects tags from s[a, b): a name is the word run just before a d1 byte, and its value runs to
// the next d2 byte or to the end of the range.
void ReadTags(Shared& sh, char* s, i64 a, i64 b, uint32_t flags) {
  i64 re = b;
  // Only one trailing blank is dropped, so it does not end up in the last value.
  if (re > a && IsBlank(static_cast<unsigned char>(s[re - 1]))) re--;
  i64 p = a;
  while (p < re) {
    auto* q = static_cast<char*>(std::memchr(s + p, sh.d1, static_cast<size_t>(re - p)));
    // With no d1 left, or a d1 at p that has no room for a name before it, the rest of the range
    // yields no tags.
    if (q == nullptr || q == s + p) return;
    i64 d = q - s;
    i64 ns = d;
    while (ns > p && IsWord(static_cast<unsigned char>(s[ns - 1]))) ns--;
    // A name opened by "[" has its value's trailing "]" trimmed further down.
    bool bracketed = ns - 1 >= p && s[ns - 1] == '[';
    if (ns == d) {
      p = d + 1;
      continue;
    }
    // A doubled d1 separates nothing: both bytes are skipped.
    if (d + 1 < re && s[d + 1] == sh.d1) {
      p = d + 2;
      continue;
    }
    i64 vs = d + 1;
    auto* e = vs < re ? static_cast<char*>(std::memchr(s + vs, sh.d2, static_cast<size_t>(re - vs))) : nullptr;
    i64 ve = e ? e - s : re;
    i64 vlen = ve - vs;
    if (bracketed && vlen > 0 && s[vs + vlen - 1] == ']') vlen--;
    if (vlen > 0) {
      // Both cleaners rewrite the text in place and may shorten it; a zero length rejects the tag.
      size_t nlen = (flags & kStripTagNameIds) ? CleanIdStrip(s + ns, static_cast<size_t>(d - ns))
                                               : CleanPlain(s + ns, static_cast<size_t>(d - ns));
      if (nlen > 0 && TagAllowed(std::string_view(s + ns, nlen))) {
        size_t vl = (flags & kStripTagValueIds) ? CleanIdStrip(s + vs, static_cast<size_t>(vlen))
                                                : CleanPlain(s + vs, static_cast<size_t>(vlen));
        if (vl > 0) sh.tags->push_back(Tag{std::string(s + ns, nlen), std::string(s + vs, vl)});
      }
    }
    // Reading resumes after the d2 byte that ended this value.
    p = ve < re ? ve + 1 : re;
  }
}

}  // namespace

i64 SkipComment(Shared& sh, char* s, i64 n, i64 p, uint32_t flags, bool* blank_after) {
  *blank_after = false;
  i64 from = p + 2;
  const char* e = nullptr;
  if (flags & kMssql) {
    // T-SQL block comments nest.
    i64 depth = 1;
    for (i64 i = from; i + 1 < n;) {
      if (s[i] == '/' && s[i + 1] == '*') {
        depth++;
        i += 2;
      } else if (s[i] == '*' && s[i + 1] == '/') {
        if (--depth == 0) {
          e = s + i;
          break;
        }
        i += 2;
      } else {
        i++;
      }
    }
  } else if (from < n) {
    e = static_cast<const char*>(memmem(s + from, static_cast<size_t>(n - from), "*/", 2));
  }
  // An unclosed comment is still collected, but no tags are read from it.
  if (e == nullptr) {
    if (sh.comments && from < n) AppendComment(*sh.comments, s + from, static_cast<size_t>(n - from));
    return n - p;
  }
  i64 end = e - s;
  if (sh.comments && end > from) AppendComment(*sh.comments, s + from, static_cast<size_t>(end - from));
  if (end - from > 2) ReadTags(sh, s, from, end, flags);
  i64 k = end + 2;
  while (k < n && IsBlank(static_cast<unsigned char>(s[k]))) k++;
  *blank_after = k > end + 2;
  return k - p;
}

// Lower-cases letters and keeps digits and "_"; each run of other bytes becomes one "_", never a
// leading one. For example, "Foo-Bar" becomes "foo_bar".
size_t CleanPlain(char* t, size_t len) {
  size_t o = 0;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (IsLower(c) || IsDigit(c) || c == '_') {
      t[o++] = static_cast<char>(c);
    } else if (IsUpper(c)) {
      t[o++] = Lower(c);
    } else if (o > 0 && t[o - 1] != '_') {
      t[o++] = '_';
    }
  }
  return o;
}

// Example: for "user42", the first digit is at 4, so cut is 4; t[4] becomes "_", and the call
// returns 5, giving "user_".
size_t CleanIdStrip(char* t, size_t len) {
  size_t i = 0;
  i64 first_digit = -1, hex_start = -1;
  for (; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (IsDigit(c)) {
      if (first_digit < 0) first_digit = static_cast<i64>(i);
      if (hex_start < 0) hex_start = static_cast<i64>(i);
    } else if (IsLetter(c)) {
      c = static_cast<unsigned char>(Lower(c));
      t[i] = static_cast<char>(c);
      if (c <= 'f') {
        if (hex_start < 0) hex_start = static_cast<i64>(i);
      } else {
        hex_start = -1;
      }
    } else if (c == ':' || c == '=') {
      t[i] = '_';
    } else if (c != '_') {
      break;
    }
  }
  i64 prefix_end = static_cast<i64>(i);
  // A prefix that is empty, starts with a digit, or is hex-like from byte 0 (when len is at least
  // 4) gives 0.
  if (prefix_end == 0 || first_digit == 0 || (hex_start == 0 && len >= 4)) return 0;
  i64 cut;
  if (first_digit < 0) {
    cut = (hex_start > 0 && prefix_end - hex_start >= 4) ? hex_start : prefix_end;
  } else {
    cut = (hex_start > 0 && hex_start < first_digit) ? hex_start : first_digit;
  }
  if (cut == static_cast<i64>(len)) return len;
  // Stops short of the cut so that no second "_" is written.
  if (t[cut - 1] == '_') return static_cast<size_t>(cut);
  t[cut] = '_';
  return static_cast<size_t>(cut + 1);
}

}  // namespace qz::digest_ref::internal
