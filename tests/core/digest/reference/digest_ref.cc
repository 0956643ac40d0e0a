// Frozen reference copy (see scan_ref.h).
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

#include "core/digest/digest.h"
#include "digest_ref.h"
#include "scan_ref.h"
#include "core/digest/settings.h"
#include "kit/panic.h"
#include "platform/unicode/lower.h"

namespace qz::digest_ref {
namespace internal {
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
  explicit Normaliser(Shared& sh) : sh_(sh), set_(*sh.set) {}

  // Digests the statements of the text at `s` (length `len`), the first nested or not.
  // Sets *verb (when given) to the verb of the first statement.
  ChainResult Chain(char* s, i64 len, bool nested, uint32_t inherited, std::string* verb);

 private:
  // ---- set-up and finish ----
  void Setup(Stmt& st, char* s, i64 len, bool nested, uint32_t inherited);
  void Finish(Stmt& st, std::string* verb);
  void Tables(Stmt& st);
  void StatementEnd(Stmt& st, i64 p);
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
  bool WordStep(Stmt& st);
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
  PosList* open_ = nullptr;
  PosList* close_ = nullptr;
  bool close_sorted_ = true;
};

// ---------------------------------------------------------------------------------------
// Set-up

void Normaliser::Setup(Stmt& st, char* s, i64 len, bool nested, uint32_t inherited) {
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
  if (!set_.triggers.empty()) {
    if (!nested) {
      st.n = static_cast<i64>(NormalizeTriggerText(s, static_cast<size_t>(st.n)));
      st.lim = std::min(st.lim, st.n);
    }
    for (const auto& t : set_.triggers) {
      if (memmem(s, static_cast<size_t>(st.n), t.data(), t.size()) != nullptr) {
        eff |= set_.trigger_flags;
        break;
      }
    }
  }
  st.flags = (eff & ~kLexicalFlags) | (sh_.call_flags & kLexicalFlags);

  const uint32_t f = st.flags;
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
    // (Mended here too, the one change since this copy was frozen: the rewrite must
    // match it, and the fault it mends is not a rule any digest should keep.)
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
    if (verb && !st.nested) *verb = GetVerb(std::string_view(st.s, static_cast<size_t>(st.w)));
    return;
  }
  Tables(st);
  // A statement inside a subquery that stopped before its limit (at its closing parenthesis, or at a
  // comment that runs to the end) ends its statement where it stopped: markers written
  // up to the limit would outgrow the text it consumed, and its caller goes on reading
  // right after that text.
  StatementEnd(st, st.inner ? std::min(st.lim, st.r) : st.lim);
  while (st.w > 0 && (st.s[st.w - 1] == ' ' || st.s[st.w - 1] == ';')) st.w--;
  if (st.nested) return;
  if (verb) *verb = GetVerb(std::string_view(st.s, static_cast<size_t>(st.w)));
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
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Pending& operator[](size_t i) { return i == 0 ? first_ : more_[i - 1]; }
    Pending& back() { return (*this)[size_ - 1]; }
    void push_back(Pending&& p) {
      if (size_ == 0) first_ = std::move(p);
      else more_.push_back(std::move(p));
      size_++;
    }
    void pop_back() {
      if (size_ > 1) more_.pop_back();
      size_--;
    }

   private:
    Pending first_;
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
  bool sorted = close_sorted_;
  ChainResult res = Chain(st.s + from, st.n - from, true, st.flags, nullptr);
  open_ = o;
  close_ = c;
  close_sorted_ = sorted;
  sh_.nesting--;
  return res;
}

// ---------------------------------------------------------------------------------------
// Token rules

