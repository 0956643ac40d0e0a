// The normaliser: one forward scan per statement, writing the digest over the text in the
// same buffer (the write position never passes the read position, apart from a few
// guarded writes right at the end of a scan), with the list, subquery and stripping rules
// entered at fixed points of the scan.
//
// Statements that follow a ";" are digested one after the other by a loop; only the few
// whose end-of-text steps depend on what follows them are kept until the chain is done.
// Subqueries are digested by a nested run, at most kMaxNesting deep.
#include <algorithm>
#include <cstring>
#include <new>

#include "core/digest/digest.h"
#include "core/digest/groups.h"
#include "core/digest/scan.h"
#include "core/digest/settings.h"
#include "kit/panic.h"
#include "kit/processor.h"
#include "platform/unicode/lower.h"

namespace qz::digest {
namespace internal {

// The verb of a digest, as a view into it.
std::string_view VerbOf(std::string_view d);

// VerbOf for the usual digest, which starts with its verb and goes on past it for at least
// sixteen bytes: one load, no call. Anything else is left to VerbOf.
[[gnu::always_inline]] inline std::string_view QuickVerbOf(std::string_view d) {
  const char* p = d.data();
  if (d.size() >= 17 && IsLower(static_cast<unsigned char>(p[0]))) {
    const simd::V v = simd::Load(p + 1);
    const int k = simd::Leading(simd::Mask(simd::InRange(v, 'a', 'z') | simd::Equal(v, '_')));
    if (k < 16) {
      const size_t j = 1 + static_cast<size_t>(k);
      if (static_cast<unsigned char>(p[j]) > '~') return {};
      return std::string_view(p, j);
    }
  }
  return VerbOf(d);
}

namespace {

// Writes past the window would be a bug of the normaliser; fuzz and sanitizer builds
// check every write.
#if defined(QZ_DIGEST_CHECKED) || !defined(NDEBUG)
#define QZ_DIGEST_CHECK(cond)                                       \
  do {                                                              \
    if (!(cond)) kit::panic("digest: write outside the window: " #cond); \
  } while (0)
#else
#define QZ_DIGEST_CHECK(cond) \
  do {                        \
  } while (0)
#endif

// A rest of text after ";" up to this long is moved into place rather than padded.
constexpr int64_t kMoveRestBelow = 4096;

constexpr uint32_t kStripFlags = kStripSelectColumns | kStripSelectColumnsOnTruncate | kStripUpdateColumns |
                                 kStripUpdateColumnsOnTruncate | kStripInsertColumns | kStripSelectTablesAlways |
                                 kStripSelectTablesOnTruncate | kStripConditionsAlways | kStripConditionsOnTruncate |
                                 kStripCaseAlways;

constexpr uint32_t kLexicalFlags =
    kMysql | kPgsql | kMssql | kAnsiQuotes | kSpareHex | kNoLengthLimit | kTruncateMultiStmt;

bool EqualsAt(const char* s, i64 at, std::string_view word) {
  return at >= 0 && std::memcmp(s + at, word.data(), word.size()) == 0;
}

bool EqualsFold(const char* s, size_t len, std::string_view word) {
  if (len != word.size()) return false;
  for (size_t i = 0; i < len; i++)
    if (Lower(static_cast<unsigned char>(s[i])) != word[i]) return false;
  return true;
}

// Whether N'..' is one string literal: in T-SQL, where .NET clients send every nvarchar
// value so, and in MySQL.
constexpr bool NationalStrings(uint32_t flags) { return (flags & (kMssql | kMysql)) != 0; }

enum class Outcome { kEnd, kChainAfter, kChainProbe, kInsertStop };

// One inner digest: one statement of a chain, at top level or nested.
struct Stmt {
  char* s = nullptr;
  i64 n = 0;    // window
  i64 lim = 0;  // no token starts at or after this
  i64 r = 0, w = 0;
  uint32_t flags = 0;  // effective flags
  bool nested = false;
  bool inner = false;  // nested, or following a nested statement after ";"
  bool truncated = false;
  bool empty = false;  // empty window or limit: nothing to do
  bool in_version = false;
  bool ended_paren = false;
  bool stop = false;
  bool insert_stopped = false;
  i64 depth = 0;

  // Stripping switches.
  bool sw_select = false, sw_update = false, sw_insert = false, sw_tables = false,
       sw_cond = false, sw_case = false;
  bool pat_select = false, pat_update = false, pat_insert = false;
  bool rules = false;  // any of the switches above: the word rules have work to do

  bool AnyRule() const {
    return sw_tables || sw_cond || sw_select || pat_select || sw_update || pat_update || sw_insert || pat_insert ||
           sw_case;
  }

  i64 S = -1, F = -1, sel_depth = 0;
  bool explain = false;
  i64 U = -1, V = -1, set_depth = -1;
  bool set_depth_set = false;
  i64 I = -1;
  int cur = 0;  // 0 none, 1 select start, 2 update start
  bool sel_seen = false, expect_table = false;
  i64 W = -1, X = -1;
  std::vector<std::string> tables;
  i64 cond_start = -1, cond_end = -1;
  int case_count = 0;
  i64 case_start = -1, case_depth = 0;

  i64 cur_start() const { return cur == 1 ? S : cur == 2 ? U : -1; }
};

struct ChainResult {
  i64 len = 0;       // digest length from the chain's start
  i64 consumed = 0;  // read position of the first statement at its end
  bool ended_paren = false;
  bool stop = false;
  bool truncated = false;
};

class Normaliser {
 public:
  explicit Normaliser(Shared& sh)
      : sh_(sh),
        set_(*sh.set),
        plain_words_(!sh.set->preserve_all && sh.set->preserve_re == nullptr),
        patterns_(sh.set->select_re != nullptr || sh.set->update_re != nullptr || sh.set->insert_re != nullptr) {}

  // Digests the statements of the text at `s` (length `len`), the first nested or not.
  // Sets *verb (when given) to the verb of the first statement.
  ChainResult Chain(char* s, i64 len, bool nested, uint32_t inherited, std::string* verb);

 private:
  // ---- set-up and finish ----
  void Setup(Stmt& st, char* s, i64 len, bool nested, uint32_t inherited);
  // Whether the window of `st` holds a flag trigger; the first call normalises the
  // top-level window. See Shared::Triggers.
  bool TriggerIn(Stmt& st, bool nested);
  void FindTriggers(const char* t, i64 len, bool later, bool any);
  // The bytes [from, to) of the buffer moved down by `by`: T's end follows them.
  void TextMoved(const char* from, const char* to, i64 by) {
    pre_.base = nullptr;
    if (!sh_.trig.ready) return;
    const i64 a = from - sh_.buf->data(), b = to - sh_.buf->data();
    if (sh_.trig.end <= b) sh_.trig.end = std::max(sh_.trig.end, a) - by;
  }
  void Finish(Stmt& st, std::string* verb);
  void Tables(Stmt& st);
  void StatementEnd(Stmt& st, i64 p);
  // Without a stripping flag or pattern no marker is ever set: no statement end to write.
  bool Strips(const Stmt& st) const { return (st.flags & kStripFlags) != 0 || patterns_; }
  void Replace(Stmt& st, i64 a, i64 b, std::string_view text);
  bool Matches(const Stmt& st, const std::unique_ptr<re2::RE2>& re, i64 upto) const;

  // ---- the scan ----
  Outcome Scan(Stmt& st);
  void Put(Stmt& st, char c) {
    QZ_DIGEST_CHECK(st.w < st.n);
    st.s[st.w++] = c;
  }
  i64 StringLiteral(const Stmt& st, i64 p, char q, char alt, bool doubled) const;
  i64 NumberLiteral(const Stmt& st, i64 i) const;
  void QuotedName(Stmt& st, bool may_record);
  void WordRule(Stmt& st);
  void WordChecks(Stmt& st);
  void WordTrim(Stmt& st);
  bool WordStep(Stmt& st);
  bool FastWord(Stmt& st);
  void PlainTokens(Stmt& st, bool mysql, bool pgsql, bool mssql, char alt, bool drop_dollar);
  // The end of the bytes that may be loaded: the caller's buffer, which every window lies
  // in, up to its capacity and the terminating byte after it.
  const unsigned char* BufferBegin() const { return reinterpret_cast<const unsigned char*>(sh_.buf->data()); }
  const unsigned char* BufferEnd() const {
    return reinterpret_cast<const unsigned char*>(sh_.buf->data()) + sh_.buf->capacity() + 1;
  }
  bool AfterWord(Stmt& st, i64 ws, i64 rs);
  void CopyRun(Stmt& st, i64& i, i64 end, bool spare);
  bool WordRules(Stmt& st, i64 ws);
  bool Subquery(Stmt& st, i64 ws, i64 rs);
  bool InList(Stmt& st, bool& closed);
  void ValuesList(Stmt& st, bool& closed);
  void ArraySubscript(Stmt& st);
  void RepeatedGroup(Stmt& st, i64& w);
  ChainResult Nested(Stmt& st, i64 from);

  Shared& sh_;
  const Settings& set_;
  const bool plain_words_;  // no preserve-literal setting: words are only lower-cased
  const bool patterns_;     // a column-strip pattern is set for some verb
  // The preserve pattern at a word: the length of its match at r (up to n), 0 for none.
  i64 PreserveAt(const char* s, i64 r, i64 n);
  // The bytes [at, at + len) ahead of the read position were rewritten.
  void Rewritten(const char* at, i64 len) {
    const i64 a = at - sh_.buf->data();
    if (pre_.from < a + len) pre_.from = a + len;
  }

  // What one unanchored search of the preserve pattern found: the leftmost match at or
  // after `from` in the window that ends at `end`. Every position from `from` up to that
  // match has no match of its own, and the match itself is the one an anchored search
  // there finds. Offsets count from `base`.
  struct PreserveCache {
    const char* base = nullptr;
    i64 end = -1;
    i64 from = INT64_MAX;
    i64 ms = -1, me = -1;  // ms -1: no match up to the end
    uint64_t anchored_cycles = 0;  // spent on anchored searches since the last unanchored one
  } pre_;

  PosList* open_ = nullptr;
  PosList* close_ = nullptr;
  GroupIndex* groups_ = nullptr;
  bool close_sorted_ = true;
};

// ---------------------------------------------------------------------------------------
// Set-up

[[gnu::always_inline]] inline void Normaliser::Setup(Stmt& st, char* s, i64 len, bool nested, uint32_t inherited) {
  st.s = s;
  st.nested = nested;
  st.inner = sh_.nesting > 0;
  const i64 max = set_.max_digest_length;
  if ((sh_.call_flags & kNoLengthLimit) == 0 && len > max) {
    i64 win = max > INT64_MAX - 63 ? len : std::min(len, max + 63);
    st.n = std::max<i64>(win, 0);
    st.lim = std::clamp<i64>(max, 0, st.n);
    st.truncated = true;
  } else {
    st.n = len;
    st.lim = len;
  }
  if (st.n <= 0 || st.lim <= 0) {
    st.empty = true;
    st.truncated = false;
    return;
  }
  uint32_t eff = inherited;
  if (!set_.triggers.empty() && TriggerIn(st, nested)) eff |= set_.trigger_flags;
  st.flags = (eff & ~kLexicalFlags) | (sh_.call_flags & kLexicalFlags);

  const uint32_t f = st.flags;
  // Most calls strip nothing: every switch stays off.
  if ((f & kStripFlags) == 0 && !patterns_) {
    while (st.r < st.lim && IsBlank(static_cast<unsigned char>(s[st.r]))) st.r++;
    return;
  }
  const bool mark = st.truncated;
  st.sw_select = (f & kStripSelectColumns) || (mark && (f & kStripSelectColumnsOnTruncate));
  st.sw_update = (f & kStripUpdateColumns) || (mark && (f & kStripUpdateColumnsOnTruncate));
  st.sw_insert = (f & kStripInsertColumns) != 0;
  st.sw_tables = (f & kStripSelectTablesAlways) || (mark && (f & kStripSelectTablesOnTruncate));
  st.sw_cond = (f & kStripConditionsAlways) || (mark && (f & kStripConditionsOnTruncate));
  st.pat_select = !st.sw_select && set_.select_re != nullptr;
  st.pat_update = !st.sw_update && set_.update_re != nullptr;
  st.pat_insert = !st.sw_insert && set_.insert_re != nullptr;
  st.sw_case = (f & kStripCaseAlways) && !st.sw_select && !st.sw_update && !st.sw_insert &&
               !st.sw_tables && !st.sw_cond && !st.pat_select && !st.pat_update && !st.pat_insert;
  st.rules = st.AnyRule();

  while (st.r < st.lim && IsBlank(static_cast<unsigned char>(s[st.r]))) st.r++;
}

void Normaliser::FindTriggers(const char* t, i64 len, bool later, bool any) {
  Shared::Triggers& tr = sh_.trig;
  tr.ready = true;
  tr.len = len;
  tr.end = (t - sh_.buf->data()) + len;
  tr.ends_blank = len > 0 && t[len - 1] == ' ';
  if (!later) return;
  const std::string_view text(t, static_cast<size_t>(len));
  std::string rev;
  for (const auto& trigger : set_.triggers) {
    // The last occurrence of each trigger is the first one in the reversed text: one
    // linear search per trigger, however often it occurs.
    if (any && trigger.size() <= text.size()) {
      if (rev.empty()) rev.assign(text.rbegin(), text.rend());
      const std::string rt(trigger.rbegin(), trigger.rend());
      if (const void* f = memmem(rev.data(), rev.size(), rt.data(), rt.size())) {
        const i64 at = len - (static_cast<const char*>(f) - rev.data()) - static_cast<i64>(rt.size());
        tr.last_start = std::max(tr.last_start, at);
      }
    }
    const std::string_view head(trigger.data(), trigger.size() - 1);
    if (trigger.back() == ' ' && text.ends_with(head))
      tr.min_tail = std::min<i64>(tr.min_tail, static_cast<i64>(head.size()));
  }
}

bool Normaliser::TriggerIn(Stmt& st, bool nested) {
  Shared::Triggers& tr = sh_.trig;
  if (!tr.ready) {
    // The top-level text: normalised in place, once for the whole call.
    st.n = static_cast<i64>(NormalizeTriggerText(st.s, static_cast<size_t>(st.n)));
    st.lim = std::min(st.lim, st.n);
    bool any = false;
    for (const auto& t : set_.triggers) {
      if (memmem(st.s, static_cast<size_t>(st.n), t.data(), t.size()) != nullptr) {
        any = true;
        break;
      }
    }
    // Later windows begin only after a ";" or inside parentheses.
    const bool later = std::memchr(st.s, ';', static_cast<size_t>(st.n)) != nullptr ||
                       std::memchr(st.s, '(', static_cast<size_t>(st.n)) != nullptr;
    FindTriggers(st.s, st.n, later, any);
    return any;
  }
  // A later window: the suffix of T from `from` on, then blanks. A top-level statement
  // normalises its window, which leaves the suffix as it is and the blanks as one; a
  // trigger found there lies in the suffix, or ends with a blank and reaches the first
  // blank after it.
  const i64 at = st.s - sh_.buf->data();
  const i64 part = std::clamp<i64>(tr.end - at, 0, st.n);
  if (!nested && st.n > part) {
    st.n = part + ((part == 0 || !tr.ends_blank) ? 1 : 0);
    st.lim = std::min(st.lim, st.n);
  }
  const i64 from = tr.len - part;
  return tr.last_start >= from || (st.n > part && tr.min_tail <= part);
}

bool Normaliser::Matches(const Stmt& st, const std::unique_ptr<re2::RE2>& re, i64 upto) const {
  if (!re) return false;
  upto = std::clamp<i64>(upto, 0, st.n);
  return RE2::PartialMatch(re2::StringPiece(st.s, static_cast<size_t>(upto)), *re);
}

// Replaces the digest bytes a..b by `text`, moving the rest of the digest left.
void Normaliser::Replace(Stmt& st, i64 a, i64 b, std::string_view text) {
  i64 tail = std::max<i64>(0, st.w - b);
  i64 len = static_cast<i64>(text.size());
  QZ_DIGEST_CHECK(a + len + tail <= st.n && a + len <= b);
  std::memmove(st.s + a + len, st.s + b, static_cast<size_t>(tail));
  std::memcpy(st.s + a, text.data(), text.size());
  st.w = a + len + tail;
}

void Normaliser::Tables(Stmt& st) {
  if (st.W < 0) return;
  std::sort(st.tables.begin(), st.tables.end());
  std::string text = " <tables: ";
  bool dots = false;
  for (const auto& t : st.tables) {
    if (t == "...") {
      dots = true;
      continue;
    }
    text += t;
    text += ", ";
  }
  if (dots) {
    text += "...> ";
  } else {
    text.resize(text.size() - 2);
    text += "> ";
  }
  const i64 len = static_cast<i64>(text.size());
  if (st.X >= 0) {
    // At ";" the statement's end was settled before its tables: a stripped column list
    // has moved the digest under W and X, and the section may now end past the digest.
    // Replacing it then would write past the text read so far: the list is left as is.
    if (len < st.X - st.W && st.X <= st.w) Replace(st, st.W, st.X, text);
  } else if (len < st.r - st.W && st.W <= st.w) {
    // The same at the end of a chain: when the statement end has shortened the digest
    // below W, the bytes between its end and W are no digest (left-over text of the
    // statements after it), so the list is not written there.
    QZ_DIGEST_CHECK(st.W + len <= st.n);
    std::memcpy(st.s + st.W, text.data(), text.size());
    st.w = st.W + len;
  }
}

void Normaliser::StatementEnd(Stmt& st, i64 p) {
  if (st.S > 0 && st.S < st.F && (!st.pat_select || Matches(st, set_.select_re, st.w))) {
    i64 removed = (st.F - st.S) - 11;
    Replace(st, st.S, st.F, " <columns> ");
    if (st.cond_start > removed) {
      st.cond_start -= removed;
      if (st.cond_end >= 0) st.cond_end -= removed;
    } else {
      st.cond_start = 0;
    }
  } else if (st.U > 0 && st.U < st.V && (!st.pat_update || Matches(st, set_.update_re, st.w))) {
    i64 removed = (st.V - st.U) - 11;
    Replace(st, st.U, st.V, " <columns> ");
    if (st.cond_start > removed) {
      st.cond_start -= removed;
      if (st.cond_end >= 0) st.cond_end -= removed;
    } else {
      st.cond_start = 0;
    }
  } else if (st.cur_start() > 0 && !(st.nested && st.ended_paren)) {
    bool strip = (st.I >= 1 && (st.sw_insert || (st.pat_insert && Matches(st, set_.insert_re, st.w)))) ||
                 (st.S >= 1 && (st.sw_select || (st.pat_select && Matches(st, set_.select_re, st.w)))) ||
                 (st.U >= 1 && (st.sw_update || (st.pat_update && Matches(st, set_.update_re, st.w))));
    if (strip) {
      i64 o = st.cur_start();
      if (p - o < 10) {
        st.w = o;
      } else {
        std::memcpy(st.s + o, " <columns>", 10);
        st.w = o + 10;
      }
      st.cond_start = 0;
    }
  }
  if (st.case_start > 0 && p - 1 >= st.case_start) {
    st.s[st.case_start] = '~';
    st.w = st.case_start + 1;
  }
  if (st.cond_start >= 1) {
    if (st.cond_end > st.cond_start) {
      if (st.cond_end - st.cond_start > 14) Replace(st, st.cond_start, st.cond_end, " <conditions> ");
    } else if (p - st.cond_start > 12) {
      std::memcpy(st.s + st.cond_start, " <conditions>", 13);
      st.w = st.cond_start + 13;
    }
  }
  st.S = st.F = st.U = st.V = st.I = -1;
  st.cur = 0;
  st.cond_start = st.cond_end = -1;
  st.case_start = -1;
  st.case_depth = 0;
  st.case_count = 0;
}

void Normaliser::Finish(Stmt& st, std::string* verb) {
  if (st.empty) {
    st.w = 0;
    return;
  }
  if (st.insert_stopped) {
    st.truncated = false;
    if (verb && !st.nested) verb->assign(QuickVerbOf(std::string_view(st.s, static_cast<size_t>(st.w))));
    return;
  }
  if (st.W >= 0) Tables(st);
  // A statement inside a subquery that stopped before its limit (at its closing parenthesis, or at a
  // comment that runs to the end) ends its statement where it stopped: markers written
  // up to the limit would outgrow the text it consumed, and its caller goes on reading
  // right after that text.
  if (Strips(st)) StatementEnd(st, st.inner ? std::min(st.lim, st.r) : st.lim);
  while (st.w > 0 && (st.s[st.w - 1] == ' ' || st.s[st.w - 1] == ';')) st.w--;
  if (st.nested) return;
  if (verb) verb->assign(QuickVerbOf(std::string_view(st.s, static_cast<size_t>(st.w))));
  i64 cut = st.w;
  std::string_view d(st.s, static_cast<size_t>(st.w));
  for (const auto& word : set_.stopwords) {
    size_t pos = d.find(word);
    if (pos != std::string_view::npos && static_cast<i64>(pos) < cut) cut = static_cast<i64>(pos + word.size());
  }
  st.w = cut;
}

// ---------------------------------------------------------------------------------------
// Chains of statements

ChainResult Normaliser::Chain(char* s, i64 len, bool nested, uint32_t inherited, std::string* verb) {
  struct Pending {
    Stmt st;
    Outcome link = Outcome::kEnd;
    bool carry = false;  // truncation of dropped statements between this and the next
  };
  // The first statement is always kept: it lives inline, so that a batch whose later
  // statements need no keeping allocates nothing.
  class Stack {
   public:
    Stack() {}  // the inline slot stays raw: zeroing it would cost every call
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    ~Stack() {
      if (size_ > 0) first()->~Pending();
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Pending& operator[](size_t i) { return i == 0 ? *first() : more_[i - 1]; }
    Pending& back() { return (*this)[size_ - 1]; }
    void push_back(Pending&& p) {
      if (size_ == 0) new (first_) Pending(std::move(p));
      else more_.push_back(std::move(p));
      size_++;
    }
    void pop_back() {
      if (size_ > 1) more_.pop_back();
      else first()->~Pending();
      size_--;
    }

   private:
    Pending* first() { return std::launder(reinterpret_cast<Pending*>(first_)); }
    // Built only when a ";" ends the first statement: a lone statement never pays for it.
    alignas(Pending) unsigned char first_[sizeof(Pending)];
    std::vector<Pending> more_;
    size_t size_ = 0;
  };
  Stack pending;
  Stmt cur;
  Setup(cur, s, len, nested, inherited);
  bool first = true;
  Outcome out = Outcome::kEnd;
  // A statement after ";" is digested as if the unread rest had been moved down to the
  // end of the digest so far, with the freed bytes at the window's end turned into
  // blanks. Moving the rest for every statement would cost the square of the text, so
  // the outermost chain leaves the rest in place, pads the window's end with blanks
  // instead, and moves each statement's finished digest down to `compact` once. Nested
  // chains (rare) move the rest, since pointers into the buffer live in their callers.
  const bool in_place = !nested && sh_.nesting == 0 && sh_.buf != nullptr && !(sh_.call_flags & kTruncateMultiStmt);
  char* compact = nullptr;
  for (;;) {
    if (cur.empty) break;
    out = Scan(cur);
    if (out != Outcome::kChainAfter && out != Outcome::kChainProbe) break;
    char* cs;
    i64 clen;
    if (out == Outcome::kChainAfter && in_place) {
      const i64 gap = cur.r - cur.w;
      char* rest = cur.s + cur.r;
      char* wend = cur.s + cur.n;
      clen = cur.n - cur.w;
      if (compact == nullptr) compact = cur.s;
      if (compact != cur.s) {
        std::memmove(compact, cur.s, static_cast<size_t>(cur.w));
        cur.s = compact;
      }
      compact += cur.w;
      std::string& buf = *sh_.buf;
      const i64 room = (buf.data() + buf.size()) - wend;
      if (gap == 0) {
        cs = rest;
      } else if (room >= gap) {
        std::memset(wend, ' ', static_cast<size_t>(gap));
        cs = rest;
      } else if (wend - rest <= kMoveRestBelow) {
        // A short rest is cheaper moved than padded: no allocation.
        TextMoved(rest, wend, rest - compact);
        std::memmove(compact, rest, static_cast<size_t>(wend - rest));
        std::memset(compact + (wend - rest), ' ', static_cast<size_t>(gap));
        cs = compact;
      } else {
        const i64 need = (wend - buf.data()) + gap;
        char* old = buf.data();
        buf.resize(std::max<size_t>(static_cast<size_t>(need), buf.size() * 2));
        const std::ptrdiff_t delta = buf.data() - old;
        cur.s += delta;
        s += delta;
        rest += delta;
        wend += delta;
        compact += delta;
        for (size_t i = 0; i < pending.size(); i++) pending[i].st.s += delta;
        std::memset(wend, ' ', static_cast<size_t>(gap));
        cs = rest;
      }
    } else if (out == Outcome::kChainAfter) {
      const i64 gap = cur.r - cur.w;
      if (gap > 0) {
        TextMoved(cur.s + cur.r, cur.s + cur.n, gap);
        std::memmove(cur.s + cur.w, cur.s + cur.r, static_cast<size_t>(cur.n - cur.r));
        std::memset(cur.s + cur.n - gap, ' ', static_cast<size_t>(gap));
      }
      cs = cur.s + cur.w;
      clen = cur.n - cur.w;
    } else {
      cs = cur.s + cur.r + 1;
      clen = cur.n - cur.r - 1;
    }
    // A statement after ";" whose end-of-text steps cannot change what follows it
    // (no tables list, no stop words, not the first) only passes its truncation on.
    bool keep = first || out == Outcome::kChainProbe || cur.W >= 0 || !set_.stopwords.empty();
    if (keep) {
      pending.push_back(Pending{std::move(cur), out});
    } else if (pending.back().link == Outcome::kChainAfter) {
      pending.back().carry |= cur.truncated;
    }
    first = false;
    cur = Stmt();
    Setup(cur, cs, clen, false, sh_.call_flags);
  }
  Finish(cur, pending.empty() ? verb : nullptr);
  if (compact != nullptr && compact != cur.s) {
    std::memmove(compact, cur.s, static_cast<size_t>(cur.w));
    cur.s = compact;
  }

  // The result of the innermost statement, then outwards.
  char* end = cur.s + cur.w;
  char* rend = cur.s + cur.r;
  bool truncated = cur.truncated;
  bool stop = cur.stop;
  bool ended_paren = cur.ended_paren;
  while (!pending.empty()) {
    Pending& p = pending.back();
    Stmt& st = p.st;
    if (p.link == Outcome::kChainAfter) {
      st.w = end - st.s;
      st.r = rend - st.s;
      st.truncated |= truncated || p.carry;
    } else {
      // Only whether the rest gave any digest matters: write what fits of ";...".
      if (end > st.s + st.r + 1) {
        static constexpr char kMark[] = ";...";
        for (int i = 0; i < 4 && st.w < st.lim; i++) Put(st, kMark[i]);
        st.truncated = true;
      }
      st.r = st.n;  // the rest was digested (and dropped) with the probe
    }
    st.stop |= stop;
    Finish(st, pending.size() == 1 ? verb : nullptr);
    end = st.s + st.w;
    rend = st.s + st.r;
    truncated = st.truncated;
    stop = st.stop;
    ended_paren = st.ended_paren;
    pending.pop_back();
  }
  ChainResult res;
  res.len = end - s;
  res.consumed = rend - s;
  res.ended_paren = ended_paren;
  res.stop = stop;
  res.truncated = truncated;
  return res;
}

ChainResult Normaliser::Nested(Stmt& st, i64 from) {
  sh_.nesting++;
  PosList* o = open_;
  PosList* c = close_;
  GroupIndex* g = groups_;
  bool sorted = close_sorted_;
  ChainResult res = Chain(st.s + from, st.n - from, true, st.flags, nullptr);
  open_ = o;
  close_ = c;
  groups_ = g;
  close_sorted_ = sorted;
  sh_.nesting--;
  return res;
}

// ---------------------------------------------------------------------------------------
// Token rules

namespace {
// The literal rule from its first candidate close on: every close that a doubled quote,
// a backslash (where backslashes escape) or a quote after blanks continues.
[[gnu::noinline]] i64 LiteralFrom(const char* s, i64 n, i64 p, i64 i, char q, char alt, bool doubled,
                                  bool backslashes) {
  for (;;) {
    if (i >= n - 1) return n - p;
    auto* f = FindByte(s, i, n, q);
    if (f == nullptr) return n - p;
    i64 j = f - s;
    if (doubled && q == '\'' && j + 1 < n && s[j + 1] == q) {
      i = j + 2;
      continue;
    }
    if (backslashes) {
      i64 bs = 0;
      for (i64 k = j - 1; k > p && s[k] == '\\'; k--) bs++;
      if (bs % 2 == 1) {
        i = j + 1;
        continue;
      }
    }
    i64 k = j + 1;
    while (k < n && IsBlank(static_cast<unsigned char>(s[k]))) k++;
    if (k < n && s[k] == q) {
      i = k + 1;
      continue;
    }
    if (alt != 0 && k < n && s[k] == alt) {
      std::swap(q, alt);
      i = k + 1;
      continue;
    }
    return j + 1 - p;
  }
}
}  // namespace

// Whether the quote at j (with no backslash before it) closes its literal: no quote of
// either kind follows it, after blanks. Reads nothing at or past n.
[[gnu::always_inline]] inline bool ClosesAt(const char* s, i64 n, i64 j, char q, char alt) {
  i64 k = j + 1;
  while (k < n && IsBlank(static_cast<unsigned char>(s[k]))) k++;
  return k >= n || (s[k] != q && (alt == 0 || s[k] != alt));
}

// The sixteen bytes from r on, zeros past n. REQUIRES: 16 <= n, r < n. Near the window's
// end, its last sixteen bytes are loaded and moved down: nothing outside the window is read.
[[gnu::always_inline]] inline simd::V LoadUpTo(const void* base, i64 r, i64 n) {
  const auto* s = static_cast<const unsigned char*>(base);
  if (r + 16 <= n) return simd::Load(s + r);
  return simd::ShiftDown(simd::Load(s + n - 16), static_cast<int>(r - (n - 16)));
}

// Most literals close within sixteen bytes, with neither a backslash before the quote nor
// a blank or quote after it: settled with one load and no call.
// T-SQL has no backslash escape (only a doubled quote): under SQL Server rules a backslash
// is a byte like any other, in literals and in quoted names alike.
[[gnu::always_inline]] inline i64 Normaliser::StringLiteral(const Stmt& st, i64 p, char q, char alt,
                                                            bool doubled) const {
  const char* s = st.s;
  const i64 n = st.n;
  const bool backslashes = !(st.flags & kMssql);
  if (n >= 16 && p + 2 < n) {
    // Lanes past n are zeros, never a quote.
    const unsigned m = simd::Mask(simd::Equal(LoadUpTo(s, p + 1, n), q));
    if (m != 0) {
      const i64 j = p + 1 + __builtin_ctz(m);
      if ((!backslashes || j == p + 1 || s[j - 1] != '\\') && ClosesAt(s, n, j, q, alt)) return j + 1 - p;
    }
  }
  return LiteralFrom(s, n, p, p + 1, q, alt, doubled, backslashes);
}

i64 Normaliser::NumberLiteral(const Stmt& st, i64 i) const {
  const auto* s = reinterpret_cast<const unsigned char*>(st.s);
  const i64 n = st.n;
  // A plain run of decimal digits is by far the most common number: settle it here when
  // the byte after it cannot continue a number or a word.
  if (i < n && IsDigit(s[i]) && !(s[i] == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'b'))) {
    const i64 k = DigitsEnd(s, i + 1, n);
    if (k >= n || (s[k] != '.' && !IsWord(s[k]))) return k - i;
  }
  i64 j = i;
  bool sign = false;
  if (j < n && IsSign(s[j])) {
    j++;
    sign = true;
  }
  if (j + 1 < n && s[j] == '0' && (s[j + 1] == 'x' || s[j + 1] == 'b')) {
    i64 k = j + 2;
    while (k < n && IsHex(s[k])) k++;
    if (k < n && IsWord(s[k])) return 0;
    return k - i;
  }
  i64 k = j;
  while (k < n && IsDigit(s[k])) k++;
  bool any = k > j;
  if (k < n && s[k] == '.') {
    if (!sign && !any && st.w > 0 && (s[st.w - 1] == '?' || IsWord(s[st.w - 1]))) return 0;
    k++;
    i64 m = k;
    while (k < n && IsDigit(s[k])) k++;
    any = any || k > m;
  }
  if (!any) return 0;
  if (k < n && (s[k] == 'e' || s[k] == 'E')) {
    // An exponent without digits ("1e", "1e+") still belongs to the number.
    k++;
    if (k < n && IsSign(s[k])) k++;
    while (k < n && IsDigit(s[k])) k++;
    if (k < n && IsWord(s[k])) return 0;
    return k - i;
  }
  if (k < n && IsWord(s[k])) return 0;
  return k - i;
}

// Folds a digit or hexadecimal run starting at `i` (the caller checked it starts one)
// into "?", taking back hexadecimal bytes already written.
void Normaliser::CopyRun(Stmt& st, i64& i, i64 end, bool spare) {
  const auto* s = reinterpret_cast<const unsigned char*>(st.s);
  i64 k = i;
  if (spare) {
    while (k < end && IsDigit(s[k])) k++;
  } else {
    while (k < end && IsHex(s[k])) k++;
    i64 cnt = 0;
    while (cnt < st.w && (IsHex(s[st.w - 1 - cnt]) || s[st.w - 1 - cnt] == '?')) cnt++;
    if (cnt >= 2 || k - i > 1) {
      st.w -= cnt;
    } else if (cnt == 1 && s[st.w - 1] == '?') {
      st.w--;
    }
  }
  Put(st, '?');
  i = k;
}

namespace {
// Where the line comment at r ends ("--" as the scan reads it: always under SQL Server
// rules, elsewhere only before a blank or at the limit): at its line feed, or at the limit
// when it has none. -1 when no line comment starts at r.
[[gnu::noinline]] i64 LineCommentEnd(const unsigned char* s, i64 r, i64 lim, i64 n, bool mssql) {
  if (!(s[r] == '-' && r + 1 < lim && s[r + 1] == '-' &&
        (mssql || r + 2 == lim || (r + 2 < n && IsBlank(s[r + 2])))))
    return -1;
  const auto* nl = static_cast<const unsigned char*>(std::memchr(s + r + 2, '\n', static_cast<size_t>(n - r - 2)));
  return nl == nullptr ? lim : std::min<i64>(nl - s, lim);
}

// Bytes that the VALUES rule looks at inside a group ("-" for line comments).
struct ValuesSpecial {
  bool k[256] = {};
  constexpr ValuesSpecial() {
    for (char c : {'"', '\'', '(', ')', ',', '/', '-'}) k[static_cast<unsigned char>(c)] = true;
  }
};
constexpr ValuesSpecial kValuesSpecial;

// Bytes that matter inside a row of a VALUES list once the row holds more than blanks:
// quotes (the double quote only where it quotes strings), parentheses, "/" and "-". A ","
// there changes nothing: the "(" that opened the row already cleared the after-comma
// mark, and only a "," between rows sets it.
struct RowSpecial {
  bool k[2][256] = {};
  constexpr RowSpecial() {
    for (char c : {'\'', '(', ')', '/', '-'}) k[0][static_cast<unsigned char>(c)] = k[1][static_cast<unsigned char>(c)] = true;
    k[1][static_cast<unsigned char>('"')] = true;
  }
};
constexpr RowSpecial kRowSpecial;

// The first byte at or after `r` (before `lim`) that matters inside a row, or `lim`.
// Single-quoted literals that close inside the same sixteen bytes (no backslash before
// the close, no quote after it: see StringLiteral) are passed over here as well, since
// inside a row a literal changes nothing but the read position. `n` and `alt` are the
// literal rule's window and alternative quote.
[[gnu::always_inline]] inline i64 SkipRowBytes(const unsigned char* s, i64 r, i64 lim, bool dquote, i64 n,
                                               char alt) {
  while (r + 16 <= lim) {
    const simd::V v = simd::Load(s + r);
    const unsigned quotes = simd::Mask(simd::Equal(v, '\''));
    simd::V other = simd::Equal(v, '/') | simd::Equal(v, '-') | simd::Equal(v & simd::Splat(0xfe), '(');
    if (dquote) other |= simd::Equal(v, '"');
    const unsigned m = quotes | simd::Mask(other);
    if (m == 0) {
      r += 16;
      continue;
    }
    const int first = __builtin_ctz(m);
    const unsigned after = quotes & ~((2u << first) - 1);  // quotes after an opening one
    if (!((quotes >> first) & 1) || after == 0) return r + first;
    const i64 close = r + __builtin_ctz(after);
    if ((close - 1 != r + first && s[close - 1] == '\\') ||
        !ClosesAt(reinterpret_cast<const char*>(s), n, close, '\'', alt))
      return r + first;
    r = close + 1;
  }
  const bool* special = kRowSpecial.k[dquote ? 1 : 0];
  while (r < lim && !special[s[r]]) r++;
  return r;
}

// Bytes that every token rule of the scan passes over, whatever the dialect: they reach
// the scan's last step ("any other byte") directly.
struct PlainPunct {
  bool k[256] = {};
  constexpr PlainPunct() {
    for (int c = 0; c < 256; c++) {
      const bool blank = c <= 32 || c == 160;
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      k[c] = !blank && !alnum;
    }
    for (char c : {'/', '*', '-', '#', '\'', '"', '$', '`', '[', '+', '.', ';', '_'}) k[static_cast<unsigned char>(c)] = false;
  }
};
constexpr PlainPunct kPlainPunct;


// How the word rule treats each byte: copied (lower-cased when kWordUp), possibly the
// start of a hexadecimal run (kWordHex), a digit, or the end of the word (0).
enum : uint8_t { kWordCopy = 1, kWordUp = 2, kWordHex = 4, kWordDigit = 8 };
struct WordKinds {
  uint8_t k[256] = {};
  constexpr WordKinds() {
    for (int c = 'a'; c <= 'z'; c++) k[c] = kWordCopy | (c <= 'f' ? kWordHex : 0);
    for (int c = 'A'; c <= 'Z'; c++) k[c] = kWordCopy | kWordUp | (c <= 'F' ? kWordHex : 0);
    for (int c = '0'; c <= '9'; c++) k[c] = kWordDigit;
    k[static_cast<int>('_')] = kWordCopy;
    k[static_cast<int>('$')] = kWordCopy;
  }
};
constexpr WordKinds kWordKinds;

// A hex letter after "_" in the text that begins a run of hex letters followed by a digit.
bool HexRunAfterUnderscore(const unsigned char* s, i64 i, i64 end) {
  if (i == 0 || s[i - 1] != '_') return false;
  i64 k = i;
  while (k < end && IsHexLetter(s[k])) k++;
  return k < end && IsDigit(s[k]);
}
}  // namespace

// The usual quoted name (its opener at r): letters only, closed within sixteen bytes by a
// closer that no blank or second closer follows (either would continue the name). Copied
// lower-cased to w in one go, for calls without preserved literals; returns its length,
// the same in the text and in the digest, or 0 (writing nothing) for any other name.
[[gnu::always_inline]] inline i64 PlainName(unsigned char* s, i64 n, i64 r, i64 w, unsigned char closer) {
  if (n < 16 || r + 1 >= n) return 0;
  const simd::V v = LoadUpTo(s, r + 1, n);
  const int k = simd::Leading(simd::Mask(simd::Letters(v)));
  if (k == 16 || r + 1 + k >= n || s[r + 1 + k] != closer || !ClosesAt(reinterpret_cast<const char*>(s), n, r + 1 + k, static_cast<char>(closer), 0))
    return 0;
  QZ_DIGEST_CHECK(w + 2 + k <= n);
  s[w] = s[r];
  simd::StoreBytes(s + w + 1, simd::LowerCase(v), k);
  s[w + 1 + k] = closer;
  return k + 2;
}

void Normaliser::QuotedName(Stmt& st, bool may_record) {
  auto* s = reinterpret_cast<unsigned char*>(st.s);
  const char open = st.s[st.r];
  const char closer = open == '[' ? ']' : open;
  if (plain_words_) {
    const i64 ws = st.w;
    if (const i64 len = PlainName(s, st.n, st.r, ws, static_cast<unsigned char>(closer))) {
      st.r += len;
      st.w += len;
      if (st.w > st.lim) {
        st.w = ws + 1;
        return;
      }
      if (may_record && st.sw_tables && st.X < 0 && st.sel_seen && st.expect_table) {
        st.tables.emplace_back(st.s + ws, static_cast<size_t>(st.w - ws));
        st.expect_table = false;
      }
      return;
    }
  }
  const i64 end = st.r + StringLiteral(st, st.r, closer, 0, false);
  const bool closed = end - st.r >= 2 && st.s[end - 1] == closer;
  const i64 inside_end = closed ? end - 1 : end;
  const i64 ws = st.w;
  Put(st, open);
  i64 i = st.r + 1;
  st.r = end;
  // Preserved text keeps its characters, lower-cased with Unicode's mapping.
  auto copy_lower = [&](i64 from, i64 to) {
    QZ_DIGEST_CHECK(st.w <= from);
    st.w += static_cast<i64>(unicode::LowerUtf8(st.s + from, static_cast<size_t>(to - from), st.s + st.w));
  };
  if (set_.preserve_all) {
    copy_lower(i, end);
    return;
  }
  i64 keep = st.w;
  if (set_.preserve_re && inside_end > i) {
    re2::StringPiece m;
    re2::StringPiece text(st.s + i, static_cast<size_t>(inside_end - i));
    if (set_.preserve_re->Match(text, 0, text.size(), RE2::ANCHOR_START, &m, 1) && !m.empty()) {
      if (static_cast<i64>(m.size()) == inside_end - i) {
        copy_lower(i, end);
        return;
      }
      copy_lower(i, i + static_cast<i64>(m.size()));
      i += static_cast<i64>(m.size());
      keep = st.w;
    }
  }
  const bool spare = st.flags & kSpareHex;
  while (i < end) {
    // Letters sixteen at a time, as in the word rule (the digest stays behind the text).
    if (i + 16 <= st.n && st.w + 16 <= st.n && s[i - 1] != '_') {
      const simd::V v = simd::Load(s + i);
      const int k = static_cast<int>(std::min<i64>(simd::Leading(simd::Mask(simd::Letters(v))), end - i));
      if (k > 0) {
        simd::PutLowered(s, st.w, i, v, k);
        st.w += k;
        i += k;
        continue;
      }
    }
    unsigned char c = s[i];
    if (IsDigit(c) || (!spare && IsHexLetter(c) && HexRunAfterUnderscore(s, i, end))) {
      CopyRun(st, i, end, spare);
      continue;
    }
    Put(st, Lower(c));
    i++;
  }
  if (st.w > st.lim) {
    st.w = keep;
    return;
  }
  if (may_record && st.sw_tables && st.X < 0 && st.sel_seen && st.expect_table) {
    st.tables.emplace_back(st.s + ws, static_cast<size_t>(st.w - ws));
    st.expect_table = false;
  }
}

void Normaliser::WordRule(Stmt& st) {
  auto* s = reinterpret_cast<unsigned char*>(st.s);
  const i64 n = st.n;
  const i64 rs = st.r;
  if (set_.preserve_all) {
    while (st.r < n && (IsWord(s[st.r]) || (st.r > rs && s[st.r] == '$'))) Put(st, Lower(s[st.r++]));
  } else if (set_.preserve_re) {
    if (const i64 len = PreserveAt(st.s, st.r, n); len > 0) {
      st.w += static_cast<i64>(unicode::LowerUtf8(st.s + st.r, static_cast<size_t>(len), st.s + st.w));
      st.r += len;
    }
  }
  const bool spare = st.flags & kSpareHex;
  // The hot loop keeps its positions in locals: stores through the byte pointer could
  // otherwise alias the statement's fields and force a reload after every byte.
  {
    i64 r = st.r, w = st.w;
    char* const out = st.s;
    while (r < n) {
      // Runs of letters go sixteen at a time: lower-cased and written without touching
      // the bytes past the run (perhaps text still to read). A letter right after "_"
      // may start a hexadecimal run and is left to the byte rule.
      if (r + 16 <= n && (r == 0 || s[r - 1] != '_')) {
        const simd::V v = simd::Load(s + r);
        const int k = simd::Leading(simd::Mask(simd::Letters(v)));
        if (k > 0) {
          simd::PutLowered(s, w, r, v, k);
          r += k;
          w += k;
          if (k == 16 || r >= n) continue;
        }
      }
      const unsigned char c = s[r];
      const uint8_t kind = kWordKinds.k[c];
      // Lower-case letters, "_" and "$" are the bulk: one well-predicted branch, and the
      // rare hexadecimal run after "_" checked only when the byte before is "_".
      if (kind & kWordCopy) {
        if (!((kind & kWordHex) && !spare && r > 0 && s[r - 1] == '_' && HexRunAfterUnderscore(s, r, n))) {
          out[w++] = static_cast<char>(c | ((kind & kWordUp) ? 0x20 : 0));
          r++;
          continue;
        }
      } else if (kind != kWordDigit) {
        break;
      }
      st.w = w;
      CopyRun(st, r, n, spare);
      w = st.w;
    }
    st.r = r;
    st.w = w;
  }
  WordChecks(st);
  WordTrim(st);
}

i64 Normaliser::PreserveAt(const char* s, i64 r, i64 n) {
  const re2::RE2& re = *set_.preserve_re;
  const re2::StringPiece text(s + r, static_cast<size_t>(n - r));
  auto anchored = [&]() -> i64 {
    re2::StringPiece m;
    return re.Match(text, 0, text.size(), RE2::ANCHOR_START, &m, 1) ? static_cast<i64>(m.size()) : 0;
  };
  if (!set_.preserve_context_free) return anchored();
  PreserveCache& c = pre_;
  const char* base = sh_.buf->data();
  const i64 at = (s - base) + r, end = (s - base) + n;
  if (c.base != base || c.end != end) {
    c = PreserveCache{base, end};
  } else if (at >= c.from && (c.ms < 0 || at <= c.ms)) {
    return at == c.ms ? c.me - c.ms : 0;
  } else if (at < c.from && at + 8 >= c.from) {
    // Just before what the entry covers: the few bytes a subquery rewrote.
    return anchored();
  }
  // An anchored search mostly ends within a few bytes, and an unanchored one runs on to
  // the next match, perhaps the window's end: words are searched anchored until that has
  // cost about what one search over the rest of the window would, and then the rest is
  // searched once. Both give the same answer, so the clock decides only the cost: a batch
  // of statements keeps its cheap anchored searches, and the words of a long text that
  // the pattern never matches cost a few searches rather than one each.
  if (c.anchored_cycles <= 4 * static_cast<uint64_t>(end - at)) {
    const uint64_t t0 = __builtin_ia32_rdtsc();
    const i64 len = anchored();
    c.anchored_cycles += __builtin_ia32_rdtsc() - t0;
    return len;
  }
  c.anchored_cycles = 0;
  re2::StringPiece m;
  c.from = at;
  if (re.Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) {
    c.ms = (m.data() - base);
    c.me = c.ms + static_cast<i64>(m.size());
  } else {
    c.ms = -1;
  }
  return at == c.ms ? c.me - c.ms : 0;
}

// The word checks on the end of the digest, across word boundaries.
void Normaliser::WordChecks(Stmt& st) {
  auto* s = reinterpret_cast<unsigned char*>(st.s);
  const i64 n = st.n;
  const char* d = st.s;
  i64 w = st.w;
  auto ends = [&](std::string_view t) { return w >= static_cast<i64>(t.size()) && EqualsAt(d, w - static_cast<i64>(t.size()), t); };
  // Every check below looks for a word ending in "l", "e" or "n": most words end
  // otherwise and skip them all.
  const char last = w > 0 ? d[w - 1] : 0;
  if (last != 'l' && last != 'e' && last != 'n') {
    // nothing to check
  } else if (w >= 6 && ends("null") && !(w >= 9 && ends("is null")) && !(w >= 13 && ends("is not null"))) {
    if ((st.flags & kDigestAllNulls) || ends("=null") || ends("= null")) {
      st.w -= 3;
      st.s[st.w - 1] = '?';
    }
  } else if (w >= 6 && ends("true")) {
    st.w -= 3;
    st.s[st.w - 1] = '?';
  } else if (w >= 7 && ends("false")) {
    st.w -= 4;
    st.s[st.w - 1] = '?';
  } else if ((st.flags & kPgsql) && w >= 17 && ends("start_replication")) {
    i64 k = st.r;
    while (k < st.lim && IsBlank(s[k])) k++;
    if (k > st.r && k < st.lim) {
      i64 e = k;
      while (e < n && !IsBlank(s[e])) e++;
      if (!EqualsFold(st.s + k, static_cast<size_t>(e - k), "slot")) {
        Put(st, ' ');
        Put(st, '?');
        st.r = e;
      }
    }
  }
}

// A word that ends past the limit goes, with the byte before it.
void Normaliser::WordTrim(Stmt& st) {
  const auto* s = reinterpret_cast<const unsigned char*>(st.s);
  if (st.w > st.lim) {
    while (st.w > 1 && (IsLower(s[st.w - 1]) || s[st.w - 1] == '_' || s[st.w - 1] == '?')) st.w--;
    if (st.w > 1) st.w--;
  }
}

// ---------------------------------------------------------------------------------------
// Subqueries, lists and repeated groups

// "(select" after a word: the subquery is digested by a nested run. Returns true when
// the nested run asked the scan to stop.
[[gnu::noinline]] bool Normaliser::Subquery(Stmt& st, i64 ws, i64 rs) {
  st.w = ws;
  st.r = rs;
  if (std::memcmp(st.s + rs, "select", 6) != 0) {
    Rewritten(st.s + rs, 6);
    std::memcpy(st.s + rs, "select", 6);
  }
  ChainResult res = Nested(st, rs);
  if (res.truncated) st.truncated = true;
  if (st.sw_tables && st.X < 0 && st.expect_table) {
    st.tables.emplace_back("...");
    st.expect_table = false;
  }
  const i64 dlen = res.len;
  if (st.w + dlen > st.lim) {
    if (st.w <= st.lim) {
      i64 m = std::min(dlen, st.lim - st.w + 1);
      i64 cut = -1;
      for (i64 k = m - 1; k >= 0; k--) {
        if (st.s[rs + k] == ' ') {
          cut = k;
          break;
        }
      }
      if (cut >= 0) {
        std::memmove(st.s + st.w, st.s + rs, static_cast<size_t>(cut + 1));
        st.w += cut + 1;
      }
    }
  } else {
    std::memmove(st.s + st.w, st.s + rs, static_cast<size_t>(dlen));
    st.w += dlen;
    if (st.w < st.lim && res.ended_paren) {
      // The nested run's markers may fill all the text it consumed, its ")" included: then
      // no byte is left for the ")" (as in an IN list), and writing it would overwrite the
      // text still to read. The group is left open in the digest, not in the depth.
      if (st.w < rs + res.consumed) {
        Put(st, ')');
        RepeatedGroup(st, st.w);
      }
      st.depth--;
    }
  }
  st.r = rs + res.consumed;
  if (res.stop) {
    st.lim = std::min(st.lim, st.r);
    st.stop = true;
    return true;
  }
  return false;
}

// The IN list after "in (". Returns true when a nested run asked the scan to stop.
bool Normaliser::InList(Stmt& st, bool& closed) {
  auto* s = reinterpret_cast<unsigned char*>(st.s);
  const uint32_t f = st.flags;
  const char alt = ((f & kMysql) && !(f & kAnsiQuotes)) ? '"' : 0;
  bool only_words = true;
  while (st.r < st.lim) {
    {
      // Plain integers, commas and blanks make up long IN lists: one tight loop for them,
      // settling each number as the number rule would.
      i64 r = st.r;
      const i64 lim = st.lim, n = st.n;
      while (r < lim) {
        // Sixteen bytes of nothing but digits, commas and blanks at a time. A digit run
        // that reaches the block's end may go on into what follows (a ".", "x", a
        // letter), so the block is taken only up to its last comma or blank, and the
        // run is read again from its start below.
        if (r + 16 <= lim) {
          const simd::V v = simd::Load(s + r);
          const simd::V comma = simd::Equal(v, ',');
          // (The other blank, byte 160, is left to the byte loop.)
          const simd::V sep = comma | simd::AtMost(v, 32);
          const unsigned seps = simd::Mask(sep);
          const unsigned others = simd::Mask(comma | simd::InRange(v, '0', '9'));  // digits, commas
          if (((seps | others) == 0xffff) && seps != 0) {
            const int taken = 32 - __builtin_clz(seps);
            // A digit or comma taken settles that the list holds more than words (the
            // digits of the run left for below do not: it may turn out a word).
            if ((others & ((1u << taken) - 1)) != 0) only_words = false;
            r += taken;
            continue;
          }
        }
        const unsigned char b = s[r];
        if (IsBlank(b)) {
          r++;
        } else if (b == ',') {
          only_words = false;
          r++;
        } else if (IsDigit(b) && !(b == '0' && r + 1 < n && (s[r + 1] == 'x' || s[r + 1] == 'b'))) {
          const i64 k = DigitsEnd(s, r + 1, n);
          if (k < n && (s[k] == '.' || IsWord(s[k]))) break;
          only_words = false;
          r = k;
        } else {
          break;
        }
      }
      st.r = r;
    }
    while (st.r < st.lim && IsBlank(s[st.r])) st.r++;
    if (st.r >= st.lim) break;
    unsigned char c = s[st.r];
    if (c == ',' || c == '?') {
      st.r++;
      only_words = false;
      continue;
    }
    if (c == '/' && st.r + 1 < st.lim && s[st.r + 1] == '*') {
      bool blank = false;
      st.r += SkipComment(sh_, st.s, st.n, st.r, f, &blank);
      continue;
    }
    // N'..' is one string, as the scan reads it, not the word "n" before one.
    if ((c | 0x20) == 'n' && NationalStrings(f) && st.r + 1 < st.lim && s[st.r + 1] == '\'') {
      st.r += 1 + StringLiteral(st, st.r + 1, '\'', alt, f & kPgsql);
      only_words = false;
      continue;
    }
    if (IsLetter(c)) {
      i64 k = st.r;
      while (k < st.lim && IsWord(s[k])) k++;
      const i64 len = k - st.r;
      if (len == 6 && k < st.lim && !IsWord(s[k]) && only_words && sh_.nesting < kMaxNesting &&
          EqualsFold(st.s + st.r, 6, "select")) {
        ChainResult res = Nested(st, st.r);
        const i64 from = st.r;
        st.r = from + res.consumed;
        if (st.w + res.len <= st.lim) {
          std::memmove(st.s + st.w, st.s + from, static_cast<size_t>(res.len));
          st.w += res.len;
          // A run that stopped short of its ")" (at a comment that runs to the end) has
          // no byte left for one: writing it would overwrite the text still to read.
          if (st.w < st.lim && st.w < st.r) {
            Put(st, ')');
            closed = true;
          }
        }
        if (res.stop) {
          st.lim = std::min(st.lim, st.r);
          st.stop = true;
          return true;
        }
        break;
      }
      if (len == 4 && EqualsFold(st.s + st.r, 4, "null")) {
        only_words = false;
        st.r = k;
        continue;
      }
      std::memmove(st.s + st.w, st.s + st.r, static_cast<size_t>(len));
      st.w += static_cast<i64>(CleanIdStrip(st.s + st.w, static_cast<size_t>(len)));
      if (st.w > 0 && s[st.w - 1] == '_') s[st.w - 1] = '?';
      st.r = k;
      while (st.r < st.lim && IsBlank(s[st.r])) st.r++;
      if (st.r >= st.lim) break;
      if (s[st.r] == ',') {
        Put(st, ',');
        st.r++;
      }
      continue;
    }
    if (c == '-' && st.r + 1 < st.lim && s[st.r + 1] == '-') {
      const i64 end = LineCommentEnd(s, st.r, st.lim, st.n, f & kMssql);
      if (end >= 0) {
        st.r = end;
        continue;
      }
    }
    if (IsDigit(c) || IsSign(c) || c == '.') {
      i64 len = NumberLiteral(st, st.r);
      if (len > 0) {
        st.r += len;
        only_words = false;
        continue;
      }
    }
    if (c == '\'') {
      st.r += StringLiteral(st, st.r, '\'', alt, f & kPgsql);
      only_words = false;
      continue;
    }
    if (c == '"' && !(f & kAnsiQuotes)) {
      st.r += StringLiteral(st, st.r, '"', '\'', f & kPgsql);
      only_words = false;
      continue;
    }
    if ((c == '`' && (f & kMysql)) || (c == '"' && (f & kAnsiQuotes)) || (c == '[' && (f & kMssql))) {
      QuotedName(st, false);
      only_words = false;
      continue;
    }
    if (c == '%' || c == '*' || c == '+' || c == '-' || c == '/' || c == '<' || c == '=' || c == '>') {
      Put(st, static_cast<char>(c));
      st.r++;
      only_words = false;
      continue;
    }
    if ((f & kPgsql) && c == '$' && st.r + 1 < st.lim && IsDigit(s[st.r + 1])) {
      st.r++;
      while (st.r < st.n && IsDigit(s[st.r])) st.r++;
      only_words = false;
      continue;
    }
    if ((f & kPgsql) && c == '(') {
      i64 k = st.r + 1;
      while (k < st.lim && IsBlank(s[k])) k++;
      if (k < st.lim && s[k] == '$') {
        i64 d = ++k;
        while (k < st.n && IsDigit(s[k])) k++;
        if (k > d) {
          while (k < st.lim && IsBlank(s[k])) k++;
          if (k >= st.lim || s[k] == ')') {
            st.r = std::min(k + 1, st.lim);
            only_words = false;
            continue;
          }
        }
      }
    }
    break;
  }
  if (!only_words && st.w < st.lim && st.w > 0 && s[st.w - 1] == '(') Put(st, '?');
  if (st.r < st.lim && s[st.r] == ')') {
    st.r++;
    Put(st, ')');
    closed = true;
  }
  return false;
}

void Normaliser::ValuesList(Stmt& st, bool& closed) {
  const auto* s = reinterpret_cast<const unsigned char*>(st.s);
  const uint32_t f = st.flags;
  const bool ansi = f & kAnsiQuotes, pgsql = f & kPgsql;
  const char alt = ((f & kMysql) && !ansi) ? '"' : 0;
  const i64 lim = st.lim;
  i64 k = 1;
  bool all_blank = true, after_comma = false;
  i64 r = st.r;
  // Lists of rows make up much of an INSERT's text: one switch per byte that matters,
  // and a tight loop over the bytes inside a row that do not.
  while (r < lim) {
    const unsigned char c = s[r];
    switch (c) {
      case '\'':
        r += StringLiteral(st, r, '\'', alt, pgsql);
        all_blank = false;
        // Inside a row only what SkipRowBytes stops at matters (see below).
        if (k > 0) r = SkipRowBytes(s, r, lim, !ansi, st.n, alt);
        continue;
      case '"':
        if (ansi) break;
        r += StringLiteral(st, r, '"', '\'', pgsql);
        all_blank = false;
        if (k > 0) r = SkipRowBytes(s, r, lim, !ansi, st.n, alt);
        continue;
      case '(':
        r++;
        k++;
        after_comma = false;
        continue;
      case ')':
        if (k == 0) goto done;
        r++;
        k--;
        if (k == 0) {
          // The usual way from one row to the next: ", (" leaves the mark where the "("
          // alone would (after_comma cleared, one row open).
          if (r + 3 <= lim && s[r] == ',' && s[r + 1] == ' ' && s[r + 2] == '(') {
            r += 3;
            k = 1;
            after_comma = false;
            if (!all_blank) r = SkipRowBytes(s, r, lim, !ansi, st.n, alt);
          }
        } else if (!all_blank) {
          r = SkipRowBytes(s, r, lim, !ansi, st.n, alt);
        }
        continue;
      case ',':
        r++;
        after_comma = k == 0;
        continue;
      case '/':
        if (r + 2 < lim && s[r + 1] == '*') {
          bool blank = false;
          r += SkipComment(sh_, st.s, st.n, r, f, &blank);
        } else {
          r++;
        }
        continue;
      case '-':
        // A line comment, in a row (so that a quote in it starts no string) or between rows
        // (so that the rows after it still fold), as a block comment is.
        if (r + 1 < lim && s[r + 1] == '-') {
          const i64 end = LineCommentEnd(s, r, lim, st.n, f & kMssql);
          if (end >= 0) {
            r = end;
            continue;
          }
        }
        break;
      default:
        break;
    }
    if (k > 0) {
      if (!IsBlank(c)) all_blank = false;
      r++;
      if (all_blank) {
        while (r < lim && !kValuesSpecial.k[s[r]]) {
          if (!IsBlank(s[r])) all_blank = false;
          r++;
        }
      } else {
        r = SkipRowBytes(s, r, lim, !ansi, st.n, alt);
      }
    } else if (Is(c, kTokenStart) || (c == '!' && r + 1 < st.n && s[r + 1] == '=')) {
      break;
    } else {
      r++;
    }
  }
done:
  st.r = r;
  if (st.w < st.lim) {
    if (!all_blank) Put(st, '?');
    if (st.w < st.lim) {
      Put(st, ')');
      if (after_comma && st.r < st.lim) Put(st, ',');
    }
    closed = true;
  }
  if (st.r >= st.lim) {
    closed = false;
    return;
  }
  if (IsBlank(s[st.r - 1])) Put(st, ' ');
}

void Normaliser::ArraySubscript(Stmt& st) {
  auto* s = reinterpret_cast<unsigned char*>(st.s);
  const i64 w = st.w;
  bool is_array = (w >= 8 && EqualsAt(st.s, w - 6, "array[") && !IsWord(s[w - 7])) ||
                  (w >= 9 && EqualsAt(st.s, w - 7, "array [") && !IsWord(s[w - 8]));
  if (!is_array) return;
  i64 depth = 1;
  bool empty = true;
  while (st.r < st.lim) {
    unsigned char c = s[st.r];
    if (IsDigit(c)) {
      empty = false;
    } else if (c == '[') {
      empty = false;
      depth++;
    } else if (c == ']') {
      if (--depth == 0) break;
    }
    st.r++;
  }
  if (!empty) Put(st, '?');
  if (st.r < st.lim) {
    st.r++;
    Put(st, ']');
  }
}

// A group that repeats the group just before it is dropped (groups.h).
void Normaliser::RepeatedGroup(Stmt& st, i64& w) {
#if defined(QZ_DIGEST_CHECKED) || !defined(NDEBUG)
  const Cut want = Walk(st.s, w, *open_, *close_, close_sorted_);
#endif
  if (!groups_->Close(st.s, w, *open_, *close_, close_sorted_)) WalkBack(st.s, w, *open_, *close_, close_sorted_);
#if defined(QZ_DIGEST_CHECKED) || !defined(NDEBUG)
  if (w != want.w || close_->size() != want.closes + 1 || open_->size() != want.opens)
    kit::panic("digest: the group index cut otherwise than the walk");
  if (!groups_->Consistent(st.s, *close_)) kit::panic("digest: the group index lost track of the digest");
#endif
}

// ---------------------------------------------------------------------------------------
// Word rules of statement stripping. Returns true when the scan ends here.

[[gnu::noinline]] bool Normaliser::WordRules(Stmt& st, i64 ws) {
  if (st.in_version) return false;
  const i64 wl = st.w - ws;
  if (wl <= 0) return false;
  const std::string_view word(st.s + ws, static_cast<size_t>(wl));

  if (st.sw_tables && st.X < 0) {
    if (!st.sel_seen) {
      if (word == "select") st.sel_seen = true;
    } else if (!st.expect_table && (word == "from" || word == "join")) {
      st.expect_table = true;
      if (st.W < 0) st.W = st.w;
    } else if (st.expect_table) {
      st.tables.emplace_back(word);
      st.expect_table = false;
    } else if (st.W >= 0 && (word == "where" || word == "limit" || word == "group" || word == "order" ||
                             word == "having")) {
      st.X = ws;
    }
  }
  if (st.sw_cond && st.cond_end < 0) {
    if (word == "where") {
      if (st.cond_start < 0) st.cond_start = st.w;
    } else if (st.cond_start >= 0) {
      static constexpr std::string_view kEnds[] = {"limit", "group", "order",  "having", "union",
                                                   "intersect", "for", "lock", "except", "into",
                                                   "fetch", "window", "offset", "procedure"};
      for (auto e : kEnds) {
        if (word == e) {
          st.cond_end = ws;
          break;
        }
      }
    }
  }
  if ((st.sw_select || st.pat_select) && st.S != 0 && st.F < 0) {
    if (st.S < 0) {
      if (word == "select") {
        st.S = st.w;
        st.cur = 1;
        st.sel_depth = st.depth;
        st.sw_insert = st.pat_insert = st.sw_update = st.pat_update = false;
      } else if (word == "explain") {
        st.sw_insert = st.pat_insert = st.sw_update = st.pat_update = false;
        st.explain = true;
      } else if (!st.explain) {
        st.sw_select = st.pat_select = false;
      }
    } else if (st.depth == st.sel_depth && word == "from") {
      if (ws - st.S < 12) st.S = 0;
      else st.F = ws;
    }
  }
  if ((st.sw_update || st.pat_update) && st.U != 0 && st.V < 0) {
    if (st.U < 0) {
      if (word == "update") {
        st.U = st.w;
        st.cur = 2;
        st.sw_select = st.pat_select = st.sw_insert = st.pat_insert = false;
      } else {
        st.sw_update = st.pat_update = false;
      }
    } else if (!st.set_depth_set && st.depth == 0 && word == "set") {
      st.U = st.w;
      st.set_depth = 0;
      st.set_depth_set = true;
    } else if (st.set_depth_set && st.depth == st.set_depth && word == "where") {
      if (ws - st.U < 12) st.U = 0;
      else st.V = ws;
    }
  }
  if (st.sw_insert || st.pat_insert) {
    if (st.I < 0) {
      if (word == "insert" || word == "replace") {
        st.I = st.w;
        st.sw_select = st.pat_select = st.sw_update = st.pat_update = false;
      } else {
        st.sw_insert = st.pat_insert = false;
      }
    } else if (word == "set") {
      if (st.sw_insert || Matches(st, set_.insert_re, st.lim)) {
        if (st.n - st.w >= 10) {
          std::memcpy(st.s + st.w, " <columns>", 10);
          st.w += 10;
        }
        st.r = st.lim;
        return true;
      }
      st.sw_insert = st.pat_insert = false;
    }
  }
  if (st.sw_case) {
    if (word == "case") {
      st.case_count++;
      if (st.case_start < 0) {
        st.case_start = st.w;
        st.case_depth = st.depth;
      }
    } else if (word == "end" && st.case_count >= 1) {
      int was = st.case_count--;
      if (was == 1 && st.depth == st.case_depth && st.case_start >= 0 && st.case_start + 4 <= st.w) {
        st.s[st.case_start] = '~';
        std::memcpy(st.s + st.case_start + 1, "end", 3);
        st.w = st.case_start + 4;
        groups_->Touched();  // the digest moved back under the groups closed inside the case
        st.case_start = -1;
        st.case_depth = 0;
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// The scan

// A word, then the subquery test, then the stripping rules. Returns true when the scan
// ends here.
bool Normaliser::WordStep(Stmt& st) {
  const i64 ws = st.w, rs = st.r;
  if (!FastWord(st)) WordRule(st);
  return AfterWord(st, ws, rs);
}

// The fast word rule near the end of the window, where sixteen bytes cannot be loaded:
// copies the run of letters at r lower-cased to w and returns its length, or returns -1
// (copying nothing) when a byte that continues a word follows the run.
[[gnu::noinline]] i64 CopyLastLetters(unsigned char* u, i64 w, i64 r, i64 n) {
  i64 e = r;
  while (e < n && IsLetter(u[e])) e++;
  if (e < n && kWordKinds.k[u[e]] != 0) return -1;
  for (i64 j = 0; j < e - r; j++) u[w + j] = static_cast<unsigned char>(Lower(u[r + j]));
  return e - r;
}

// Most words are a run of at most fifteen letters (or the letters that end the window)
// that ends at a byte no word rule reads on over (blank, punctuation): copied lower-cased
// in one go, with the word checks and the limit trim. Anything else (digits, "_", "$", preserved literals, a letter after
// "_") is left to the full rule: returns false.
[[gnu::always_inline]] inline bool Normaliser::FastWord(Stmt& st) {
  auto* u = reinterpret_cast<unsigned char*>(st.s);
  const i64 ws = st.w, rs = st.r, n = st.n;
  if (!plain_words_ || (rs > 0 && u[rs - 1] == '_')) return false;
  i64 k;
  if (rs + 16 <= n) {
    const simd::V v = simd::Load(u + rs);
    k = simd::Leading(simd::Mask(simd::Letters(v)));
    if (k == 16 || kWordKinds.k[u[rs + k]] != 0) return false;
    simd::PutLowered(u, ws, rs, v, static_cast<int>(k));
  } else if (const i64 at = sh_.buf != nullptr ? (u - BufferBegin()) + rs : -1,
             from = std::max<i64>(at + (n - rs) - 16, 0);
             at >= 0 && BufferBegin() + from + 16 <= BufferEnd()) {
    // Near the end of the window: sixteen bytes of the caller's buffer (the window's last
    // ones, or a short text's with the buffer's spare capacity) are moved down to start
    // at r, and the lanes past the window are masked off, so they never reach the digest.
    const simd::V v = simd::ShiftDown(simd::Load(BufferBegin() + from), static_cast<int>(at - from));
    const i64 left = n - rs;
    k = simd::Leading(simd::Mask(simd::Letters(v)) & ((1u << left) - 1));
    if (k < left && kWordKinds.k[u[rs + k]] != 0) return false;
    simd::PutLowered(u, ws, rs, v, static_cast<int>(k));
  } else {
    k = CopyLastLetters(u, ws, rs, n);
    if (k < 0) return false;
  }
  st.w = ws + k;
  st.r = rs + k;
  const unsigned char last = u[st.w - 1];
  if (last == 'l' || last == 'e' || last == 'n') WordChecks(st);
  if (st.w > st.lim) WordTrim(st);
  return true;
}

// After a word: the subquery test, then the stripping rules. Returns true when the scan
// ends here.
inline bool Normaliser::AfterWord(Stmt& st, i64 ws, i64 rs) {
  if (st.w - ws == 6 && ws >= 1 && st.s[ws - 1] == '(' && EqualsAt(st.s, ws, "select") &&
      sh_.nesting < kMaxNesting) {
    return Subquery(st, ws, rs);
  }
  if (st.rules && !st.in_version) {
    const bool end = WordRules(st, ws);
    st.rules = st.AnyRule();  // the rules switch one another off
    return end;
  }
  return false;
}

enum class ListKind { kNone, kIn, kValues };

// The list that a "(" just written to the digest (which ends at w) opens: an IN list, a
// VALUES (or FIELD) list, or none.
[[gnu::always_inline]] inline ListKind ListAt(const unsigned char* s, i64 w) {
  // Every list opener ends in "n", "e", "s" or "d" before its "(" (or " ("), and is at
  // least five bytes long: most parentheses are settled by that byte alone.
  if (w < 5) return ListKind::kNone;
  const unsigned char last = s[w - 2] == ' ' ? s[w - 3] : s[w - 2];
  if (last != 'n' && last != 'e' && last != 's' && last != 'd') return ListKind::kNone;
  const char* d = reinterpret_cast<const char*>(s);
  auto ends = [&](std::string_view t, i64 min) { return w >= min && EqualsAt(d, w - static_cast<i64>(t.size()), t); };
  auto before_ok = [&](i64 len) { return !IsWord(s[w - len - 1]); };
  if ((ends("in(", 5) && before_ok(3)) || (ends("in (", 6) && before_ok(4))) return ListKind::kIn;
  if ((ends("value(", 7) && before_ok(6)) || (ends("values(", 8) && before_ok(7)) ||
      (ends("value (", 8) && before_ok(7)) || (ends("values (", 9) && before_ok(8)) || ends("field(", 7) ||
      ends("field (", 8))
    return ListKind::kValues;
  return ListKind::kNone;
}

// Whether the word checks (WordChecks) may change a digest that ends at w in `last`:
// only words ending in "null", "true", "false" or (PostgreSQL) "start_replication".
[[gnu::always_inline]] inline bool MayCheckWord(const unsigned char* s, i64 w, unsigned char last, bool pgsql) {
  if (w < 6) return false;
  uint32_t tail;
  std::memcpy(&tail, s + w - 4, 4);
  auto word = [](const char (&t)[5]) {
    uint32_t v;
    std::memcpy(&v, t, 4);
    return v;
  };
  return tail == word("null") || tail == word("true") || tail == word("alse") || (pgsql && last == 'n');
}

// How PlainTokens treats each byte.
enum : uint8_t {
  kPkOther, kPkBlank, kPkLetter, kPkDigit, kPkDot, kPkQuote, kPkBracket, kPkOpen, kPkClose, kPkOperator, kPkLead,
  kPkPunct
};
struct PlainKinds {
  uint8_t k[256] = {};
  constexpr PlainKinds() {
    for (int c = 0; c < 256; c++) {
      if (c <= 32 || c == 160) k[c] = kPkBlank;
      else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) k[c] = kPkLetter;
      else if (c >= '0' && c <= '9') k[c] = kPkDigit;
      else if (c >= 0xC2 && c <= 0xF4) k[c] = kPkLead;
      else if (kPlainPunct.k[c] && c != '!' && c != ':') k[c] = kPkPunct;
    }
    k[static_cast<int>('.')] = kPkDot;
    k[static_cast<int>('\'')] = kPkQuote;
    k[static_cast<int>('[')] = kPkBracket;
    k[static_cast<int>('(')] = kPkOpen;
    k[static_cast<int>(')')] = kPkClose;
    k[static_cast<int>('<')] = k[static_cast<int>('=')] = k[static_cast<int>('>')] = kPkOperator;
  }
};
constexpr PlainKinds kPlainKinds;
// PlainTokens dispatches on these kinds without a range check.
static_assert([] {
  for (uint8_t k : kPlainKinds.k)
    if (k > kPkPunct) return false;
  return true;
}());

// The length of the run of words at the front of the sixteen bytes `v` (a word of
// letters at lane 0, `letters` their lane mask) that the word and blank rules turn into
// their own lower-cased text: words of letters, each followed by exactly one " ", up to
// the last such " " in the block, and stopped before any word that ends in "null",
// "true" or "false" (or, for PostgreSQL, in "n"), which the word checks may change.
// 0 when not even the first word qualifies.
[[gnu::always_inline]] inline int PhraseLength(simd::V v, unsigned letters, bool pgsql) {
  const unsigned spaces = simd::Mask(simd::Equal(v, ' '));
  const int plain = simd::Leading(letters | spaces);  // lanes [0, plain): letters and spaces
  unsigned ok = spaces & ((1u << plain) - 1);          // plain < 16 or all lanes qualify
  // Two blanks in a row are one blank in the digest: stop at the first of them.
  const unsigned twice = ok & (ok >> 1);
  if (twice != 0) ok &= (twice & -twice) * 2 - 1;
  // Words that end in one of the checked endings, by the lane of their last letter.
  const simd::V lv = v | simd::Splat(0x20);
  auto at = [&](char c) { return simd::Mask(simd::Equal(lv, c)); };
  const unsigned l = at('l'), e = at('e');
  // Most words end in neither "l" nor "e": then none of them is checked.
  if (!pgsql && ((l | e) & letters & (spaces >> 1)) == 0) return ok == 0 ? 0 : 32 - __builtin_clz(ok);
  unsigned checked = ((at('n') << 3) & (at('u') << 2) & (l << 1) & l) |
                     ((at('t') << 3) & (at('r') << 2) & (at('u') << 1) & e) |
                     ((at('a') << 3) & (l << 2) & (at('s') << 1) & e);
  if (pgsql) checked |= at('n');
  checked &= letters & (spaces >> 1);
  if (checked != 0) ok &= (checked & -checked) - 1;  // the spaces before that word's end
  return ok == 0 ? 0 : 32 - __builtin_clz(ok);
}

// The tokens that make up most of a statement: blank runs, words that end at a byte no
// word rule reads on over, numbers without sign or exponent, "." and the operators that
// no rule looks past, single-quoted literals, [names], and the parentheses that open no
// list. Settled here with the read and write positions in registers: a store through the
// byte pointer may alias the statement's fields, and the full scan reloads them after
// every byte it writes. Only for calls where these tokens need no other rule (no
// stripping switch, no preserved literals, outside a MySQL version comment); each case
// leaves anything unusual to the full scan, untouched.
// Returns with st.r at the first token the full scan must see, or at the limit.
// The dialect switches come from the caller, computed once per statement.
[[gnu::always_inline]] inline void Normaliser::PlainTokens(Stmt& st, bool mysql, bool pgsql, bool mssql,
                                                           char alt, bool drop_dollar) {
  auto* const s = reinterpret_cast<unsigned char*>(st.s);
  const i64 n = st.n, lim = st.lim;
  i64 r = st.r, w = st.w;
  while (r < lim) {
    QZ_DIGEST_CHECK(w <= r);
    const unsigned char b = s[r];
    // One dispatch on the byte's kind: a chain of tests on it mispredicts at every step.
    switch (kPlainKinds.k[b]) {
      case kPkBlank: {
        // The blank itself is read: a " " may go over it whether it is kept or not.
        const bool keep = w > 0 && s[w - 1] != ' ';
        s[w] = ' ';
        w += keep;
        r++;
        while (r < lim && IsBlank(s[r])) r++;
        continue;
      }
      case kPkLetter: {
        if (r + 1 < lim && s[r + 1] == '\'') {
          // b'..' and x'..' are literals; N'..' is one too under MySQL and SQL Server rules,
          // elsewhere the word "n" before one.
          const unsigned char lb = b | 0x20;
          if (lb == 'b' || lb == 'x') {
            r += 1 + StringLiteral(st, r + 1, '\'', alt, pgsql);
            QZ_DIGEST_CHECK(w < n);
            s[w++] = '?';
            continue;
          }
          if (mysql || (pgsql && lb == 'e') || (mssql && lb == 'n')) break;
        }
        // A letter after "_" may start a hexadecimal run; a window shorter than sixteen
        // bytes needs the guarded load of the full rule.
        if (n < 16 || (r > 0 && s[r - 1] == '_')) break;
        const simd::V v = LoadUpTo(s, r, n);
        const unsigned letters = simd::Mask(simd::Letters(v));
        // "_" and "$" go on a word as letters do; without a digit in the word or after it,
        // no hexadecimal run after "_" can end in one, so the word is only lower-cased.
        const int k = simd::Leading(letters | simd::Mask(simd::Equal(v, '_') | simd::Equal(v, '$')));
        const bool at_end = r + k >= n;  // the word ends the window
        if (k == 16 || (!at_end && kWordKinds.k[s[r + k]] != 0)) break;
        // Six letters after "(" may be a subquery, and so may a longer word that the limit
        // trims to six.
        if ((k == 6 || w + k > lim) && w > 0 && s[w - 1] == '(') break;
        if (!at_end && s[r + k] == ' ') {
          const int p = PhraseLength(v, letters, pgsql);
          if (p > k && r + p <= lim) {
            // Words that each end at one " " and that no word check changes: their digest
            // is their text, lower-cased.
            simd::StoreBytes(s + w, simd::LowerCase(v), p);
            w += p;
            r += p;
            continue;
          }
        }
        // Always stored: whether the word is already its own digest is a branch that the
        // mix of keywords, names and positions defeats.
        simd::StoreBytes(s + w, simd::LowerCase(v), k);
        w += k;
        r += k;
        const bool check = MayCheckWord(s, w, s[w - 1], pgsql);
        if (check || w > lim) {
          st.r = r;
          st.w = w;
          if (check) WordChecks(st);
          if (st.w > st.lim) WordTrim(st);
          r = st.r;
          w = st.w;
        }
        continue;
      }
      case kPkDigit: {
        i64 k;
        if (b == '0' && r + 1 < n && (s[r + 1] == 'x' || s[r + 1] == 'b')) {
          // 0x.. and 0b..: a run of hexadecimal digits, unless a word goes on after it.
          k = HexEnd(s, r + 2, n);
          if (k < n && IsWord(s[k])) break;
        } else {
          k = DigitsEnd(s, r + 1, n);
          // A fraction goes with the number; a word byte after it (an exponent among
          // them) leaves the number to the full rule.
          if (k < n && s[k] == '.') k = DigitsEnd(s, k + 1, n);
          if (k < n && IsWord(s[k])) break;
        }
        if (drop_dollar && w > 0 && s[w - 1] == '$') w--;
        if (w < lim) s[w++] = '?';
        r = k;
        continue;
      }
      case kPkDot:
        if (r + 1 < n && IsDigit(s[r + 1])) break;
        if (w > 0 && s[w - 1] == ' ') s[w - 1] = '.';
        else s[w++] = '.';
        r++;
        while (r < lim && IsBlank(s[r])) r++;
        continue;
      case kPkQuote:
        if (pgsql) break;
        r += StringLiteral(st, r, '\'', alt, false);
        QZ_DIGEST_CHECK(w < n);
        s[w++] = '?';
        continue;
      case kPkBracket: {
        if (!mssql) break;
        // No table list is kept here (no stripping switch): only the limit matters.
        if (const i64 len = PlainName(s, n, r, w, ']')) {
          r += len;
          w = w + len > lim ? w + 1 : w + len;
          continue;
        }
        st.r = r;
        st.w = w;
        QuotedName(st, true);
        r = st.r;
        w = st.w;
        continue;
      }
      case kPkOpen:
        // The "(" is written where the full rule would write it, so that the list test can
        // read it; a list is left to the full rule, which writes it again.
        QZ_DIGEST_CHECK(w < n);
        s[w] = '(';
        if (ListAt(s, w + 1) != ListKind::kNone) break;
        w++;
        r++;
        open_->push_back(w);
        while (r < lim && IsBlank(s[r])) r++;
        st.depth++;
        continue;
      case kPkClose:
        if (st.nested && st.depth == 0) break;
        QZ_DIGEST_CHECK(w < n);
        s[w++] = ')';
        r++;
        if (w >= 2 && s[w - 2] == ' ') {
          s[w - 2] = ')';
          w--;
        }
        st.depth--;
        st.r = r;
        RepeatedGroup(st, w);
        continue;
      case kPkOperator:
        QZ_DIGEST_CHECK(w < n);
        s[w++] = b;
        r++;
        if (w >= 2 && s[w - 2] == ' ') {
          s[w - 2] = b;
          w--;
        }
        while (r < lim && IsBlank(s[r])) r++;
        continue;
      case kPkLead: {
        // A UTF-8 character goes whole: a byte 160 inside it is no blank.
        const int k = Utf8CharLen(s, r, lim);
        QZ_DIGEST_CHECK(w + k <= n);
        std::memmove(s + w, s + r, static_cast<size_t>(k));
        w += k;
        r += k;
        continue;
      }
      case kPkPunct:
        QZ_DIGEST_CHECK(w < n);
        s[w++] = b;
        r++;
        continue;
      case kPkOther:
        break;
      default:
        // The table holds no other kind: no range check before the jump.
        __builtin_unreachable();
    }
    break;  // a token for the full scan
  }
  st.r = r;
  st.w = w;
}

Outcome Normaliser::Scan(Stmt& st) {
  PosList open, close;
  GroupIndex groups;
  open_ = &open;
  close_ = &close;
  groups_ = &groups;
  close_sorted_ = true;
  auto* s = reinterpret_cast<unsigned char*>(st.s);
  const uint32_t f = st.flags;
  const bool mysql = f & kMysql, pgsql = f & kPgsql, mssql = f & kMssql, ansi = f & kAnsiQuotes;
  const char alt = (mysql && !ansi) ? '"' : 0;
  const bool drop_dollar = f & kDropDollarBeforeNumbers;
  auto space = [&] {
    if (st.w > 0 && s[st.w - 1] != ' ') Put(st, ' ');
  };
  auto skip_blanks = [&] {
    while (st.r < st.lim && IsBlank(s[st.r])) st.r++;
  };
  auto literal = [&](i64 from, char q, char a) {
    st.r = from + StringLiteral(st, from, q, a, pgsql);
    Put(st, '?');
  };

  while (st.r < st.lim) {
    if (plain_words_ && !st.rules && !st.in_version) {
      PlainTokens(st, mysql, pgsql, mssql, alt, drop_dollar);
      if (st.r >= st.lim) break;
    }
    // The digest must never overtake the text still to read.
    QZ_DIGEST_CHECK(st.w <= st.r);
    const unsigned char b = s[st.r];
    bool closed = false;

    if (IsBlank(b)) {
      space();
      st.r++;
      skip_blanks();
      continue;
    }
    // Most tokens are words: a letter not followed by a quote starts one whatever the
    // dialect, so it skips the other rules.
    if (IsLetter(b) && !(st.r + 1 < st.lim && s[st.r + 1] == '\'')) {
      const i64 ws = st.w, rs = st.r;
      if (!FastWord(st)) WordRule(st);
      if (AfterWord(st, ws, rs)) break;
      continue;
    }
    // A run of decimal digits that ends where no number or word goes on is a number
    // whatever the dialect: settled here as the number rule would.
    if (IsDigit(b) && !(b == '0' && st.r + 1 < st.n && (s[st.r + 1] == 'x' || s[st.r + 1] == 'b'))) {
      const i64 k = DigitsEnd(s, st.r + 1, st.n);
      if (k >= st.n || (s[k] != '.' && !IsWord(s[k]))) {
        if ((f & kDropDollarBeforeNumbers) && st.w > 0 && s[st.w - 1] == '$') st.w--;
        if (st.w < st.lim) Put(st, '?');
        st.r = k;
        continue;
      }
    }
    // A "." that no digit follows starts no number in any dialect: only the dot rule
    // can claim it.
    if (b == '.' && !st.in_version && !(st.r + 1 < st.n && IsDigit(s[st.r + 1]))) {
      if (st.w > 0 && s[st.w - 1] == ' ') s[st.w - 1] = '.';
      else Put(st, '.');
      st.r++;
      skip_blanks();
      continue;
    }
    // Punctuation that no token rule claims in any dialect goes straight to the end.
    if (!kPlainPunct.k[b]) {
      // A quote starts a string in every dialect but PostgreSQL outside MySQL rules, and
      // "[" a quoted name under SQL Server: no earlier rule claims either.
      if (b == '\'' && (mysql || !pgsql)) {
        literal(st.r, '\'', alt);
        continue;
      }
      if (b == '[' && mssql) {
        QuotedName(st, true);
        continue;
      }
      if (b == '/' && st.r + 1 < st.lim && s[st.r + 1] == '*') {
        if (st.r + 2 == st.lim) break;
        if (mysql && st.n - (st.r + 2) >= 10 && s[st.r + 2] == '!') {
          bool digits = true;
          for (int i = 3; i < 8; i++) digits = digits && IsDigit(s[st.r + i]);
          if (digits && IsBlank(s[st.r + 8])) {
            int v = 0;
            for (int i = 3; i < 8; i++) v = v * 10 + (s[st.r + i] - '0');
            if (v >= 10000 && v <= 89999) {
              Put(st, '/');
              Put(st, '*');
              Put(st, '!');
              st.r += 3;
              st.in_version = true;
              continue;
            }
          }
        }
        bool blank = false;
        st.r += SkipComment(sh_, st.s, st.n, st.r, f, &blank);
        if (blank) space();
        continue;
      }
      if (b == '*' && st.r + 1 < st.lim && s[st.r + 1] == '/') {
        Put(st, '*');
        Put(st, '/');
        st.r += 2;
        st.in_version = false;
        continue;
      }
      if (b == '-' && st.r + 1 < st.lim && s[st.r + 1] == '-' &&
          (mssql || st.r + 2 == st.lim || (st.r + 2 < st.n && IsBlank(s[st.r + 2])))) {
        auto* nl = static_cast<unsigned char*>(std::memchr(s + st.r + 2, '\n', static_cast<size_t>(st.n - st.r - 2)));
        if (nl == nullptr) break;
        st.r = nl - s;
        skip_blanks();
        continue;
      }
      if (b == '#' && mysql) {
        auto* nl = static_cast<unsigned char*>(std::memchr(s + st.r + 1, '\n', static_cast<size_t>(st.n - st.r - 1)));
        if (nl == nullptr) break;
        st.r = nl - s;
        skip_blanks();
        continue;
      }

      // String literals.
      const unsigned char lb = static_cast<unsigned char>(Lower(b));
      const bool next_quote = st.r + 1 < st.lim && s[st.r + 1] == '\'';
      if ((lb == 'b' || lb == 'x') && next_quote) {
        literal(st.r + 1, '\'', alt);
        continue;
      }
      if (pgsql && lb == 'e' && next_quote) {
        literal(st.r + 1, '\'', alt);
        continue;
      }
      if (mssql && !mysql && lb == 'n' && next_quote) {
        literal(st.r + 1, '\'', alt);
        continue;
      }
      if (mysql) {
        if (b == '\'') {
          literal(st.r, '\'', alt);
          continue;
        }
        if (b == '"' && !ansi) {
          literal(st.r, '"', '\'');
          continue;
        }
        if (lb == 'n' && next_quote) {
          literal(st.r + 1, '\'', alt);
          continue;
        }
        if (b == '_') {
          i64 k = st.r + 1;
          while (k < st.lim && IsAlnum(s[k])) k++;
          if (k > st.r + 1) {
            while (k < st.lim && IsBlank(s[k])) k++;
            if (k < st.lim && (s[k] == '\'' || (!ansi && s[k] == '"'))) {
              literal(k, static_cast<char>(s[k]), s[k] == '\'' ? alt : '\'');
              continue;
            }
          }
        }
      } else if (b == '\'') {
        if (pgsql && st.w > 6 && EqualsAt(st.s, st.w - 7, "escape ")) {
          auto* q = st.r + 1 < st.lim
                        ? static_cast<unsigned char*>(std::memchr(s + st.r + 1, '\'', static_cast<size_t>(st.lim - st.r - 1)))
                        : nullptr;
          st.r = q ? (q - s) + 1 : st.lim;
          Put(st, '?');
          continue;
        }
        literal(st.r, '\'', alt);
        continue;
      }
      if (pgsql && b == '$' && (st.r + 1 >= st.lim || !IsDigit(s[st.r + 1]))) {
        i64 t = st.r + 1;
        auto* te = t < st.lim ? static_cast<unsigned char*>(std::memchr(s + t, '$', static_cast<size_t>(st.lim - t))) : nullptr;
        if (te == nullptr) {
          st.r = st.lim;
        } else {
          i64 tag_end = (te - s) + 1;
          i64 tag_len = tag_end - st.r;
          const void* e = tag_end < st.n ? memmem(s + tag_end, static_cast<size_t>(st.n - tag_end), s + st.r,
                                                  static_cast<size_t>(tag_len))
                                         : nullptr;
          st.r = e ? (static_cast<const unsigned char*>(e) - s) + tag_len : st.lim;
        }
        Put(st, '?');
        continue;
      }

      // Quoted names.
      if ((b == '`' && mysql) || (b == '"' && ansi) || (b == '[' && mssql)) {
        QuotedName(st, true);
        continue;
      }

      // Numbers.
      if (IsDigit(b) || IsSign(b) || b == '.') {
        i64 len = NumberLiteral(st, st.r);
        if (len > 0) {
          if (IsSign(b)) {
            const unsigned char last = st.w > 0 ? s[st.w - 1] : 0;
            bool op = st.w > 0 && (last == '?' || last == '_' || IsLower(last) ||
                                   (last == ' ' && st.w > 1 && s[st.w - 2] == '?'));
            if (op) Put(st, static_cast<char>(b));
          }
          if ((f & kDropDollarBeforeNumbers) && st.w > 0 && s[st.w - 1] == '$') st.w--;
          if (st.w < st.lim) Put(st, '?');
          st.r += len;
          continue;
        }
      }

      // Words.
      if (IsAlnum(b)) {
        if (WordStep(st)) break;
        continue;
      }

      if (b == '.' && !st.in_version) {
        if (st.w > 0 && s[st.w - 1] == ' ') s[st.w - 1] = '.';
        else Put(st, '.');
        st.r++;
        skip_blanks();
        continue;
      }

      if (b == ';' && (f & kTruncateMultiStmt) && !st.nested) {
        if (st.w > 0 && s[st.w - 1] == ' ') st.w--;
        if (st.lim - st.w >= 2) return Outcome::kChainProbe;
        break;
      }
      if (b == ';') {
        if (Strips(st)) StatementEnd(st, st.r);
        Put(st, ';');
        st.r++;
        if (st.r >= st.n) continue;
        if (IsBlank(s[st.r])) {
          if (st.r == st.n - 1) continue;
          Put(st, ' ');
          st.r++;
        }
        // The rest is digested as a statement of its own (Chain moves it into place).
        return Outcome::kChainAfter;
      }
    }

    // Any other byte; a UTF-8 character whole, so that none of its bytes reads as a blank.
    if (b >= 0xC2) {
      const int k = Utf8CharLen(s, st.r, st.lim);
      QZ_DIGEST_CHECK(st.w + k <= st.n);
      std::memmove(st.s + st.w, st.s + st.r, static_cast<size_t>(k));
      st.w += k;
      st.r += k;
      continue;
    }
    Put(st, static_cast<char>(b));
    st.r++;
    if (b == '(') {
      if (st.I >= 0 && (st.sw_insert || (st.pat_insert && Matches(st, set_.insert_re, st.lim)))) {
        if (st.lim - st.w >= 4) {
          std::memcpy(st.s + st.w, "...)", 4);
          st.w += 4;
        }
        st.insert_stopped = true;
        st.stop = true;
        return Outcome::kInsertStop;
      }
      open.push_back(st.w);
      const ListKind list = ListAt(s, st.w);
      if (list == ListKind::kIn) {
        if (InList(st, closed)) break;
      } else if (list == ListKind::kValues) {
        ValuesList(st, closed);
      } else {
        skip_blanks();
        st.depth++;
      }
    } else if (b == ')') {
      if (st.w >= 2 && s[st.w - 2] == ' ') {
        s[st.w - 2] = ')';
        st.w--;
      }
      if (st.nested && st.depth == 0) {
        st.w--;
        st.ended_paren = true;
        break;
      }
      closed = true;
      st.depth--;
    } else if (b == '[' && pgsql) {
      ArraySubscript(st);
    } else if (b == '<' || b == '=' || b == '>' || ((b == '!' || b == ':') && st.r < st.n && s[st.r] == '=')) {
      if (st.w >= 2 && s[st.w - 2] == ' ') {
        s[st.w - 2] = static_cast<char>(b);
        st.w--;
      }
      skip_blanks();
    }
    if (closed) RepeatedGroup(st, st.w);
  }
  return Outcome::kEnd;
}

}  // namespace

// The bytes that continue a verb.
struct VerbBytes {
  bool k[256] = {};
  constexpr VerbBytes() {
    for (int c = 'a'; c <= 'z'; c++) k[c] = true;
    k[static_cast<int>('_')] = true;
  }
};
constexpr VerbBytes kVerbBytes;

std::string_view VerbOf(std::string_view d) {
  const char* p = d.data();
  const size_t n = d.size();
  size_t i = 0;
  for (; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '/' && i + 2 < n && p[i + 1] == '*' && p[i + 2] == '!') {
      const size_t e = d.find("*/", i + 3);
      if (e == std::string_view::npos) return {};
      i = e + 1;
      continue;
    }
    if (!internal::IsBlank(c) && c != '(') break;
  }
  if (i >= n || !internal::IsLower(static_cast<unsigned char>(p[i]))) return {};
  size_t j = i + 1;
  for (; j + 16 <= n; j += 16) {
    namespace simd = internal::simd;
    const simd::V v = simd::Load(p + j);
    const int k = simd::Leading(simd::Mask(simd::InRange(v, 'a', 'z') | simd::Equal(v, '_')));
    if (k < 16) {
      j += static_cast<size_t>(k);
      break;
    }
  }
  while (j < n && internal::kVerbBytes.k[static_cast<unsigned char>(p[j])]) j++;
  if (j < n && static_cast<unsigned char>(p[j]) > '~') return {};
  return std::string_view(p + i, j - i);
}

}  // namespace internal

std::string GetVerb(std::string_view d) { return std::string(internal::VerbOf(d)); }

DigestResult Digest(std::string query, SqlDigestFlags flags, std::string_view delimiters) {
  using namespace internal;
  kit::HeavyWork heavy;
  DigestResult res;
  Shared sh;
  sh.set = &settings();
  sh.buf = &query;
  sh.tags = &res.tags;
  sh.comments = (flags & kCollectComments) ? &res.comments : nullptr;
  sh.call_flags = flags;
  if (delimiters.size() == 2) {
    sh.d1 = delimiters[0];
    sh.d2 = delimiters[1];
    sh.delims_known = true;
  }
  Normaliser norm(sh);
  ChainResult cr = norm.Chain(query.data(), static_cast<i64>(query.size()), false, flags, &res.verb);
  query.resize(static_cast<size_t>(cr.len));  // the chain may have grown the buffer: len counts from its start
  res.truncated = cr.truncated;
  if (!res.comments.empty()) res.comments += "*/";
  const i64 cut = sh.set->truncate_digests_length;
  if (cut > 0 && cut < static_cast<i64>(query.size()) && !(flags & kNoLengthLimit)) {
    query.resize(static_cast<size_t>(cut));
    res.truncated = true;
  }
  res.digest = std::move(query);
  return res;
}

}  // namespace qz::digest
