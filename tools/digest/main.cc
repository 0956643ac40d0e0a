// digest: prints the digest and query id of statements read from standard input, one per
// line (or NUL-separated with -0), exactly as the agent digests SQL Server statements:
// the same defaults, and every digest setting of the agent under the agent's own name.
//
//   digest [-0] [-f FLAGS] [--max-digest-length=N] [--truncate-digests-length=N]
//          [--digest-flag-triggers=A,B] [--trigger-flags=collapse-columns|collapse-tables|both]
//          [--digest-stopwords=A,B] [--digest-protect-regexp=RE] [--tag-delimiters=XY]
//          [--digest-hex-in-object-names=BOOL] [--strip-columns-regexp[-insert|-select|-update]=RE]
//
// Each statement gives one line: the digest, the verb, the truncation mark (0 or 1) and
// the 16-hex-digit query id, separated by tabs. A backslash, tab, line feed or carriage
// return inside a field is written as \\, \t, \n or \r, so each statement stays one line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/value.h"
#include "core/digest/digest.h"
#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "kit/text.h"

namespace {

using namespace qz;

// The agent's limits and choices for its digest options.
constexpr int64_t kAgentMaxDigestLength = 65000;
// Flag words that --trigger-flags selects. "both" ORs them together.
constexpr uint32_t kCollapseColumns = 0x2A0;
constexpr uint32_t kCollapseTables = 0x40000;
// Serves as both the read size for stdin and the output size at which Out flushes.
constexpr size_t kBufferSize = 1 << 20;

// Prints the reason, if any, and then the usage. Returns 2 for use as the exit status.
int Usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "digest: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: digest [-0] [-f FLAGS] [--OPTION=VALUE ...]\n"
               "  -0  statements are separated by NUL bytes, not line feeds\n"
               "  -f  the flag word (decimal or 0x...) instead of the agent's SQL Server flags\n"
               "options, with the agent's defaults:\n"
               "  --max-digest-length=2048 (0 or less, or above 65000: 65000)\n"
               "  --truncate-digests-length=0 (0: no final cut)\n"
               "  --digest-flag-triggers=A,B  --trigger-flags=collapse-columns|collapse-tables|both\n"
               "  --digest-stopwords=A,B  --digest-protect-regexp=RE  --tag-delimiters=\"= \"\n"
               "  --digest-hex-in-object-names=true\n"
               "  --strip-columns-regexp=RE, and -insert, -select, -update of it\n");
  return 2;
}

// flags_given separates "-f 0" from no -f at all. An empty per-verb strip pattern means that verb
// is left unset in Apply.
struct Options {
  bool nul = false;
  bool flags_given = false;
  uint32_t flags = 0;
  int64_t max_digest_length = 2048;
  int64_t truncate_digests_length = 0;
  config::StringSlice triggers;
  std::string trigger_flags = "collapse-columns";
  config::StringSlice stopwords;
  std::string protect;
  bool hex_in_object_names = true;
  std::string strip, strip_insert, strip_select, strip_update;
};

