// Database credentials and the optional credentials file.
//
// Credentials travel through the agent as one text-to-text map ("host", "port", "user",
// "pass", "db", "source", "source_db", "root", "sslEnabled", "sslMode", "sslCA",
// "awsRDSInstanceId", "awsRegion"); a missing key reads as the empty text.
//
// The credentials file is a JSON object: either flat (one set of credentials for any
// server) or keyed by "host:port" with "*" as a wildcard in either part, each value a flat
// set. The connection loop reads it once per call with newCredsContainer and picks the
// entry for a server with GetCredsForHostPort. Nothing here logs; every failure is
// returned. A container is owned by one task and needs no lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"

namespace qz::common {

using Credentials = std::map<std::string, std::string>;

// The value of `key`, or the empty text when it is missing.
std::string Get(const Credentials& c, const std::string& key);

// The key of a file entry; "*" in either field matches any value.
struct HostPort {
  std::string host;
  std::string port;

  // Whether `wanted` is covered by this entry key, and through how many wildcards (0..2).
  std::pair<bool, int> Match(const HostPort& wanted) const;

  auto operator<=>(const HostPort&) const = default;
};

// Splits one "host:port" text at its last colon, trimming blanks around both parts.
// Errors: "unexpected ','", "expected ':'", "extra spaces". Brackets stay in the host:
// "[::1]:1433" gives "[::1]" and "1433".
kit::Result<std::pair<std::string, std::string>> GetHostPortFromBinding(std::string_view text);

class CredsContainer {
 public:
  virtual ~CredsContainer() = default;
  // A fresh copy of the best matching entry (fewest wildcards), or none.
  virtual std::optional<Credentials> GetCredsForHostPort(const HostPort& wanted) const = 0;
  virtual size_t Len() const = 0;
  // Every entry with its key; passwords masked. For diagnostics only.
  virtual std::string String() const = 0;
};

// The largest credentials file read (the bound of the API's replies).
inline constexpr size_t kMaxCredsFileBytes = size_t{1} << 20;

// Reads the credentials file at `path`. Always returns a container; on error it is empty
// and the error says why, beginning with the file's name (JSON errors are the reader's, with
// the name in front so an operator knows which file to fix). The file is read as
// os::ReadTrustedFile reads: a file another user could have written or swapped, one that is
// no regular file or one past kMaxCredsFileBytes is refused with the code os::kUntrusted;
// system errors carry their errno value. An empty path, an empty or all-blank file and an
// empty object give an empty container and no error. `mode`, when given, receives the
// file's permission bits (0 when it was not read).
//
// Values are texts: a value of another kind fails the whole file with an error that names
// its key, what the value is and how to write it (`"port" is a number; write it as "1433"`;
// a password's value is never repeated), inside its entry for the keyed form. A document
// without an object among its values is taken for the flat form. `unknown_keys`, when
// given, receives the keys of a file that was read that the agent does not read, each
// quoted (with its entry for the keyed form): a file that cannot be used gives none.
std::pair<std::unique_ptr<CredsContainer>, kit::Error> newCredsContainer(const std::string& path,
                                                                         mode_t* mode = nullptr,
                                                                         std::vector<std::string>* unknown_keys = nullptr);

// The same for a document already in memory (what newCredsContainer does after reading).
std::pair<std::unique_ptr<CredsContainer>, kit::Error> ParseCredsDocument(std::string_view text,
                                                                          std::vector<std::string>* unknown_keys = nullptr);

}  // namespace qz::common
