// SQL digests: the normalised text of a statement, in which literals become "?", letters
// are lower-cased, blank runs become one space, comments disappear and lists and repeated
// groups are folded, so that every execution of one statement shape gives one digest.
// The query id of a statement is the id of its digest text (ident/ident.h), so the rules
// of this package fix the agent's query ids byte for byte: change them only on purpose.
//
// How a statement is digested is chosen per call by a flag word (SqlDigestFlags) and
// process-wide by the settings below, which the start-up writes once before the first
// digest; digests then run on any number of threads at once and read the settings
// without locks (the tag allow and deny sets alone are guarded by their own mutex).
//
// Any input gives some digest: there are no errors, and no input reads or writes outside
// the text, recurses without bound or costs more than linear work in the window (with
// the default settings).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace qz::digest {

// The flag word of a digest call. Bit 0x1 has no meaning.
enum SqlDigestFlags : uint32_t {
  kNoFlags = 0,
  kMysql = 0x2,                          // MySQL lexical rules
  kPgsql = 0x4,                          // PostgreSQL lexical rules
  kMssql = 0x8,                          // [names]; "--" always starts a comment
  kAnsiQuotes = 0x10,                    // double quotes delimit names, not strings
  kStripSelectColumns = 0x20,            // SELECT list -> " <columns> "
  kStripSelectColumnsOnTruncate = 0x40,  // the same, only for texts over the max length
  kStripUpdateColumns = 0x80,            // SET list of an UPDATE -> " <columns> "
  kStripUpdateColumnsOnTruncate = 0x100,
  kStripInsertColumns = 0x200,           // INSERT/REPLACE cut at its first "("
  kStripTagNameIds = 0x400,              // tag names cleaned in the id-stripping mode
  kStripTagValueIds = 0x800,             // tag values cleaned in the id-stripping mode
  kCollectComments = 0x1000,             // block comment bodies are returned
  kDigestAllNulls = 0x2000,              // every NULL not after IS / IS NOT becomes "?"
  kDropDollarBeforeNumbers = 0x4000,     // "$" right before a number goes with it
  kSpareHex = 0x8000,                    // only decimal runs inside names become "?"
  kNoLengthLimit = 0x10000,              // neither length limit applies
  kTruncateMultiStmt = 0x20000,          // everything after the first ";" becomes ";..."
  kStripSelectTablesAlways = 0x40000,    // table section of a SELECT -> sorted tables list
  kStripSelectTablesOnTruncate = 0x80000,
  kStripConditionsAlways = 0x100000,     // WHERE clause -> " <conditions> "
  kStripConditionsOnTruncate = 0x200000,
  kStripCaseAlways = 0x400000,           // body of a CASE expression -> "~"
};

constexpr SqlDigestFlags operator|(SqlDigestFlags a, SqlDigestFlags b) {
  return static_cast<SqlDigestFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// The names of the named bits that are set, joined by " | " in a fixed order; unnamed
// bits are left out, so a word without named bits prints as the empty text.
std::string String(SqlDigestFlags flags);
inline std::string String(const SqlDigestFlags* flags) { return String(*flags); }

// One name-value pair read from a block comment.
struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

// What one digest call returns. Every member owns its bytes: `digest` is the caller's
// text, worked on in place and cut to the digest, so nothing points into a buffer the
// caller keeps.
struct DigestResult {
  std::string digest;
  std::string verb;       // first keyword of the digest; empty for an empty text
  std::vector<Tag> tags;  // comment tags in the order found
  std::string comments;   // with kCollectComments: "/* " bodies "*/"; else empty
  bool truncated = false;
};

// Digests one statement (or a batch). The text is consumed: it becomes the digest.
// `delimiters`, when exactly two bytes, replaces the tag delimiters of the settings for
// this call. Safe to call from several threads at once.
DigestResult Digest(std::string query, SqlDigestFlags flags, std::string_view delimiters = {});

// The statement's first keyword in a digest: "((select ?)" gives "select".
std::string GetVerb(std::string_view digest);

// ---- Process-wide settings. Written by the start-up before the first digest. ----

// The value type of the option `tag-delimiters`: two characters, the first between a
// tag's name and its value, the second between tags.
class delimitersFlag {
 public:
  std::string String() const { return value_; }
  // Refuses more than two bytes ("too many delimiters provided"); pads shorter texts with
  // blanks on the right to two characters.
  kit::Error Set(std::string_view v);
  char first() const { return value_[0]; }
  char second() const { return value_[1]; }

 private:
  std::string value_ = "= ";
};

// The package's tag delimiters, bound to the option `tag-delimiters`.
delimitersFlag& TagDelimiters();

// Texts longer than this are digested from their first MaxDigestLength + 63 bytes, and
// no token starts at or after this many bytes. Default 2147483583.
int64_t MaxDigestLength();
void SetMaxDigestLength(int64_t n);

// The final cut of every digest; 0 or less means none. Default -1.
int64_t TruncateDigestsLength();
void SetTruncateDigestsLength(int64_t n);

// Words that end the digest: the digest is cut after the first occurrence of each, in
// list order, where it starts before the cut so far. An empty word cuts every digest.
void SetStopwords(const std::vector<std::string>& words);

// Tag names never collected, and (when non-empty, instead) the only names collected.
void SetDenylistedTags(const std::vector<std::string>& names);
void SetAllowlistedTags(const std::vector<std::string>& names);

// The column-strip pattern of the verbs "insert", "select" and "update" (all three when
// `verbs` is empty); an empty pattern clears it. Errors: "unsupported verb: <verb>" (the
// verbs before it keep their new pattern), or the pattern's compile error.
kit::Error SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& verbs = {});

// The pattern of literals and names kept as they are (lower-cased); "*" keeps everything.
kit::Error SetPreserveLiteralRegexp(std::string_view pattern);

// Flags added to a call whose text holds one of the triggers (after normalising both to
// lower case with one space per blank run). Nothing is stored when `flags` is 0 or no
// trigger is non-empty after normalising.
void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& triggers);

// The normalised triggers and their flags, as stored.
std::vector<std::string> DigestFlagTriggers();
SqlDigestFlags DigestTriggerFlags();

// Lower-cases A-Z, turns every blank (bytes 0..32, and 160 where it is not part of a UTF-8
// character) into a space and shortens runs of spaces to one, in place; returns the new
// length.
size_t NormalizeTriggerText(char* text, size_t len);

// Restores every setting to its default (for tests and re-configuration).
void ResetSettings();

}  // namespace qz::digest
