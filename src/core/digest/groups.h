// The repeated-group rule at a close: a group segment that repeats the bytes just before
// it is dropped, again and again (open and close lists as the rule keeps them).
//
// Walk is the rule as it reads: back over every earlier close still in the upper half of
// the digest. In one statement of many groups (a long SELECT list, deep nesting) that is
// work quadratic in the groups, so a statement with more than a few closes hands them to a
// GroupIndex, which finds the same cuts from a few candidates: a close that fails the
// open-list test is skipped with all closes no lower in the open balance, and a close further
// back than 32 bytes is a candidate only when the 32 (1,024, 32,768, 1,048,576) bytes before it equal
// those before the new close, found through hash chains. Each candidate is then tested as the
// walk tests it, so the cuts are the walk's byte for byte.
//
// The index relies on what the scan guarantees between closes: the lists only grow at their
// ends, and nothing below the last close is rewritten but its own last byte (the blank after
// a VALUES list, which the next operator or ")" takes). Any other step that moves the digest
// back under it must say so (Touched); from then on the statement walks.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/digest/scan.h"

namespace qz::digest::internal {

// What the walk does at a close at w: the digest length and list sizes it leaves (before w
// is appended to the close list).
struct Cut {
  i64 w;
  size_t opens, closes;
};

// The rule's own test of close index k against the digest ending at w, with d the open
// count less the close count.
inline bool CutsAt(const char* s, i64 w, const PosList& open, const PosList& close, int64_t k, i64 d) {
  const i64 c = close[static_cast<size_t>(k)];
  const i64 o = open[static_cast<size_t>(k + d)];
  return c > 0 && c < o && c + 1 < w && 2 * c >= w &&
         std::memcmp(s + c, s + c - (w - c), static_cast<size_t>(w - c)) == 0;
}

inline Cut Walk(const char* s, i64 w, const PosList& open, const PosList& close, bool sorted) {
  size_t os = open.size(), cs = close.size();
  const i64 d = static_cast<i64>(os) - static_cast<i64>(cs);
  if (os == 0 || cs == 0) return {w, os, cs};
  for (i64 k = static_cast<i64>(cs) - 1; k >= std::max<i64>(0, -d); k--) {
    if (CutsAt(s, w, open, close, k, d)) {
      w = close[static_cast<size_t>(k)];
      cs = static_cast<size_t>(k);
      os = static_cast<size_t>(k + d);
    } else if (sorted && 2 * close[static_cast<size_t>(k)] < w) {
      break;  // the earlier entries lie lower still
    }
  }
  return {w, os, cs};
}

// The walk applied: w and the lists cut, w appended to the closes. `sorted` tells whether the
// close list is in increasing order, and is cleared when the append breaks it.
inline void WalkBack(const char* s, i64& w, PosList& open, PosList& close, bool& sorted) {
  const Cut cut = Walk(s, w, open, close, sorted);
  w = cut.w;
  close.shrink(cut.closes);
  open.shrink(cut.opens);
  if (!close.empty() && w < close.back()) sorted = false;
  close.push_back(w);
}

class GroupIndex {
 public:
  GroupIndex() = default;
  GroupIndex(const GroupIndex&) = delete;
  GroupIndex& operator=(const GroupIndex&) = delete;
  ~GroupIndex() { Release(); }

  // The rule at a close at w, as WalkBack does it; false (nothing changed) when the index
  // is not in use and the caller walks.
  bool Close(const char* s, i64& w, PosList& open, PosList& close, bool& sorted) {
    if (state_ == State::kOff || (state_ == State::kIdle && close.size() < kStartAt)) return false;
    return Indexed(s, w, open, close, sorted);
  }
  // The digest below the last close was rewritten, or the lists lost their order.
  void Touched() { state_ = State::kOff; }
  // Checked builds: whether the kept hashes still describe the digest up to the last close.
  bool Consistent(const char* s, const PosList& close) const;

 private:
  static constexpr size_t kStartAt = 24;  // closes: below that the walk is as cheap
  static constexpr int kLevels = 4;
  static constexpr i64 kDirect = 32;  // the span of the first level
  static constexpr i64 Span(int level) { return kDirect << (5 * level); }
  static constexpr int32_t kAbsent = -2;

  struct Level {
    std::vector<int32_t> head;  // per bucket: the latest close whose span hashes there
    size_t nodes = 0;
    int bits = 0;
    uint32_t pow = 0;  // the hash base to the span's power
  };
  // What is kept of one close.
  struct Node {
    int32_t f;     // opens at or below it less the closes before it
    int32_t jump;  // the last close before it with a smaller f, or -1
    int32_t prev[kLevels];  // per level: the close before it in its bucket, or kAbsent
  };

  bool Indexed(const char* s, i64& w, PosList& open, PosList& close, bool& sorted);
  bool Start(const char* s, i64 w, const PosList& open, const PosList& close);
  bool InOrder(const char* s, i64 w, const PosList& open, const PosList& close);
  void HashTo(const char* s, i64 w);
  uint32_t Window(i64 end, const Level& l, i64 span) const;
  void Add(const char* s, i64 c, int32_t f);
  void Drop();
  void Unlink();
  void Link(int level, int32_t k, uint32_t hash);
  void Grow(int level);
  int64_t LastPassing(int64_t hi, int32_t d) const;
  void LinkUpTo(const char* s, i64 w, size_t count);
  int64_t Find(const char* s, i64 w, const PosList& open, const PosList& close, int64_t top_index, i64 d);

  // Taken when a statement first has kStartAt closes, so that most statements never touch
  // them. Kept per thread for the statements after (cleared, not freed): tables made and
  // freed for each long statement cost more in page faults than the rule itself.
  struct Tables {
    std::vector<uint32_t> hs;  // hs[i]: hash of the digest's first i bytes, up to hashed
    i64 hashed = 0;
    size_t opens_seen = 0;  // opens whose order was checked
    std::vector<Node> nodes;  // per close
    std::vector<i64> at;      // per close: its position, as the close list has it
    size_t linked = 0;        // closes in the levels' chains: the first ones, made so when needed
    char last_byte = 0;       // the last close's byte before it, as it was written
    std::array<Level, kLevels> levels;

    void Clear();
    size_t Bytes() const;
  };
  // The thread's kept tables (cleared), or new ones; handed back when the statement ends.
  static std::unique_ptr<Tables> Take();
  static std::vector<std::unique_ptr<Tables>>& Kept();
  void Release();

  enum class State : uint8_t { kIdle, kOn, kOff };
  State state_ = State::kIdle;
  std::unique_ptr<Tables> t_;
};

}  // namespace qz::digest::internal
