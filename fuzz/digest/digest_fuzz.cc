// libFuzzer target for the digest. The first bytes choose the flags, the max digest
// length (1 to 200), a preserve pattern and a flag trigger taken from the statement
// itself; the rest is the statement. Checks that the digest never outgrows
// the window, that the same input always gives the same output, that it is the output of
// the frozen reference normaliser (the rewritten scan must keep every query id), and
// that bytes after the window change nothing.
//
// What may depend on the text past the window: only whether the text is longer than the
// max digest length (the truncation mark and the *_ontruncate switches). Both texts the
// last check compares are longer than the window, so they agree on that, and every
// other part of the result must come from the window alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/digest/digest.h"
#include "reference/digest_ref.h"

using namespace qz::digest;

namespace {
void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "digest fuzz: %s\n", what);
    std::abort();
  }
}

bool Same(const DigestResult& a, const DigestResult& b) {
  return a.digest == b.digest && a.verb == b.verb && a.tags == b.tags && a.comments == b.comments &&
         a.truncated == b.truncated;
}

// Patterns that match from any byte, across statements, rarely or never.
const char* const kPatterns[] = {"", "[a-z ]*;", " [a-z ]*;", "[a-z]+_[0-9]+|dbo", "a*", ".*", "[^;]*;",
                                 "\\w+\\s", "^sel", "(?i)select", "\\]", "[a-z]+ +$", "t?|[a-z ]+;",
                                 "[0-9a-f]+", "\\(select", "*"};

void SetPattern(size_t i) {
  static size_t last = 0;
  if (i == last) return;
  last = i;
  (void)SetPreserveLiteralRegexp(kPatterns[i]);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  uint32_t flags;
  std::memcpy(&flags, data, 4);
  flags &= 0x7FFFFE;
  // The final cut would hide what the window checks look at.
  const int64_t max = 1 + data[4] % 200;
  SetMaxDigestLength(max);
  SetTruncateDigestsLength(-1);
  const std::string text(reinterpret_cast<const char*>(data + 7), size - 7);
  SetPattern(data[5] % (sizeof kPatterns / sizeof kPatterns[0]));
  // A trigger of 1 to 7 bytes from the statement (so that it is found), perhaps with a
  // blank after it, or none.
  if (const size_t len = data[6] & 7; len == 0 || text.empty()) {
    SetDigestFlagTriggers(kNoFlags, {});
  } else {
    const size_t at = (data[6] >> 3) % text.size();
    SetDigestFlagTriggers(static_cast<SqlDigestFlags>(0x2A0 | ((data[6] & 0x80) ? 0x540000 : 0)),
                          {text.substr(at, len) + ((data[6] & 0x40) ? " " : "")});
  }
  const auto f = static_cast<SqlDigestFlags>(flags);

  DigestResult a = Digest(text, f);
  DigestResult b = Digest(text, f);
  Require(Same(a, b), "the same input gave another output");
  Require(Same(a, qz::digest_ref::Digest(text, f)), "the digest differs from the reference");

  if (flags & kNoLengthLimit) {
    Require(a.digest.size() <= text.size(), "digest longer than the text");
    return 0;
  }
  const size_t window = std::min<size_t>(text.size(), static_cast<size_t>(max) + 63);
  Require(a.digest.size() <= window, "digest longer than the window");
  if (text.size() > window) {
    // Only the window is read: changing every byte after it changes nothing.
    std::string other = text;
    for (size_t i = window; i < other.size(); i++) other[i] = static_cast<char>(~other[i]);
    Require(Same(a, Digest(other, f)), "bytes after the window changed the digest");
    std::string longer = text.substr(0, window) + std::string(100, ';');
    Require(Same(a, Digest(longer, f)), "bytes after the window changed the digest");
  }
  return 0;
}
