// The database connection loop: the one place where a database agent gets its connection.
//
// ConnectToDB gathers credentials from the credentials file and (while fetch-config is on)
// from the hosted API, merges them, optionally turns administrator credentials into a
// monitoring user, and asks the driver to connect, cycle after cycle with growing pauses,
// until a connection exists or the stop channel fires. It keeps the check-in state
// "connectToDB", the feature "DB Connection" and the connection asserts up to date.
//
// Runs on the caller's task and blocks it; the only cross-task input is the stop channel.
// No log line, assert or exit message it writes carries the database password: every
// text that came from a driver is scrubbed of the password it was given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/common/credentials.h"
#include "agents/common/variations.h"
#include "kit/channel.h"
#include "kit/error.h"

namespace qz::metricagent {

using common::Credentials;

// What a database driver offers the connection loop.
class Connector {
 public:
  virtual ~Connector() = default;
  // The credential type sent to the API ("mssql" for SQL Server).
  virtual std::string HostType() const = 0;
  // Creates a monitoring user with administrator credentials and returns its credentials.
  virtual std::pair<Credentials, kit::Error> SetupUser(const Credentials& creds, const std::string& bindings) = 0;
  struct Attempt {
    std::shared_ptr<void> connection;  // non-empty on success
    kit::Error error;                  // read only when connection is empty
    Credentials creds;                 // those that worked
  };
  // Runs on a task of its own; the loop abandons it when stopped meanwhile, so the connector
  // must outlive an attempt that is still running (the program's lives as long as the
  // process).
  virtual Attempt TryConnecting(const Credentials& creds, const std::string& bindings) = 0;
};

// Pauses before the API fetches of one call: 5, 10, 30, 61 s.
const std::vector<std::chrono::seconds>& RetryPauses();
// 0 for a negative attempt, the list's entry inside it, the last entry after it.
std::chrono::nanoseconds NextRetryDelay(const std::vector<std::chrono::seconds>& pauses, int attempt);

// "(" + the keys in byte order, each with "*" when its value is empty, joined by "," + ")".
std::string KeyList(const Credentials& c);

// Go's %#v of a text map: map[string]string{"a":"1", "b":"2"}.
using common::GoSyntaxMap;

// text with every occurrence of the password (when non-empty) replaced by "****".
std::string ScrubPassword(std::string text, const std::string& pass);

// One assert body: a JSON list of one record with the fields in their wire order.
std::string AssertJSON(uint64_t host_id, uint32_t check_ts, bool passed, const std::string& severity,
                       const std::string& message);

// The settings the loop reads.
struct ConnectSettings {
  std::string credentials_file;
  std::string binding;
  bool fetch_config = true;
  int64_t host_id = 0;
};

// The outside operations, replaceable by tests. Defaults: the process's API client, the
// uptime counter, the wall clock, a pause on the stop channel, the exit-coded fatal (2).
struct ConnectEnv {
  // GetCredentials of the hosts service: (status code or 0, error); fills map and type.
  std::function<std::pair<int, kit::Error>(int64_t host, const std::string& type, Credentials* out,
                                           std::string* source)>
      get_credentials;
  std::function<std::pair<int, kit::Error>(int64_t host, const std::string& type, const Credentials& creds)>
      set_credentials;
  std::function<kit::Error(const std::string& json)> post_assert;
  std::function<uint32_t()> uptime;
  std::function<std::chrono::system_clock::time_point()> now;
  // Waits d or until stop fires (a value or its closing); true when stopped.
  std::function<bool(std::chrono::nanoseconds d, kit::Channel<bool>& stop)> pause;
  // Ends the process with status 2 (tests record and throw).
  std::function<void(const std::string& message)> fatal;
  // Sends one check-in (started on its own task after the first successful call).
  std::function<void(int64_t host)> send_checkin;
};

// The environment on the process's API client and clocks.
ConnectEnv DefaultConnectEnv();

struct ConnectResult {
  std::shared_ptr<void> connection;  // empty when stopped
  Credentials creds;
};

// The loop with the process's settings and environment.
ConnectResult ConnectToDB(Connector& connector, const std::optional<Credentials>& defaults, kit::Channel<bool>& stop);
// The loop with explicit settings and environment (tests).
ConnectResult ConnectToDBWith(Connector& connector, const std::optional<Credentials>& defaults,
                              kit::Channel<bool>& stop, const ConnectSettings& settings, const ConnectEnv& env);

// Forgets that a call has happened (tests).
void ResetConnectCallsForTest();

}  // namespace qz::metricagent