// Reads the arguments into `o`; returns an error text, empty on success.
std::string Parse(int argc, char** argv, Options& o) {
  // Accepts -x or --x, with the value either after "=" or as the next argument. The exception is
  // digest-hex-in-object-names, which takes only "=".
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "-0") {
      o.nul = true;
      continue;
    }
    std::string_view name, value;
    bool has_value = false;
    if (a == "-f") {
      name = "f";
    } else if (a.size() > 1 && a[0] == '-') {
      // Strips one or two dashes, so "-max-digest-length=5" is read the same as
      // "--max-digest-length=5".
      a.remove_prefix(a[1] == '-' ? 2 : 1);
      const size_t eq = a.find('=');
      name = a.substr(0, eq);
      if (eq != std::string_view::npos) {
        value = a.substr(eq + 1);
        has_value = true;
      }
    } else {
      return fmt::format("unexpected argument {}", a);
    }
    // Uses the inline "=" value if present, even an empty one. Otherwise it consumes the next
    // argument and returns false when none is left.
    auto take = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return has_value = true;
    };
    // The next argument is never taken here. So "--digest-hex-in-object-names false" fails,
    // because "false" is then an unexpected argument.
    if (name == "digest-hex-in-object-names") {
      // A boolean option stands alone, as with the agent; "=false" turns it off.
      config::BoolValue v(&o.hex_in_object_names);
      if (!has_value) value = "true";
      if (auto err = v.Set(value)) return fmt::format("invalid value {:?} for {}: {}", value, name, err.message());
      continue;
    }
    if (!take()) return fmt::format("option {} needs a value", name);
    kit::Error err;
    if (name == "f") {
      auto r = kit::parse_uint(value);
      // Values above 32 bits are rejected before narrowing, since the cast would otherwise drop
      // the high bits.
      if (!r.ok() || *r > 0xffffffffu) return fmt::format("invalid flag word {:?}", value);
      o.flags = static_cast<uint32_t>(*r);
      o.flags_given = true;
    } else if (name == "max-digest-length") {
      err = config::IntegerValue<int64_t>(&o.max_digest_length).Set(value);
    } else if (name == "truncate-digests-length") {
      err = config::IntegerValue<int64_t>(&o.truncate_digests_length).Set(value);
    } else if (name == "digest-flag-triggers") {
      err = o.triggers.Set(value);
    } else if (name == "trigger-flags") {
      if (value != "collapse-columns" && value != "collapse-tables" && value != "both")
        err = kit::Error("not one of collapse-columns, collapse-tables, both");
      // An invalid value is stored too, but err makes Parse return at once, so Apply never sees
      // it.
      o.trigger_flags = value;
    } else if (name == "digest-stopwords") {
      err = o.stopwords.Set(value);
    } else if (name == "digest-protect-regexp") {
      o.protect = value;
    } else if (name == "tag-delimiters") {
      // This takes effect immediately through digest::TagDelimiters(), not later in Apply like the
      // other options.
      err = digest::TagDelimiters().Set(value);
    } else if (name == "strip-columns-regexp") {
      o.strip = value;
    } else if (name == "strip-columns-regexp-insert") {
      o.strip_insert = value;
    } else if (name == "strip-columns-regexp-select") {
      o.strip_select = value;
    } else if (name == "strip-columns-regexp-update") {
      o.strip_update = value;
    } else {
      return fmt::format("unknown option {}", name);
    }
    if (err) return fmt::format("invalid value {:?} for {}: {}", value, name, err.message());
  }
  return {};
}

// Applies the options the way the agent's start-up does.
std::string Apply(const Options& o) {
  // A value of 0 or below, or above 65000, becomes 65000. For example, 0 or 70000 gives 65000,
  // while 2048 stays 2048.
  int64_t max = o.max_digest_length;
  if (max <= 0 || max > kAgentMaxDigestLength) max = kAgentMaxDigestLength;
  digest::SetMaxDigestLength(max);
  // Only positive values are passed on, so 0 leaves the truncation length unset here.
  if (o.truncate_digests_length > 0) digest::SetTruncateDigestsLength(o.truncate_digests_length);
  // The stopwords are set even when the list is empty.
  digest::SetStopwords(o.stopwords.Items());
  // Triggers are installed only when the list is non-empty. An empty list leaves --trigger-flags
  // without effect.
  if (!o.triggers.empty()) {
    const uint32_t flags = o.trigger_flags == "collapse-tables" ? kCollapseTables
                           : o.trigger_flags == "both"          ? (kCollapseColumns | kCollapseTables)
                                                                : kCollapseColumns;
    digest::SetDigestFlagTriggers(static_cast<digest::SqlDigestFlags>(flags), o.triggers.Items());
  }
  // The general pattern is set even when empty. The per-verb patterns below are set only when they
  // are given.
  if (auto err = digest::SetColumnStripRegexp(o.strip))
    return fmt::format("invalid strip-columns-regexp {:?}: {}", o.strip, err.message());
  for (const auto& [verb, pattern] : {std::pair<const char*, const std::string*>{"insert", &o.strip_insert},
                                      {"select", &o.strip_select},
                                      {"update", &o.strip_update}}) {
    if (pattern->empty()) continue;
    if (auto err = digest::SetColumnStripRegexp(*pattern, {verb}))
      return fmt::format("invalid strip-columns-regexp-{} {:?}: {}", verb, *pattern, err.message());
  }
  if (!o.protect.empty()) {
    if (auto err = digest::SetPreserveLiteralRegexp(o.protect))
      return fmt::format("invalid digest-protect-regexp {:?}: {}", o.protect, err.message());
  }
  // Turning the option off replaces the SQL Server flag word with a fixed value.
  if (!o.hex_in_object_names) mssql::SetDigestFlags(static_cast<digest::SqlDigestFlags>(0x8018));
  return {};
}

