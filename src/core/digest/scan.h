// The normaliser's working state and byte classes, shared by the files of the package.
// Internal: nothing here is part of the package's interface.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/settings.h"

namespace qz::digest::internal {

using i64 = int64_t;

enum ByteClass : uint8_t {
  kBlank = 1,
  kDigit = 2,
  kHex = 4,
  kLetter = 8,
  kUpper = 16,
  kLower = 32,
  kWord = 64,
  kTokenStart = 128,
};

struct ClassTable {
  std::array<uint8_t, 256> c{};
  constexpr ClassTable() {
    for (int i = 0; i < 256; i++) {
      uint8_t v = 0;
      if (i <= 32 || i == 160) v |= kBlank;
      if (i >= '0' && i <= '9') v |= kDigit | kHex | kWord | kTokenStart;
      if ((i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F')) v |= kHex;
      if (i >= 'A' && i <= 'Z') v |= kLetter | kUpper | kWord | kTokenStart;
      if (i >= 'a' && i <= 'z') v |= kLetter | kLower | kWord | kTokenStart;
      if (i == '_') v |= kWord | kTokenStart;
      switch (i) {
        case '"': case '#': case '%': case '*': case '+': case '-': case '/': case ';':
        case '<': case '=': case '>': case '`':
          v |= kTokenStart;
          break;
        default:
          break;
      }
      c[i] = v;
    }
  }
};
inline constexpr ClassTable kClasses;

inline bool Is(unsigned char b, uint8_t cls) { return (kClasses.c[b] & cls) != 0; }
inline bool IsBlank(unsigned char b) { return Is(b, kBlank); }
inline bool IsDigit(unsigned char b) { return b >= '0' && b <= '9'; }
inline bool IsHex(unsigned char b) { return Is(b, kHex); }
inline bool IsHexLetter(unsigned char b) { return Is(b, kHex) && !IsDigit(b); }
inline bool IsLetter(unsigned char b) { return Is(b, kLetter); }
inline bool IsUpper(unsigned char b) { return b >= 'A' && b <= 'Z'; }
inline bool IsLower(unsigned char b) { return b >= 'a' && b <= 'z'; }
inline bool IsAlnum(unsigned char b) { return Is(b, kDigit | kLetter); }
inline bool IsWord(unsigned char b) { return Is(b, kWord); }
inline bool IsSign(unsigned char b) { return b == '+' || b == '-'; }
inline char Lower(unsigned char b) { return static_cast<char>(IsUpper(b) ? b + 32 : b); }

// The length of the well-formed UTF-8 character that begins at s[i] when all of it lies
// before `end` (2 to 4), else 1. Byte 160 is a blank only on its own (Latin-1's no-break
// space): inside a character (à, Р, many CJK ones) it is one of its continuation bytes,
// and the rules that copy a byte copy such a character whole, so it never meets the
// blank rule.
inline int Utf8CharLen(const unsigned char* s, int64_t i, int64_t end) {
  const unsigned char b = s[i];
  if (b < 0xC2 || b > 0xF4) return 1;
  const int len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (end - i < len) return 1;
  // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
  const unsigned char c = s[i + 1];
  const unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
  if (c < lo || c > hi) return 1;
  for (int k = 2; k < len; k++)
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 1;
  return len;
}

// Sixteen bytes at a time, in SSE2 (which every x86-64 has) through the compiler's vector
// types rather than <emmintrin.h>, so that GCC and clang builds read the same code.
// Each helper reads exactly the 16 bytes at `p`: callers make sure they lie inside the
// text they scan.
namespace simd {

// Arithmetic on unsigned lanes (it wraps); the range test compares signed lanes.
using V = unsigned char __attribute__((vector_size(16)));
using Signed = signed char __attribute__((vector_size(16)));

inline V Load(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store(void* p, V v) { std::memcpy(p, &v, sizeof v); }
inline V Splat(int c) { return V{} + static_cast<unsigned char>(c); }

// Lanes whose unsigned byte lies in [lo, hi] (hi - lo < 128).
inline V InRange(V v, unsigned char lo, unsigned char hi) {
  const Signed shifted = reinterpret_cast<Signed>(v - Splat(lo + 128));
  return reinterpret_cast<V>(shifted < reinterpret_cast<Signed>(Splat(-128 + (hi - lo) + 1)));
}
inline V Equal(V v, char c) { return reinterpret_cast<V>(v == Splat(c)); }
// Lanes whose unsigned byte is at most `hi`.
inline V AtMost(V v, unsigned char hi) { return reinterpret_cast<V>(v <= Splat(hi)); }

// The top bit of each lane (pmovmskb).
inline unsigned Mask(V lanes) {
  using Chars = char __attribute__((vector_size(16)));
  return static_cast<unsigned>(__builtin_ia32_pmovmskb128(reinterpret_cast<Chars>(lanes)));
}

// The number of leading set lanes in a 16-bit lane mask (16 when all are set).
inline int Leading(unsigned mask) { return __builtin_ctz(~mask | 0x10000u); }

// The lanes of `v` moved down by `o` (0 <= o < 16) places, zeros moved in at the top.
inline V ShiftDown(V v, int o) {
  unsigned __int128 x;
  std::memcpy(&x, &v, sizeof x);
  x >>= 8 * o;
  std::memcpy(&v, &x, sizeof v);
  return v;
}

// ASCII letters, either case.
inline V Letters(V v) { return InRange(v | Splat(0x20), 'a', 'z'); }

inline V LowerCase(V v) { return v | (InRange(v, 'A', 'Z') & Splat(0x20)); }

// Stores the first k lanes of `v` (0 < k <= 16) at `dst` and nothing past them, in at
// most two overlapping scalar stores. A 16-byte store that spilled past the run would
// land on text still to read, and the next 16-byte load of that text would then wait
// for the store to retire instead of taking its bytes from it.
inline void StoreBytes(unsigned char* dst, V v, int k) {
  using Halves = unsigned long long __attribute__((vector_size(16)));
  const uint64_t lo = reinterpret_cast<Halves>(v)[0], hi = reinterpret_cast<Halves>(v)[1];
  if (k >= 8) {
    std::memcpy(dst, &lo, 8);
    if (k > 8) {
      const uint64_t t = k == 16 ? hi : (lo >> (8 * (k - 8))) | (hi << (8 * (16 - k)));
      std::memcpy(dst + k - 8, &t, 8);
    }
  } else if (k >= 4) {
    const auto a = static_cast<uint32_t>(lo), b = static_cast<uint32_t>(lo >> (8 * (k - 4)));
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + k - 4, &b, 4);
  } else if (k >= 2) {
    const auto a = static_cast<uint16_t>(lo), b = static_cast<uint16_t>(lo >> (8 * (k - 2)));
    std::memcpy(dst, &a, 2);
    std::memcpy(dst + k - 2, &b, 2);
  } else if (k == 1) {
    dst[0] = static_cast<unsigned char>(lo);
  }
}

// Writes the k letters at the front of `v` (the text at r), lower-cased, to the digest at
// w <= r. In place (w == r) a run without upper-case letters is already its own digest.
inline void PutLowered(unsigned char* s, i64 w, i64 r, V v, int k) {
  if (w == r && (Mask(InRange(v, 'A', 'Z')) & ((1u << k) - 1)) == 0) return;
  StoreBytes(s + w, LowerCase(v), k);
}

}  // namespace simd

// The first `c` in [i, n), or null: short distances (most literals and names) are found
// without a call.
inline const char* FindByte(const char* s, i64 i, i64 n, char c) {
  if (i + 16 <= n) {
    const unsigned m = simd::Mask(simd::Equal(simd::Load(s + i), c));
    if (m != 0) return s + i + __builtin_ctz(m);
    i += 16;
  }
  return i < n ? static_cast<const char*>(std::memchr(s + i, c, static_cast<size_t>(n - i))) : nullptr;
}

// The end of the run of decimal digits that starts at or after `k` (before `n`).
inline i64 DigitsEnd(const unsigned char* s, i64 k, i64 n) {
  for (; k + 16 <= n; k += 16) {
    const int d = simd::Leading(simd::Mask(simd::InRange(simd::Load(s + k), '0', '9')));
    if (d < 16) return k + d;
  }
  while (k < n && IsDigit(s[k])) k++;
  return k;
}

// The end of the run of hexadecimal digits that starts at or after `k` (before `n`).
inline i64 HexEnd(const unsigned char* s, i64 k, i64 n) {
  for (; k + 16 <= n; k += 16) {
    const simd::V v = simd::Load(s + k);
    const int d = simd::Leading(simd::Mask(simd::InRange(v, '0', '9') | simd::InRange(v | simd::Splat(0x20), 'a', 'f')));
    if (d < 16) return k + d;
  }
  while (k < n && IsHex(s[k])) k++;
  return k;
}

// A list of positions that keeps its first entries inline, so that ordinary statements
// never reach the heap.
class PosList {
 public:
  PosList() = default;
  // data_ may point into the object itself.
  PosList(const PosList&) = delete;
  PosList& operator=(const PosList&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  i64 operator[](size_t i) const { return data_[i]; }
  i64 back() const { return data_[size_ - 1]; }
  void push_back(i64 v) {
    if (size_ == cap_) [[unlikely]] Grow();
    data_[size_++] = v;
  }
  // Only the count shrinks: storage once grown stays for the rest of the statement.
  void shrink(size_t n) {
    if (n < size_) size_ = n;
  }

 private:
  static constexpr size_t kInline = 24;
  [[gnu::noinline]] void Grow() {
    std::vector<i64> more(cap_ * 2);
    std::memcpy(more.data(), data_, size_ * sizeof(i64));
    heap_.swap(more);
    data_ = heap_.data();
    cap_ = heap_.size();
  }
  i64 inline_[kInline];
  i64* data_ = inline_;
  size_t size_ = 0;
  size_t cap_ = kInline;
  std::vector<i64> heap_;
};

// What the token rules need to know about the call they serve.
struct Shared {
  std::string* buf = nullptr;  // the caller's text, which the outermost chain may grow
  std::vector<Tag>* tags = nullptr;
  std::string* comments = nullptr;  // set only with kCollectComments
  char d1 = '=', d2 = ' ';
  bool delims_known = false;  // d1 and d2 hold this call's delimiters; else read on first use
  uint32_t call_flags = 0;
  const Settings* set = nullptr;
  int nesting = 0;  // nested digests currently running (subqueries)

  // With flag triggers: the top-level window after its normalisation, T. Every later
  // window of the call (a statement after ";", a subquery) holds a suffix of T followed
  // by zero or more blanks, so whether it holds a trigger is read from what was found in
  // T once, instead of normalising and searching every window again.
  struct Triggers {
    bool ready = false;    // T is normalised and searched
    i64 len = 0;           // |T|
    i64 end = 0;           // where T's bytes end now, as an offset into *buf
    bool ends_blank = false;
    i64 last_start = -1;   // the greatest start of a trigger in T; -1 when none
    i64 min_tail = INT64_MAX;  // the shortest t with t + " " a trigger and T ending in t
  } trig;
};

// Subquery nesting at which "(select" stops starting a nested digest and is read as plain
// words: deep enough for any real statement, shallow enough for any thread's stack.
inline constexpr int kMaxNesting = 100;

// Comment skipping and tag reading (comments.cc). `s` and `n` are the call's text and
// window; `p` is at "/*". Returns the bytes to skip (the comment and the blanks after it)
// and sets *blank_after when at least one blank followed.
i64 SkipComment(Shared& sh, char* s, i64 n, i64 p, uint32_t flags, bool* blank_after);

// Cleans a tag name or value in place; returns the cleaned length.
size_t CleanPlain(char* t, size_t len);
size_t CleanIdStrip(char* t, size_t len);

}  // namespace qz::digest::internal
