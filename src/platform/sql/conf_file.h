// The FreeTDS configuration this process owns. FreeTDS takes the host, the TLS settings
// (above all the CA file) and some protocol settings only from a configuration file, and it
// reads the [global] section of whichever files it finds. The pool therefore writes its own
// file in a private directory, points FREETDSCONF at it before the first connection, and
// names one section of it, that of the host, in every connection string: once FreeTDS
// finds the named section in the first file it reads, it reads no other file (no
// ~/.freetds.conf, no /etc/freetds/freetds.conf), so a host's configuration cannot change
// the settings.
//
// Thread-safe. The file is replaced atomically.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "kit/error.h"

namespace qz::sql {

// Makes sure the configuration files exist and the environment points at them; also removes
// the FreeTDS environment overrides of host, port and protocol version, which FreeTDS would
// otherwise apply over every setting, and those that would make it write its log to a file
// (TDSDUMP, TDSDUMPCONFIG): its log goes to this process only (driver_log.h); and the TLS
// library's SSLKEYLOGFILE, which would write the secrets of its sessions. Runs once; later
// calls return the first result. It changes the process environment, which getenv on
// another thread may be reading: a program calls it before its first thread starts.
kit::Error InitFreeTDSConfig();

// Holds the section of one host steady for one login. FreeTDS sends the name of the
// section it connects by as the server name of the login, and gateways (Azure SQL's among
// them) route on that name and refuse one they do not know; so each host has a section of
// its own name, and the login names the host it dials. FreeTDS reads the file during the
// login, so a login that has to change a host's settings holds the file alone, and waits for
// and holds off the others (settings change only when the credentials do).
class SectionLease {
 public:
  SectionLease() = default;
  SectionLease(SectionLease&&) noexcept = default;
  SectionLease& operator=(SectionLease&&) noexcept = default;

 private:
  friend kit::Result<SectionLease> LeaseSection(const std::string& host, const std::string& body);
  std::shared_lock<std::shared_mutex> shared_;
  std::unique_lock<std::shared_mutex> exclusive_;
};

// Makes the section named `host` hold `body` and keeps it so until the lease is released.
// Refuses the host name "global", which FreeTDS reads for every connection.
kit::Result<SectionLease> LeaseSection(const std::string& host, const std::string& body);

// The name of the ODBC data source holding `body` (adding it when new), in the agent-owned
// odbc.ini beside the FreeTDS file. The data source carries every connection setting but the
// user name and password, which go to SQLConnect as they are: FreeTDS 1.3 cannot unescape a
// '}' in a braced connection-string value, and no secret is ever written to a file.
kit::Result<std::string> OdbcDataSource(const std::string& body);

// The path of the owned file (empty before InitFreeTDSConfig succeeded).
std::string FreeTDSConfigPath();

}  // namespace qz::sql
