// What the FreeTDS driver itself says about a failed login.
//
// The driver's diagnostic records give one text for every failure of TLS or of the login
// exchange ("Adaptive Server connection failed"); its reason (a certificate the checks
// refused, a host name the certificate does not carry, a server that broke the exchange off)
// appears only in the driver's own log. The agent's FreeTDS configuration points that log,
// at error level only, at a pipe this process drains (about once a second on a thread of its
// own, and at once before and after each login); the lines about connection set-up are kept
// in a short ring, and a failed login takes those written while it ran. Nothing of that log
// reaches a file.
//
// The driver's log is one for the whole process, so lines of logins running at the same
// time may mix; they are of the same kind. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qz::sql::driverlog {

// The path the driver's "dump file" setting names (the pipe, as /proc/self/fd/N), starting
// the reader on the first call; empty when the pipe cannot be made, and then the driver
// writes no log at all.
std::string DumpPath();

// A point in the driver's log, taken before a login: what the driver writes after it
// belongs to that login. 0 when there is no log.
uint64_t Mark();

// The driver's connection set-up lines written since `mark`, oldest first, at most the last
// few (each without its source position, at most a few hundred bytes, with unprintable bytes
// escaped); a GnuTLS certificate status is followed by its meaning. Everything the driver
// wrote before the call is taken in first.
std::vector<std::string> Since(uint64_t mark);

// The lines as one text for an error message: " | " between them; empty for none.
std::string Join(const std::vector<std::string>& lines);

// The meaning of a GnuTLS certificate verification status ("invalid, issuer not known").
std::string CertificateStatusText(uint64_t status);

}  // namespace qz::sql::driverlog
