// The SQL Server side of the shared connection loop: turns one set of credentials into
// ranked endpoint variations, builds the connection string of each, and opens and pings a
// pool until one works.
//
// A driver holds no state; one value serves the whole process and any task may call it.
// Neither the password nor the connection string ever reaches a log line or an error.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "agents/common/credentials.h"
#include "agents/common/variations.h"
#include "kit/error.h"
#include "platform/sql/pool.h"

namespace qz::qz_mssql_metrics {

struct ConnectResult {
  std::shared_ptr<sql::Pool> pool;            // set on success
  kit::Error error;                           // the first variation's error, or "EOF"
  std::optional<common::Credentials> creds;   // the variation that opened the pool
};

class driver {
 public:
  std::string HostType() const { return "mssql"; }

  // Not supported by this agent: always no credentials and "SetupUser unsupported".
  std::pair<std::optional<common::Credentials>, kit::Error> SetupUser(const common::Credentials& creds,
                                                                      const std::string& bindings) const;

  // Tries the ranked variations of `creds` for the server listening at `bindings` (the
  // binding option's text), read-only intent on. On success the pool is open and pinged.
  ConnectResult TryConnecting(const common::Credentials& creds, const std::string& bindings) const;
};

// The URL-form connection string for `creds`: user information, host part ("[host]:port"
// for IPv6) and the settings, every part escaped so that no value can add a setting.
std::string ConnectionURL(const common::Credentials& creds, bool read_only);

// The CA file the server's certificate is verified against: `sslCA` when encryption is on
// and `sslMode` is verify-ca or verify-full, else the empty text.
std::string CAFileUsed(const common::Credentials& creds);

// The largest CA file handed to the SQL client.
inline constexpr size_t kMaxCAFileBytes = size_t{16} << 20;

// Builds the connection string and opens it with dbConnect; logs the masked credentials at
// DEBUG first. A CA file in use must pass os::CheckTrustedFile (a regular file of at most
// kMaxCAFileBytes that no other user could have put there); otherwise the error is
// "sslCA <path>: <why>" and nothing is dialled.
kit::Result<std::shared_ptr<sql::Pool>> getDB(const common::Credentials& creds, bool read_only);

// Opens one pool inside the database network namespace and pings it; the pool is closed
// again when the ping fails.
kit::Result<std::shared_ptr<sql::Pool>> dbConnect(const std::string& url);

// Go's %#v of a text map: map[string]string{"a":"1", "b":"2"}.
using common::GoSyntaxMap;

}  // namespace qz::qz_mssql_metrics
