// The URL-form connection string and its mapping onto FreeTDS: the ODBC data source and the
// section of the agent-owned FreeTDS configuration that holds what FreeTDS takes only from a
// configuration file (host, TLS and fixed protocol settings).
// Pure text functions, for the pool and its tests.
#pragma once

#include <chrono>
#include <cstdint>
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

// The TextSize every connection logs in with: the largest the server takes, so that a value
// arrives whole unless a statement asks for less.
constexpr int64_t kTextSizeWhole = 2147483647;

// Reads "sqlserver://user:pass@host:port?settings". Errors never hold the password.
kit::Result<Settings> ParseDSN(std::string_view dsn);

// `name` and `value` as "name={value}"; refuses NUL bytes and "};" (see dsn.cc). The error
// names the key only.
kit::Result<std::string> BracedPair(std::string_view name, std::string_view value);

// The FreeTDS configuration lines of one server section, without its [name] header. Refuses
// a host or CA path that the configuration format could not hold exactly (line breaks,
// comment characters, blanks, brackets).
kit::Result<std::string> ConfSection(const Settings& s);

// The ODBC connection string for `driver_path` and the configuration section `section`.
kit::Result<std::string> ConnectionString(const Settings& s, const std::string& driver_path,
                                          const std::string& section);

// Whether the user name, password or database holds "};", which no braced connection-string
// value can carry to FreeTDS 1.3 (it ends the value there and does not unescape "}}"). Such
// credentials go to SQLConnect instead, through an ODBC data source; FreeTDS reads no
// application name from a data source, so those connections log in without one.
bool NeedsDataSource(const Settings& s);

// The lines of the ODBC data source for `driver_path` and the FreeTDS configuration section
// `section`, without its [name] header: every setting but the user name and password, which
// never go into a file. Refuses a value the odbc.ini format could not hold exactly (control
// characters, blanks at either end); the error names the key only.
kit::Result<std::string> DataSourceSection(const Settings& s, const std::string& driver_path,
                                           const std::string& section);

// Refuses a user name or password that SQLConnect could not pass whole (a NUL byte). The
// error never holds the value.
kit::Error CheckCredentials(const Settings& s);

// Percent-decoding of URL user information and of form values ('+' is a blank in forms).
kit::Result<std::string> Unescape(std::string_view s, bool form);

}  // namespace qz::sql