// Output gathered in one large buffer and written when it fills.
class Out {
 public:
  // The extra reserve above kBufferSize holds the line that crosses the flush threshold, so that
  // usually needs no reallocation.
  Out() { buf_.reserve(kBufferSize + 4096); }
  // Writes whatever is still buffered when Out goes out of scope.
  ~Out() { Flush(); }
  // Escapes only backslash, tab, line feed and carriage return, so a field never breaks the tab
  // and line layout.
  void Field(std::string_view f) {
    for (char c : f) {
      switch (c) {
        case '\\': buf_ += "\\\\"; break;
        case '\t': buf_ += "\\t"; break;
        case '\n': buf_ += "\\n"; break;
        case '\r': buf_ += "\\r"; break;
        default: buf_.push_back(c);
      }
    }
  }
  // Writes the byte unescaped, for separators and the truncation mark.
  void Byte(char c) { buf_.push_back(c); }
  // Flushes only at line ends, so a flush never splits a line.
  void Line() {
    buf_.push_back('\n');
    if (buf_.size() >= kBufferSize) Flush();
  }
  bool ok() const { return ok_; }
  // Retries writes cut short or interrupted by EINTR. On an error or a zero-byte write, it reports
  // the error and clears ok_, and later flushes then write nothing. The buffer is emptied either
  // way.
  void Flush() {
    size_t off = 0;
    while (ok_ && off < buf_.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, buf_.data() + off, buf_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::fprintf(stderr, "digest: writing the output: %s\n", std::strerror(errno));
        ok_ = false;
        break;
      }
      off += static_cast<size_t>(n);
    }
    buf_.clear();
  }

 private:
  std::string buf_;
  bool ok_ = true;
};

// Prints the digest, the verb, the 0/1 truncation mark and the query id. The id is derived from
// the digest text, not from the original statement.
void Emit(Out& out, std::string stmt, digest::SqlDigestFlags flags) {
  const auto res = digest::Digest(std::move(stmt), flags);
  out.Field(res.digest);
  out.Byte('\t');
  out.Field(res.verb);
  out.Byte('\t');
  out.Byte(res.truncated ? '1' : '0');
  out.Byte('\t');
  // format_to_n writes exactly 16 hex digits with no terminator, which is why only 16 bytes are
  // passed on.
  char id[17];
  fmt::format_to_n(id, sizeof id, "{:016x}", ident::IDFromString(res.digest));
  out.Field(std::string_view(id, 16));
  out.Line();
}

}  // namespace

// Parse errors exit with 2 via Usage, and so do invalid options found by Apply. Read or write
// failures exit with 1.
int main(int argc, char** argv) {
  Options o;
  if (std::string err = Parse(argc, argv, o); !err.empty()) return Usage(err);
  if (std::string err = Apply(o); !err.empty()) {
    std::fprintf(stderr, "digest: %s\n", err.c_str());
    return 2;
  }
  // Without -f, the flag word is the SQL Server digester's current flags, including any change
  // made by Apply.
  const auto flags = static_cast<digest::SqlDigestFlags>(o.flags_given ? o.flags : mssql::DigestFlags());
  const char sep = o.nul ? '\0' : '\n';

  Out out;
  std::string in(kBufferSize, '\0');
  // This joins a statement that spans reads. For example, with chunks "a\nbc" and "d\n", the first
  // read emits "a" and keeps "bc", and the second read emits "bcd".
  std::string partial;  // the start of a statement that the last read cut
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "digest: reading the input: %s\n", std::strerror(errno));
      return 1;
    }
    if (n == 0) break;
    std::string_view chunk(in.data(), static_cast<size_t>(n));
    // Each separator ends a statement, so two adjacent separators emit an empty statement.
    for (size_t at; (at = chunk.find(sep)) != std::string_view::npos; chunk.remove_prefix(at + 1)) {
      if (partial.empty()) {
        Emit(out, std::string(chunk.substr(0, at)), flags);
      } else {
        partial.append(chunk.substr(0, at));
        Emit(out, std::move(partial), flags);
        partial.clear();
      }
    }
    partial.append(chunk);
    // Stops reading once a write has failed.
    if (!out.ok()) return 1;
  }
  // A last statement with no trailing separator is still emitted. Nothing is emitted after a final
  // separator.
  if (!partial.empty()) Emit(out, std::move(partial), flags);
  out.Flush();
  return out.ok() ? 0 : 1;
}
