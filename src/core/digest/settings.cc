/*
 * Holds the single Settings object behind settings() and the setters that fill it: digest lengths,
 * stopwords, the tag allow and deny sets, the column-strip and preserve patterns, and the flag
 * triggers. Only the tag sets are guarded by tag_mu; tag_filters is published after each change so
 * that TagAllowed can skip the mutex while both sets are empty. Patterns are compiled with RE2 in
 * Latin-1 mode, and trigger texts are normalised before they are kept. ResetSettings puts the
 * fields back to their starting values.
 */
#include "core/digest/settings.h"

#include <array>
#include <cstring>

#include "core/digest/scan.h"

namespace qz::digest {
namespace internal {

Settings& settings() {
  // A function-local static, built on the first call and then shared by every thread for the rest
  // of the process.
  static Settings s;
  return s;
}

bool TagAllowed(std::string_view name) {
  Settings& s = settings();
  // The acquire load pairs with the release stores in the setters. While it reads false, every
  // name passes without taking tag_mu.
  if (!s.tag_filters.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(s.tag_mu);
  // A non-empty allow set decides alone and the deny set is not consulted, so a name found in both
  // sets passes.
  if (!s.tag_allow.empty()) return s.tag_allow.find(name) != s.tag_allow.end();
  return s.tag_deny.find(name) == s.tag_deny.end();
}

}  // namespace internal

using internal::settings;

// Names each set bit in table order, joined by " | "; bits outside the table are left out, and no
// bits gives an empty string. For example, kMssql | kAnsiQuotes gives "mssql | ansi_quotes".
std::string String(SqlDigestFlags flags) {
  static constexpr std::pair<uint32_t, const char*> kNames[] = {
      {kMssql, "mssql"},
      {kMysql, "mysql"},
      {kPgsql, "pgsql"},
      {kAnsiQuotes, "ansi_quotes"},
      {kStripSelectColumns, "strip_select_columns"},
      {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {kStripInsertColumns, "strip_insert_columns"},
      {kStripUpdateColumns, "strip_update_columns"},
      {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
      {kStripSelectTablesAlways, "strip_select_tables_always"},
      {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
      {kStripCaseAlways, "strip_case_always"},
      {kTruncateMultiStmt, "truncate_multi_stmt"},
      {kSpareHex, "spare_hex"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

kit::Error delimitersFlag::Set(std::string_view v) {
  // At most two delimiters are accepted. A shorter value is padded with blanks to exactly two, so
  // "=" becomes "= " and "" becomes two blanks.
  if (v.size() > 2) return kit::Error("too many delimiters provided");
  std::string nv(v);
  nv.resize(2, ' ');
  value_ = nv;
  return {};
}

delimitersFlag& TagDelimiters() {
  static delimitersFlag d;
  return d;
}

int64_t MaxDigestLength() { return settings().max_digest_length; }
void SetMaxDigestLength(int64_t n) { settings().max_digest_length = n; }
int64_t TruncateDigestsLength() { return settings().truncate_digests_length; }
void SetTruncateDigestsLength(int64_t n) { settings().truncate_digests_length = n; }

void SetStopwords(const std::vector<std::string>& words) { settings().stopwords = words; }

void SetDenylistedTags(const std::vector<std::string>& names) {
  auto& s = settings();
  std::lock_guard lock(s.tag_mu);
  s.tag_deny.clear();
  // Empty names are dropped, so a list holding only empty names leaves the filter off.
  for (const auto& n : names)
    if (!n.empty()) s.tag_deny.insert(n);
  // Recomputed from both sets under the lock, so clearing one set keeps filtering on while the
  // other still holds names.
  s.tag_filters.store(!s.tag_deny.empty() || !s.tag_allow.empty(), std::memory_order_release);
}

void SetAllowlistedTags(const std::vector<std::string>& names) {
  auto& s = settings();
  std::lock_guard lock(s.tag_mu);
  s.tag_allow.clear();
  for (const auto& n : names)
    if (!n.empty()) s.tag_allow.insert(n);
  s.tag_filters.store(!s.tag_deny.empty() || !s.tag_allow.empty(), std::memory_order_release);
}

namespace {

// Perl-style classes, linear-time matching, bytes rather than UTF-8 runes, so that
// positions stay byte offsets into the text.
std::unique_ptr<re2::RE2> Compile(std::string_view pattern, kit::Error* err) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_encoding(RE2::Options::EncodingLatin1);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
  // On a bad pattern the RE2 error text goes to *err and null is returned.
  if (!re->ok()) {
    *err = kit::Error(re->error());
    return nullptr;
  }
  return re;
}

}  // namespace

kit::Error SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& verbs) {
  // An empty verb list means all three verbs.
  static const std::vector<std::string> kAll = {"insert", "select", "update"};
  auto& s = settings();
  for (const auto& verb : verbs.empty() ? kAll : verbs) {
    std::unique_ptr<re2::RE2>* slot = nullptr;
    if (verb == "insert") slot = &s.insert_re;
    else if (verb == "select") slot = &s.select_re;
    else if (verb == "update") slot = &s.update_re;
    else return kit::Error("unsupported verb: " + verb);
    // Each slot is cleared before its pattern is read, so an empty pattern turns stripping off for
    // that verb. An unknown verb returns an error, and the verbs handled before it keep their new
    // patterns.
    slot->reset();
    if (pattern.empty()) continue;
    kit::Error err;
    *slot = Compile(pattern, &err);
    // A compile error returns at once: this slot stays empty and the verbs after it keep their old
    // patterns.
    if (err) return err;
  }
  return {};
}

kit::Error SetPreserveLiteralRegexp(std::string_view pattern) {
  auto& s = settings();
  // Every preserve field is reset first, so a pattern that fails to compile leaves no pattern and
  // preserve_context_free false.
  s.preserve_re.reset();
  s.preserve_context_free = false;
  // "*" is not compiled; it only sets preserve_all.
  s.preserve_all = pattern == "*";
  if (pattern.empty() || s.preserve_all) return {};
  kit::Error err;
  s.preserve_re = Compile(pattern, &err);
  // Conservative: any "^" that does not open a negated class, and any escaped "A", "b",
  // "B" or "[" (after which a "[^" is no class), counts as such an assertion.
  s.preserve_context_free = s.preserve_re != nullptr;
  // Worked cases: "^a" and "x\bz" clear the flag, while "[^a]" keeps it, because its '^' follows
  // '['.
  for (size_t i = 0; i < pattern.size(); i++) {
    if ((pattern[i] == '^' && (i == 0 || pattern[i - 1] != '[')) ||
        (pattern[i] == '\\' && i + 1 < pattern.size() && std::string_view("AbB[").find(pattern[i + 1]) != std::string_view::npos))
      s.preserve_context_free = false;
  }
  return err;
}

namespace {

struct TriggerMap {
  std::array<unsigned char, 256> map{};
  TriggerMap() {
    for (int c = 0; c < 256; c++) {
      unsigned char b = static_cast<unsigned char>(c);
      // Bytes up to 32 and byte 160 map to a blank, and ASCII upper-case letters map to lower
      // case; every other byte maps to itself.
      if (c <= 32 || c == 160) b = ' ';
      else if (c >= 'A' && c <= 'Z') b = static_cast<unsigned char>(c - 'A' + 'a');
      map[c] = b;
    }
  }
};
const TriggerMap kTriggerMap;

}  // namespace

size_t NormalizeTriggerText(char* text, size_t len) {
  const auto* u = reinterpret_cast<const unsigned char*>(text);
  // Writes in place with w never past r, so each byte is read before it can be overwritten.
  size_t w = 0;
  for (size_t r = 0; r < len; r++) {
    // Only a byte from 0xC2 up can start a multi-byte character, so lower bytes skip the length
    // check.
    if (u[r] >= 0xC2) {
      // A character whose bytes hold 160 keeps them: only a byte 160 on its own is a blank.
      if (const int k = internal::Utf8CharLen(u, static_cast<int64_t>(r), static_cast<int64_t>(len)); k > 1) {
        std::memmove(text + w, text + r, static_cast<size_t>(k));
        w += static_cast<size_t>(k);
        // Leaves r on the character's last byte; the loop's increment then moves past it.
        r += static_cast<size_t>(k) - 1;
        continue;
      }
    }
    char c = static_cast<char>(kTriggerMap.map[static_cast<unsigned char>(text[r])]);
    // Runs of blanks collapse to one, so "A\t\n b" becomes "a b". A single leading or trailing
    // blank is kept.
    if (c == ' ' && w > 0 && text[w - 1] == ' ') continue;
    text[w++] = c;
  }
  return w;
}

void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& triggers) {
  auto& s = settings();
  // Both fields are cleared first, so zero flags or an empty list leaves triggers off.
  s.triggers.clear();
  s.trigger_flags = 0;
  if (flags == 0 || triggers.empty()) return;
  for (std::string t : triggers) {
    t.resize(NormalizeTriggerText(t.data(), t.size()));
    // Texts that normalise to nothing are dropped, and trigger_flags is set only when at least one
    // text remains.
    if (!t.empty()) s.triggers.push_back(std::move(t));
  }
  if (!s.triggers.empty()) s.trigger_flags = flags;
}

std::vector<std::string> DigestFlagTriggers() { return settings().triggers; }
SqlDigestFlags DigestTriggerFlags() { return static_cast<SqlDigestFlags>(settings().trigger_flags); }

void ResetSettings() {
  auto& s = settings();
  // The same starting values as the Settings member initialisers.
  s.max_digest_length = 2147483583;
  s.truncate_digests_length = -1;
  s.stopwords.clear();
  s.insert_re.reset();
  s.select_re.reset();
  s.update_re.reset();
  s.preserve_re.reset();
  s.preserve_context_free = false;
  s.preserve_all = false;
  s.triggers.clear();
  s.trigger_flags = 0;
  {
    // The tag sets are cleared under the lock, as the tag setters do, and tag_filters is published
    // as false.
    std::lock_guard lock(s.tag_mu);
    s.tag_deny.clear();
    s.tag_allow.clear();
    s.tag_filters.store(false, std::memory_order_release);
  }
  (void)TagDelimiters().Set("= ");
}

}  // namespace qz::digest