i64 Normaliser::StringLiteral(const Stmt& st, i64 p, char q, char alt, bool doubled) const {
  const char* s = st.s;
  const i64 n = st.n;
  i64 i = p + 1;
  for (;;) {
    if (i >= n - 1) return n - p;
    auto* f = FindByte(s, i, n, q);
    if (f == nullptr) return n - p;
    i64 j = f - s;
    if (doubled && q == '\'' && j + 1 < n && s[j + 1] == q) {
      i = j + 2;
      continue;
    }
    // SQL Server strings and names have no backslash escape.
    i64 bs = 0;
    for (i64 k = j - 1; k > p && s[k] == '\\'; k--) bs++;
    if (bs % 2 == 1 && !(st.flags & kMssql)) {
      i = j + 1;
      continue;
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

// The first byte at or after `r` (before `lim`) that the VALUES rule looks at, or `lim`.
i64 SkipPlainValues(const unsigned char* s, i64 r, i64 lim) {
  for (; r + 16 <= lim; r += 16) {
    const simd::V v = simd::Load(s + r);
    // '"' '\'' '(' ')' ',' '/' '-'; the parentheses differ only in their lowest bit.
    const simd::V hit = simd::Equal(v, '"') | simd::Equal(v, '\'') | simd::Equal(v, ',') | simd::Equal(v, '/') |
                        simd::Equal(v, '-') | simd::Equal(v & simd::Splat(0xfe), '(');
    const unsigned m = simd::Mask(hit);
    if (m != 0) return r + __builtin_ctz(m);
  }
  while (r < lim && !kValuesSpecial.k[s[r]]) r++;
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

void Normaliser::QuotedName(Stmt& st, bool may_record) {
  auto* s = reinterpret_cast<unsigned char*>(st.s);
  const char open = st.s[st.r];
  const char closer = open == '[' ? ']' : open;
  const i64 end = st.r + StringLiteral(st, st.r, closer, 0, false);
  const bool closed = end - st.r >= 2 && st.s[end - 1] == closer;
  const i64 inside_end = closed ? end - 1 : end;
  const i64 ws = st.w;
  Put(st, open);
  i64 i = st.r + 1;
  st.r = end;
  // Preserved text keeps its characters, lower-cased with Unicode's mapping.
  auto copy_lower = [&](i64 from, i64 to) {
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
        simd::StorePrefix(s + st.w, simd::LowerCase(v), k);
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
    re2::StringPiece m;
    re2::StringPiece text(st.s + st.r, static_cast<size_t>(n - st.r));
    if (set_.preserve_re->Match(text, 0, text.size(), RE2::ANCHOR_START, &m, 1) && !m.empty()) {
      st.w += static_cast<i64>(unicode::LowerUtf8(st.s + st.r, m.size(), st.s + st.w));
      st.r += static_cast<i64>(m.size());
    }
  }
  const bool spare = st.flags & kSpareHex;
  // The hot loop keeps its positions in locals: stores through the byte pointer could
  // otherwise alias the statement's fields and force a reload after every byte.
  {
    i64 r = st.r, w = st.w;
    char* const out = st.s;
    while (r < n) {
      // Runs of letters go sixteen at a time: lower-cased and written in one store that
      // leaves the bytes past the run (perhaps text still to read) as they were. A letter
      // right after "_" may start a hexadecimal run and is left to the byte rule.
      if (r + 16 <= n && (r == 0 || s[r - 1] != '_')) {
        const simd::V v = simd::Load(s + r);
        const int k = simd::Leading(simd::Mask(simd::Letters(v)));
        if (k > 0) {
          simd::StorePrefix(s + w, simd::LowerCase(v), k);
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
  // Checks on the end of the digest, across word boundaries.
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
  if (st.w > st.lim) {
    while (st.w > 1 && (IsLower(s[st.w - 1]) || s[st.w - 1] == '_' || s[st.w - 1] == '?')) st.w--;
    if (st.w > 1) st.w--;
  }
}

// ---------------------------------------------------------------------------------------
// Subqueries, lists and repeated groups

// "(select" after a word: the subquery is digested by a nested run. Returns true when
// the nested run asked the scan to stop.
bool Normaliser::Subquery(Stmt& st, i64 ws, i64 rs) {
  st.w = ws;
  st.r = rs;
  std::memcpy(st.s + rs, "select", 6);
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
    if ((c == 'n' || c == 'N') && (f & (kMssql | kMysql)) && st.r + 1 < st.lim && s[st.r + 1] == '\'') {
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
        continue;
      case '"':
        if (ansi) break;
        r += StringLiteral(st, r, '"', '\'', pgsql);
        all_blank = false;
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
        r = SkipPlainValues(s, r, lim);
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

// A group that repeats the group just before it is dropped.
void Normaliser::RepeatedGroup(Stmt& st, i64& w) {
  PosList& open = *open_;
  PosList& close = *close_;
  const i64 d = static_cast<i64>(open.size()) - static_cast<i64>(close.size());
  if (!open.empty() && !close.empty()) {
    for (i64 k = static_cast<i64>(close.size()) - 1; k >= std::max<i64>(0, -d); k--) {
      const i64 c = close[static_cast<size_t>(k)];
      const i64 o = open[static_cast<size_t>(k + d)];
      if (c > 0 && c < o && c + 1 < w && 2 * c >= w &&
          std::memcmp(st.s + c, st.s + c - (w - c), static_cast<size_t>(w - c)) == 0) {
        w = c;
        close.shrink(static_cast<size_t>(k));
        open.shrink(static_cast<size_t>(k + d));
      } else if (close_sorted_ && 2 * c < w) {
        break;  // the earlier entries lie lower still
      }
    }
  }
  if (!close.empty() && w < close.back()) close_sorted_ = false;
  close.push_back(w);
}

// ---------------------------------------------------------------------------------------
// Word rules of statement stripping. Returns true when the scan ends here.

bool Normaliser::WordRules(Stmt& st, i64 ws) {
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
  WordRule(st);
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

Outcome Normaliser::Scan(Stmt& st) {
  PosList open, close;
  open_ = &open;
  close_ = &close;
  close_sorted_ = true;
  auto* s = reinterpret_cast<unsigned char*>(st.s);
  const uint32_t f = st.flags;
  const bool mysql = f & kMysql, pgsql = f & kPgsql, mssql = f & kMssql, ansi = f & kAnsiQuotes;
  const char alt = (mysql && !ansi) ? '"' : 0;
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
      if (WordStep(st)) break;
      continue;
    }
    // Punctuation that no token rule claims in any dialect goes straight to the end.
    if (!kPlainPunct.k[b]) {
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
        StatementEnd(st, st.r);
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

    // Any other byte; a well-formed UTF-8 character whole.
    if (const i64 k = Utf8Length(s, st.r, st.lim); k > 1) {
      for (i64 i = 0; i < k; i++) Put(st, static_cast<char>(s[st.r + i]));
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
      const i64 w = st.w;
      auto ends = [&](std::string_view t, i64 min) {
        return w >= min && EqualsAt(st.s, w - static_cast<i64>(t.size()), t);
      };
      auto before_ok = [&](i64 len) { return !IsWord(s[w - len - 1]); };
      open.push_back(w);
      if ((ends("in(", 5) && before_ok(3)) || (ends("in (", 6) && before_ok(4))) {
        if (InList(st, closed)) break;
      } else if ((ends("value(", 7) && before_ok(6)) || (ends("values(", 8) && before_ok(7)) ||
                 (ends("value (", 8) && before_ok(7)) || (ends("values (", 9) && before_ok(8)) ||
                 ends("field(", 7) || ends("field (", 8)) {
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
}  // namespace internal

std::string GetVerb(std::string_view d) {
  size_t i = 0;
  while (i < d.size()) {
    if (d.compare(i, 3, "/*!") == 0) {
      size_t e = d.find("*/", i + 3);
      if (e == std::string_view::npos) return {};
      i = e + 2;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (internal::IsBlank(c) || c == '(') {
      i++;
      continue;
    }
    break;
  }
  if (i >= d.size() || !internal::IsLower(static_cast<unsigned char>(d[i]))) return {};
  size_t j = i + 1;
  while (j < d.size() && (internal::IsLower(static_cast<unsigned char>(d[j])) || d[j] == '_')) j++;
  if (j < d.size() && static_cast<unsigned char>(d[j]) > '~') return {};
  return std::string(d.substr(i, j - i));
}

DigestResult Digest(std::string query, SqlDigestFlags flags, std::string_view delimiters) {
  using namespace internal;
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
  } else {
    sh.d1 = TagDelimiters().first();
    sh.d2 = TagDelimiters().second();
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

}  // namespace qz::digest_ref
