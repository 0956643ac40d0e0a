// A frozen copy of the digest normaliser as it stood before the scan was rewritten for
// speed. It is kept only so that the differential tests and the fuzz target can check,
// byte for byte, that the rewrite gives the same digests (and so the same query ids).
// Never change it to follow the package's code; it follows only deliberate changes of the
// digest rules themselves, each written here the plain way (SQL Server strings and names
// without backslash escapes, N'..' as one literal, nested SQL Server comments, UTF-8
// characters copied whole). It reads the package's own settings.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/settings.h"

namespace qz::digest_ref {
using namespace qz::digest;  // flags, Tag, DigestResult, settings setters
}  // namespace qz::digest_ref

namespace qz::digest_ref::internal {

using qz::digest::internal::Settings;
using qz::digest::internal::settings;
using qz::digest::internal::TagAllowed;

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

// The length of the well-formed UTF-8 character at s[i] that ends before `end`, else 1.
inline i64 Utf8Length(const unsigned char* s, i64 i, i64 end) {
  const unsigned char b = s[i];
  i64 len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (i + len > end || s[i + 1] < lo || s[i + 1] > hi) return 1;
  for (i64 k = 2; k < len; k++)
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

// The top bit of each lane (pmovmskb).
inline unsigned Mask(V lanes) {
  using Chars = char __attribute__((vector_size(16)));
  return static_cast<unsigned>(__builtin_ia32_pmovmskb128(reinterpret_cast<Chars>(lanes)));
}

// The number of leading set lanes in a 16-bit lane mask (16 when all are set).
inline int Leading(unsigned mask) { return __builtin_ctz(~mask | 0x10000u); }

// ASCII letters, either case.
inline V Letters(V v) { return InRange(v | Splat(0x20), 'a', 'z'); }

inline V LowerCase(V v) { return v | (InRange(v, 'A', 'Z') & Splat(0x20)); }

// Lanes 0..k-1 set, for k in 0..16.
inline V Prefix(int k) {
  alignas(16) static constexpr unsigned char kOnes[32] = {
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return Load(kOnes + 16 - k);
}

// Writes the first k lanes of `v` to `dst`, leaving the other 16 - k bytes there as they
// are (dst..dst+16 must be readable and writable).
inline void StorePrefix(unsigned char* dst, V v, int k) {
  const V keep = Prefix(k);
  Store(dst, (keep & v) | (~keep & Load(dst)));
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

// A list of positions that keeps its first entries inline, so that ordinary statements
// never reach the heap.
class PosList {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  i64 operator[](size_t i) const { return data()[i]; }
  i64 back() const { return data()[size_ - 1]; }
  void push_back(i64 v) {
    if (size_ < kInline) {
      inline_[size_] = v;
    } else {
      if (size_ == kInline) heap_.assign(inline_, inline_ + kInline);
      if (heap_.size() > size_) heap_.resize(size_);
      heap_.push_back(v);
    }
    size_++;
  }
  void shrink(size_t n) {
    if (n < size_) size_ = n;
    if (size_ <= kInline && !heap_.empty()) {
      std::memcpy(inline_, heap_.data(), size_ * sizeof(i64));
      heap_.clear();
    }
  }

 private:
  static constexpr size_t kInline = 24;
  const i64* data() const { return size_ <= kInline && heap_.empty() ? inline_ : heap_.data(); }
  i64 inline_[kInline];
  std::vector<i64> heap_;
  size_t size_ = 0;
};

// What the token rules need to know about the call they serve.
struct Shared {
  std::string* buf = nullptr;  // the caller's text, which the outermost chain may grow
  std::vector<Tag>* tags = nullptr;
  std::string* comments = nullptr;  // set only with kCollectComments
  char d1 = '=', d2 = ' ';
  uint32_t call_flags = 0;
  const Settings* set = nullptr;
  int nesting = 0;  // nested digests currently running (subqueries)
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

}  // namespace qz::digest_ref::internal
