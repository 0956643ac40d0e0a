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

}  // namespace qz::digest::internal
