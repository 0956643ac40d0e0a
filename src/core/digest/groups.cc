#include "core/digest/groups.h"

#include <algorithm>
#include <cstring>

namespace qz::digest::internal {
namespace {

// Polynomial hashes modulo 2^31 - 1: equal bytes always hash equal, and each hash that
// matches is confirmed on the bytes, so a collision costs one comparison, never a cut.
constexpr uint64_t kMod = (uint64_t{1} << 31) - 1;
constexpr uint64_t kBase = 1'000'003;

inline uint32_t Reduce(uint64_t v) {
  v = (v & kMod) + (v >> 31);
  v = (v & kMod) + (v >> 31);
  return static_cast<uint32_t>(v >= kMod ? v - kMod : v);
}

uint32_t Power(i64 n) {
  uint64_t r = 1, b = kBase;
  for (; n > 0; n >>= 1) {
    if (n & 1) r = Reduce(r * b);
    b = Reduce(b * b);
  }
  return static_cast<uint32_t>(r);
}

inline size_t Bucket(uint32_t h, int bits) { return (h * uint32_t{0x9E3779B1}) >> (32 - bits); }

// Tables kept per thread: as many as statements of one thread use at once (a statement and
// the subqueries inside it), and only while small enough; those of a longer statement go
// when it ends. 2 MiB holds the tables of a statement of about 300 KB.
constexpr size_t kKeptTables = 4;
constexpr size_t kKeptBytes = size_t{2} << 20;

}  // namespace

void GroupIndex::Tables::Clear() {
  hs.clear();
  hashed = 0;
  opens_seen = 0;
  nodes.clear();
  at.clear();
  linked = 0;
  last_byte = 0;
  for (Level& l : levels) {
    l.head.clear();
    l.nodes = 0;
    l.bits = 0;
  }
}

size_t GroupIndex::Tables::Bytes() const {
  size_t n = hs.capacity() * sizeof(uint32_t) + nodes.capacity() * sizeof(Node) + at.capacity() * sizeof(i64);
  for (const Level& l : levels) n += l.head.capacity() * sizeof(int32_t);
  return n;
}

std::vector<std::unique_ptr<GroupIndex::Tables>>& GroupIndex::Kept() {
  thread_local std::vector<std::unique_ptr<Tables>> kept;
  return kept;
}

std::unique_ptr<GroupIndex::Tables> GroupIndex::Take() {
  std::vector<std::unique_ptr<Tables>>& kept = Kept();
  if (kept.empty()) {
    auto t = std::make_unique<Tables>();
    for (int l = 0; l < kLevels; l++) t->levels[l].pow = Power(Span(l));
    return t;
  }
  std::unique_ptr<Tables> t = std::move(kept.back());
  kept.pop_back();
  return t;
}

void GroupIndex::Release() {
  if (t_ == nullptr) return;
  std::unique_ptr<Tables> t = std::move(t_);
  std::vector<std::unique_ptr<Tables>>& kept = Kept();
  if (kept.size() >= kKeptTables || t->Bytes() > kKeptBytes) return;
  t->Clear();
  kept.push_back(std::move(t));
}

// ---------------------------------------------------------------------------------------

bool GroupIndex::Indexed(const char* s, i64& w, PosList& open, PosList& close, bool& sorted) {
  if (state_ == State::kIdle) {
    if (!Start(s, w, open, close)) {
      state_ = State::kOff;
      Release();
      return false;
    }
    state_ = State::kOn;
  } else if (!InOrder(s, w, open, close)) {
    state_ = State::kOff;
    Release();
    return false;
  }
  const i64 d = static_cast<i64>(open.size()) - static_cast<i64>(close.size());
  for (;;) {
    const int64_t k = Find(s, w, open, close, static_cast<int64_t>(close.size()) - 1, d);
    if (k < 0) break;
    while (t_->nodes.size() > static_cast<size_t>(k)) Drop();
    w = close[static_cast<size_t>(k)];
    close.shrink(static_cast<size_t>(k));
    open.shrink(static_cast<size_t>(k + d));
    t_->opens_seen = std::min(t_->opens_seen, open.size());
    t_->hashed = std::min(t_->hashed, w);
    if (!open.empty() && open.back() >= w) {
      // An open is left above the cut: the order the index relies on is gone, and the
      // walk finishes this close as the rule goes on from here.
      state_ = State::kOff;
      WalkBack(s, w, open, close, sorted);
      return true;
    }
  }
  close.push_back(w);
  Add(s, w, static_cast<int32_t>(d));
  t_->opens_seen = open.size();
  return true;
}

// The lists as the index needs them: both increasing, every open below the new close and
// every open made since the last close above it.
bool GroupIndex::InOrder(const char* s, i64 w, const PosList& open, const PosList& close) {
  if (!close.empty() && close.back() >= w) return false;
  if (!open.empty() && open.back() >= w) return false;
  const i64 last = close.empty() ? -1 : close.back();
  for (size_t i = t_->opens_seen; i < open.size(); i++) {
    if (open[i] <= last || (i > 0 && open[i] <= open[i - 1])) return false;
  }
  t_->opens_seen = open.size();
  // A blank that ended the last close was taken by what followed: that close's span is
  // hashed again, from its changed byte on.
  if (last > 0 && s[last - 1] != t_->last_byte) {
    t_->hashed = std::min(t_->hashed, last - 1);
    if (t_->linked == t_->nodes.size()) {
      Unlink();
      t_->linked--;
    }
  }
  return true;
}

bool GroupIndex::Start(const char* s, i64 w, const PosList& open, const PosList& close) {
  if (w >= INT32_MAX) return false;
  for (size_t i = 1; i < close.size(); i++)
    if (close[i] <= close[i - 1]) return false;
  for (size_t i = 1; i < open.size(); i++)
    if (open[i] <= open[i - 1]) return false;
  if (close.back() >= w || (!open.empty() && open.back() >= w)) return false;
  t_ = Take();
  t_->hs.assign(1, 0);
  size_t below = 0;  // opens at or below the close
  for (size_t k = 0; k < close.size(); k++) {
    while (below < open.size() && open[below] <= close[k]) below++;
    Add(s, close[k], static_cast<int32_t>(static_cast<i64>(below) - static_cast<i64>(k)));
  }
  t_->opens_seen = open.size();
  return true;
}

void GroupIndex::HashTo(const char* s, i64 w) {
  if (static_cast<i64>(t_->hs.size()) < w + 1) t_->hs.resize(static_cast<size_t>(w + 1));
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  uint64_t h = t_->hs[static_cast<size_t>(t_->hashed)];
  for (i64 i = t_->hashed; i < w; i++) {
    h = Reduce(h * kBase + u[i] + 1);
    t_->hs[static_cast<size_t>(i + 1)] = static_cast<uint32_t>(h);
  }
  t_->hashed = std::max(t_->hashed, w);
}

[[gnu::always_inline]] inline uint32_t GroupIndex::Window(i64 end, const Level& l, i64 span) const {
  const uint32_t t = Reduce(uint64_t{t_->hs[static_cast<size_t>(end - span)]} * l.pow);
  const uint32_t h = t_->hs[static_cast<size_t>(end)];
  return h >= t ? h - t : static_cast<uint32_t>(h + kMod - t);
}

// The close at c becomes the last, with f (the open balance the open-list test compares).
void GroupIndex::Add(const char* s, i64 c, int32_t f) {
  t_->last_byte = c > 0 ? s[c - 1] : 0;
  std::vector<Node>& nodes = t_->nodes;
  const auto k = static_cast<int32_t>(nodes.size());
  int32_t j = k - 1;
  while (j >= 0 && nodes[static_cast<size_t>(j)].f >= f) j = nodes[static_cast<size_t>(j)].jump;
  t_->at.push_back(c);
  Node& n = nodes.emplace_back();
  n.f = f;
  n.jump = j;
  for (int i = 0; i < kLevels; i++) n.prev[i] = kAbsent;
}

// The closes before `count` join the chains of the levels whose span they have below them,
// in their order. Needs the hashes up to w, above every one of them.
void GroupIndex::LinkUpTo(const char* s, i64 w, size_t count) {
  HashTo(s, w);
  for (size_t& k = t_->linked; k < count; k++) {
    const i64 c = t_->at[k];
    for (int i = 0; i < kLevels && c >= Span(i); i++) {
      Level& l = t_->levels[i];
      if (2 * (l.nodes + 1) > l.head.size()) Grow(i);
      Link(i, static_cast<int32_t>(k), Window(c, l, Span(i)));
      l.nodes++;
    }
  }
}

void GroupIndex::Link(int level, int32_t k, uint32_t hash) {
  Level& l = t_->levels[level];
  int32_t& head = l.head[Bucket(hash, l.bits)];
  t_->nodes[static_cast<size_t>(k)].prev[level] = head;
  head = k;
}

// The closes that Add has placed so far are linked again, in their order, into twice as
// many buckets. Positions come from the close list, which holds them all.
void GroupIndex::Grow(int level) {
  Level& l = t_->levels[level];
  l.bits = std::max(l.bits + 1, 6);
  l.head.assign(size_t{1} << l.bits, -1);
  for (size_t k = 0; k < t_->linked; k++) {
    if (t_->nodes[k].prev[level] != kAbsent)
      Link(level, static_cast<int32_t>(k), Window(t_->at[k], l, Span(level)));
  }
}

// The last close goes. It heads the chain of its bucket on every level it is on, since
// closes join the chains in their order.
void GroupIndex::Drop() {
  if (t_->linked == t_->nodes.size()) {
    Unlink();
    t_->linked--;
  }
  t_->nodes.pop_back();
  t_->at.pop_back();
}

void GroupIndex::Unlink() {
  Node& n = t_->nodes.back();
  const i64 c = t_->at.back();
  for (int i = 0; i < kLevels && n.prev[i] != kAbsent; i++) {
    Level& l = t_->levels[i];
    l.head[Bucket(Window(c, l, Span(i)), l.bits)] = n.prev[i];
    n.prev[i] = kAbsent;
    l.nodes--;
  }
}

// The last close at or before index hi whose f is at most d, or -1. The open-list test at
// close k holds exactly when f of k is at most the current balance d: with both lists in
// order, the open k + d lies above close k when no more than k + d opens lie at or below it.
int64_t GroupIndex::LastPassing(int64_t hi, int32_t d) const {
  int64_t k = hi;
  while (k >= 0 && t_->nodes[static_cast<size_t>(k)].f > d) k = t_->nodes[static_cast<size_t>(k)].jump;
  return k;
}

// The greatest close index, at most top_index, where the rule cuts the digest ending at w;
// -1 when there is none.
int64_t GroupIndex::Find(const char* s, i64 w, const PosList& open, const PosList& close, int64_t top_index,
                         i64 d) {
  const int64_t kmin = std::max<i64>(0, -d);
  if (top_index < kmin || d > INT32_MAX || d < INT32_MIN) return -1;
  const auto bal = static_cast<int32_t>(d);
  const int64_t top = LastPassing(top_index, bal);
  const i64 half = (w + 1) / 2;  // a cut needs 2c >= w
  if (top < kmin || close[static_cast<size_t>(top)] < half) return -1;
  // Segments shorter than the first span: the few closes that near are tried one by one.
  int64_t k = top;
  for (; k >= kmin && close[static_cast<size_t>(k)] > w - kDirect; k--) {
    if (close[static_cast<size_t>(k)] < half) return -1;
    if (t_->nodes[static_cast<size_t>(k)].f <= bal && CutsAt(s, w, open, close, k, d)) return k;
  }
  if (k < kmin) return -1;
  LinkUpTo(s, w, static_cast<size_t>(top_index + 1));
  // Longer ones: a segment of a level's span or more that repeats the bytes before it ends
  // with the span's bytes both times, so only the closes whose span hashes as the new
  // close's are tried.
  for (int i = 0; i < kLevels; i++) {
    const i64 span = Span(i);
    if (2 * span > w) break;
    const Level& l = t_->levels[i];
    if (l.nodes == 0) continue;
    const i64 hi = w - span;
    const i64 lo = i + 1 < kLevels ? std::max(half, w - Span(i + 1) + 1) : half;
    const uint32_t t = Window(w, l, span);
    for (int32_t j = l.head[Bucket(t, l.bits)]; j >= 0;) {
      const Node& n = t_->nodes[static_cast<size_t>(j)];
      const i64 c = close[static_cast<size_t>(j)];
      if (c < lo || j < kmin) break;  // the chain goes down through the closes
      if (c <= hi && j <= top && n.f <= bal && Window(c, l, span) == t && CutsAt(s, w, open, close, j, d)) return j;
      j = n.prev[i];
    }
  }
  return -1;
}

bool GroupIndex::Consistent(const char* s, const PosList& close) const {
  if (state_ != State::kOn || close.empty()) return true;
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  uint64_t h = 0;
  const i64 end = std::min(close.back(), t_->hashed);
  for (i64 i = 0; i < end; i++) h = Reduce(h * kBase + u[i] + 1);
  return h == t_->hs[static_cast<size_t>(end)];
}

}  // namespace qz::digest::internal
