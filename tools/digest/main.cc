// digest: prints the digest of statements read from standard input, one per line (or
// NUL-separated with -0), as the agent digests SQL Server statements.
//
//   digest [-0] [-f FLAGS] [-m MAX_DIGEST_LENGTH] [-d DELIMITERS]
//
// Each statement gives one line: the digest, the verb, the truncation mark (0 or 1) and
// the 16-hex-digit query id, separated by tabs.
#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "core/digest/digest.h"
#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "kit/text.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: digest [-0] [-f FLAGS] [-m MAX_DIGEST_LENGTH] [-d DELIMITERS]\n"
               "  -0  statements are separated by NUL bytes, not line feeds\n"
               "  -f  the flag word (decimal or 0x...), default the SQL Server flags 0x18\n"
               "  -m  the max digest length\n"
               "  -d  the two tag delimiters, default \"= \"\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qz;
  char sep = '\n';
  uint32_t flags = mssql::DigestFlags();
  std::string delimiters;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "-0") {
      sep = '\0';
    } else if (a == "-f") {
      const char* v = value();
      auto r = v ? kit::parse_uint(v) : kit::Result<uint64_t>(kit::Error("missing value"));
      if (!r.ok() || *r > 0xffffffffu) {
        std::fprintf(stderr, "digest: bad flags\n");
        return Usage();
      }
      flags = static_cast<uint32_t>(*r);
    } else if (a == "-m") {
      const char* v = value();
      auto r = v ? kit::parse_int(v) : kit::Result<int64_t>(kit::Error("missing value"));
      if (!r.ok()) {
        std::fprintf(stderr, "digest: bad max digest length\n");
        return Usage();
      }
      digest::SetMaxDigestLength(*r);
    } else if (a == "-d") {
      const char* v = value();
      if (v == nullptr) return Usage();
      if (auto err = digest::TagDelimiters().Set(v)) {
        std::fprintf(stderr, "digest: %s\n", err.message().c_str());
        return 2;
      }
      delimiters = digest::TagDelimiters().String();
    } else {
      return Usage();
    }
  }
  std::string stmt;
  while (std::getline(std::cin, stmt, sep)) {
    auto res = digest::Digest(stmt, static_cast<digest::SqlDigestFlags>(flags), delimiters);
    fmt::print("{}\t{}\t{}\t{:016x}\n", res.digest, res.verb, res.truncated ? 1 : 0,
               ident::IDFromString(res.digest));
  }
  return 0;
}
