// The URL-form connection string and its mapping onto FreeTDS: the ODBC connection string
// (every value braced) and the section of the agent-owned FreeTDS configuration that holds
// what FreeTDS takes only from a configuration file (host, TLS and fixed protocol settings).
// Pure text functions, for the pool and its tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace qz::sql {

enum class Encrypt { LoginOnly, Full, Disabled };

struct Settings {
  std::string user;
  std::string password;
  std::string host;  // without brackets
  int port = 1433;
  std::string database;
  std::string app_name;
  bool read_only = false;
  std::chrono::seconds dial_timeout{15};
  Encrypt encrypt = Encrypt::LoginOnly;
  std::string ca_file;       // verify against this file (absolute path)
  bool trust_server = false;  // accept any certificate
};

// The longest dial time-out honoured; a missing, zero or larger value gives the default 15 s
// so that a login can never hang.
constexpr std::chrono::seconds kDefaultDialTimeout{15};
constexpr std::chrono::seconds kMaxDialTimeout{120};

// Reads "sqlserver://user:pass@host:port?settings". Errors never hold the password.
kit::Result<Settings> ParseDSN(std::string_view dsn);

// `name` and `value` as "name={value}"; refuses NUL bytes and "}" (see dsn.cc). The error
// names the key only.
kit::Result<std::string> BracedPair(std::string_view name, std::string_view value);

// The FreeTDS configuration lines of one server section, without its [name] header. Refuses
// a host or CA path that the configuration format could not hold exactly (line breaks,
// comment characters, blanks, brackets).
kit::Result<std::string> ConfSection(const Settings& s);

// The ODBC connection string for `driver_path` and the configuration section `section`.
kit::Result<std::string> ConnectionString(const Settings& s, const std::string& driver_path,
                                          const std::string& section);

// Percent-decoding of URL user information and of form values ('+' is a blank in forms).
kit::Result<std::string> Unescape(std::string_view s, bool form);

}  // namespace qz::sql
