// How the SQL Server client reports failures.
//
// Every failure is a kit::Error. Its code tells where it came from:
//   - a positive code is the server's own error number (18456 for a refused login, 208 for
//     an unknown object, ...), taken from the native error of the diagnostic record;
//   - a negative code is a client-side failure, the client library's message number
//     negated (kUnknownHost, kConnectFailed, ...);
//   - 0 is a failure of this layer itself (a malformed connection string); a closed pool
//     gives kClosed.
// Classify failures by these codes, never by message text. Messages never hold the password.
#pragma once

#include <cstdint>
#include <string>

#include "kit/error.h"

namespace qz::sql {

// Client-side codes.
constexpr int64_t kLinkFailed = -20002;      // the connection failed under a statement
constexpr int64_t kConnectTimeout = -20003;  // login or dial did not finish in time
constexpr int64_t kReadFailed = -20004;      // the connection broke while reading
constexpr int64_t kWriteFailed = -20006;     // the connection broke while writing
constexpr int64_t kConnectFailed = -20009;   // TCP connect failed (refused, unreachable)
constexpr int64_t kUnknownHost = -20013;     // the host name did not resolve
constexpr int64_t kUnexpectedEOF = -20017;   // the server closed the connection
constexpr int64_t kConnectionLost = -20047;  // dropped or reset: the driver said no more
constexpr int64_t kCancelled = -1;           // the statement was cancelled by the caller
constexpr int64_t kTimedOut = -2;            // the statement ran past its deadline
// Past its deadline while the server ran it: the server acknowledged the driver's cancel at
// once, or later while it went on answering other statements, so the statement itself took
// that long. kTimedOut is given when it waited for a connection, or for a server that had
// stopped answering altogether (the cancel acknowledged only once it resumed, or never).
constexpr int64_t kTimedOutRunning = -3;
// The pool was closed (the program is ending): the statement never reached the server, or
// was stopped at its next block of rows. Its text is "sql: database is closed".
constexpr int64_t kClosed = -4;
// Encryption was required, and the server offers none: the driver gave up before the login.
constexpr int64_t kNoEncryption = -5;

// Server error numbers the agent reacts to.
constexpr int64_t kLoginFailed = 18456;

inline bool IsServerError(const kit::Error& e) { return e && e.code() > 0; }
inline bool IsDNSError(const kit::Error& e) { return e && e.code() == kUnknownHost; }
inline bool IsConnRefused(const kit::Error& e) { return e && e.code() == kConnectFailed; }
inline bool IsClosed(const kit::Error& e) { return e && e.code() == kClosed; }
inline bool IsTimedOut(const kit::Error& e) { return e && (e.code() == kTimedOut || e.code() == kTimedOutRunning); }

// A short name of the error's kind for log lines: "mssql.Error" for server errors,
// "net.OpError" for failures to reach the server, "sql.Error" for the rest.
std::string ErrorTypeName(const kit::Error& e);

}  // namespace qz::sql
