/*
 * Reads the credentials file once per call, then runs cycles: fetch API credentials paced by
 * RetryPauses, lay the file's keys over them, optionally create a monitoring user, and attempt a
 * connection on a separate task that a stop can abandon. ConnectToDB only wires the process's
 * settings and DefaultConnectEnv, the environment built on the API client, into ConnectToDBWith,
 * where all the logic lives. The only state shared between calls is the counter g_calls. Only the
 * first call prints the credentials sources and sends a check-in after connecting.
 */
#include "agents/metricagent/connect.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/checkin/checkin.h"
#include "agents/common/errlogger.h"
#include "agents/common/fatal.h"
#include "agents/common/variations.h"
#include "agents/features/features.h"
#include "agents/metricagent/features.h"
#include "agents/metricagent/options/options.h"
#include "agents/metricagent/startup.h"
#include "api-client/client.h"
#include "core/os/trusted.h"
#include "core/uptime/uptime.h"
#include "kit/scope.h"
#include "kit/task.h"
#include "kit/text.h"
#include "log/log.h"

namespace qz::metricagent {
namespace {

// Counts ConnectToDBWith calls across the process. Only the call that moves it from 0 sees
// first_call true, until ResetConnectCallsForTest sets it back.
std::atomic<int64_t> g_calls{0};
constexpr const char* kAssertCondition = "agent.db.connection";

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// Strips spaces, tabs and line breaks at both ends; a string made only of those becomes "".
std::string Trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

const std::vector<std::chrono::seconds>& RetryPauses() {
  static const std::vector<std::chrono::seconds> p{std::chrono::seconds(5), std::chrono::seconds(10),
                                                   std::chrono::seconds(30), std::chrono::seconds(61)};
  return p;
}

// attempt is the number of API fetches already made in the call, -1 before the first, so the first
// fetch has no pause. For example, attempt 2 gives 30 s, and attempt 7 gives the last entry, 61 s.
std::chrono::nanoseconds NextRetryDelay(const std::vector<std::chrono::seconds>& pauses, int attempt) {
  if (attempt < 0 || pauses.empty()) return std::chrono::nanoseconds(0);
  if (static_cast<size_t>(attempt) < pauses.size()) return pauses[attempt];
  return pauses.back();
}

std::string KeyList(const Credentials& c) {
  std::vector<std::string> keys;
  // Example: {"host":"h","pass":""} gives "(host,pass*)". This tells which keys were set without
  // showing any value.
  for (const auto& [k, v] : c) keys.push_back(v.empty() ? k + "*" : k);  // std::map: byte order
  return "(" + Join(keys, ",") + ")";
}

std::string ScrubPassword(std::string text, const std::string& pass) {
  if (pass.empty()) return text;
  // The search resumes just past the inserted "****", so the replacement itself is not searched
  // again. For example, pass "abc" in "abc=abc" gives "****=****".
  for (size_t at = text.find(pass); at != std::string::npos; at = text.find(pass, at + 4)) {
    text.replace(at, pass.size(), "****");
  }
  return text;
}

std::string AssertJSON(uint64_t host_id, uint32_t check_ts, bool passed, const std::string& severity,
                       const std::string& message) {
  // ordered_json keeps insertion order, which is how the fields come out in this order.
  nlohmann::ordered_json a;
  a["id"] = 0;
  a["host"] = host_id;
  a["assertType"] = 0;
  a["checkTs"] = check_ts;
  a["lastSeen"] = 0;
  a["passed"] = passed;
  a["suppressed"] = 0;
  a["userSuppressed"] = 0;
  a["condition"] = kAssertCondition;
  a["message"] = message;
  a["severity"] = severity;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  list.push_back(std::move(a));
  // Compact output. Invalid UTF-8 in a message, such as driver text, is replaced instead of making
  // dump throw.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ConnectEnv DefaultConnectEnv() {
  ConnectEnv env;
  env.get_credentials = [](int64_t host, const std::string& type, Credentials* out, std::string* source) {
    auto* c = APIClient();
    if (c == nullptr) return std::pair<int, kit::Error>(0, kit::Error("no API client"));
    api_client::StringMap m;
    auto r = c->Hosts.GetCredentials(host, type, &m, source);
    // The output map is only overwritten on success, so a failed call leaves *out as the caller
    // passed it.
    if (!r.error) *out = Credentials(m.begin(), m.end());
    return std::pair<int, kit::Error>(r.status_code(), r.error);
  };
  env.set_credentials = [](int64_t host, const std::string& type, const Credentials& creds) {
    auto* c = APIClient();
    if (c == nullptr) return std::pair<int, kit::Error>(0, kit::Error("no API client"));
    api_client::StringMap m(creds.begin(), creds.end());
    auto r = c->Hosts.SetCredentials(host, type, m);
    return std::pair<int, kit::Error>(r.status_code(), r.error);
  };
  env.post_assert = [](const std::string& json) {
    auto* c = APIClient();
    if (c == nullptr) return kit::Error("no API client");
    return c->Asserts.Create(json).error;
  };
  env.uptime = [] { return uptime::GetUptimeSeconds(); };
  env.now = [] { return std::chrono::system_clock::now(); };
  env.pause = [](std::chrono::nanoseconds d, kit::Channel<bool>& stop) {
    if (stop.closed()) return true;
    auto deadline = std::chrono::steady_clock::now() + d;
    // A stop channel that is already closed wins even over a zero delay. A zero or negative delay
    // returns at once without waiting on the channel, so a stop value sent then is only seen at a
    // later pause.
    if (d <= std::chrono::nanoseconds(0)) return false;
    auto v = stop.recv_until(deadline);
    return v.has_value() || stop.closed();
  };
  env.fatal = [](const std::string& message) { common::Fatalf(2, "{}", message); };
  env.send_checkin = [](int64_t host) { checkin::Send(host); };
  return env;
}

void ResetConnectCallsForTest() { g_calls.store(0); }

ConnectResult ConnectToDB(Connector& connector, const std::optional<Credentials>& defaults, kit::Channel<bool>& stop) {
  const auto& o = Settings();
  ConnectSettings s{o.credentials_file, o.binding, o.fetch_config, HostID()};
  return ConnectToDBWith(connector, defaults, stop, s, DefaultConnectEnv());
}

namespace {

// One attempt on a task of its own, so that a stop does not wait for a login that hangs (a
// server that accepts and never answers holds it for the driver's whole login time-out):
// the attempt is then abandoned, and a connection it still opens is closed when it ends.
// Empty when stopped.
std::optional<Connector::Attempt> AttemptUnlessStopped(Connector& connector, const Credentials& creds,
                                                       const std::string& binding, kit::Channel<bool>& stop) {
  // Capacity 1 lets the attempt task's try_send succeed even after this function has returned and
  // nobody receives. The shared_ptr keeps the channel alive for that task.
  auto result = std::make_shared<kit::Channel<Connector::Attempt>>(1);
  // creds and binding are copied into the task because the caller's copies may be gone when an
  // abandoned attempt ends. Only the connector is held by reference, hence its lifetime rule.
  kit::spawn("connect-attempt", [&connector, creds, binding, result] {
    result->try_send(connector.TryConnecting(creds, binding));
  });
  for (;;) {
    int which = kit::select({result.get(), &stop});
    if (which == 0) {
      // A wake with nothing to receive goes back to waiting instead of being taken as a stop.
      if (auto got = result->try_recv()) return got;
      continue;
    }
    return std::nullopt;
  }
}

}  // namespace

ConnectResult ConnectToDBWith(Connector& connector, const std::optional<Credentials>& defaults,
                              kit::Channel<bool>& stop, const ConnectSettings& settings, const ConnectEnv& env) {
  // fetch_add returns the previous count, so exactly one call per process, or per reset, sees 0.
  const bool first_call = g_calls.fetch_add(1) == 0;
  auto state = checkin::Start("connectToDB");
  common::ErrLogger errlog("ConnectToDB:", std::chrono::seconds(600), true);
  features::FeaturePtr feature = DBConnectionFeature();
  const std::string host_type = connector.HostType();
  bool connected = false;

  // Runs on every return, stops included, and closes the check-in state. After the first call's
  // success it sends one check-in on its own task, so the caller is not delayed.
  kit::ScopeGuard finish([&] {
    state->Exit();
    if (connected && first_call) {
      auto send = env.send_checkin;
      int64_t host = settings.host_id;
      if (send) kit::spawn("connectToDB.checkin", [send, host] { send(host); });
    }
  });

  auto post = [&](bool passed, const std::string& severity, const std::string& message) {
    // Whole seconds since the epoch, narrowed to 32 bits for checkTs.
    auto ts = static_cast<uint32_t>(std::chrono::system_clock::to_time_t(env.now()));
    if (kit::Error err = env.post_assert(AssertJSON(static_cast<uint64_t>(settings.host_id), ts, passed, severity,
                                                    message))) {
      return err;
    }
    return kit::Error();
  };

  // The file part, once per call.
  std::vector<std::string> file_notes;
  std::optional<Credentials> file_creds;
  mode_t file_mode = 0;
  std::vector<std::string> unknown_keys;
  // On error the container is not used. The mode and the unknown keys are read only when there was
  // no error.
  auto [container, ferr] = common::newCredsContainer(settings.credentials_file, &file_mode, &unknown_keys);
  const std::string file_name = kit::outside_text(settings.credentials_file);
  if (ferr) {
    file_notes.push_back(fmt::format("[file] {}", ferr.message()));
    // The agent then goes on without the file's credentials, which the operator meant it to
    // use: a file that is there and cannot be used is said aloud, not only among the
    // sources. Only a file that is not there at all (a "%h" path of a host without one) is
    // not.
    if (ferr.code() != ENOENT && ferr.code() != ENOTDIR) {
      log::Warn("credentials file not used: " + kit::outside_text(ferr.message()));
    }
  } else if ((file_mode & (S_IRGRP | S_IROTH)) != 0) {
    log::Warnf("credentials file {} is readable by others (mode {:04o}), and it holds a password", file_name,
               file_mode);
  }
  if (!ferr && !unknown_keys.empty()) {
    log::Warnf("credentials file {}: the agent reads no key {} (it reads host, port, user, pass, db, sslEnabled, "
               "sslMode, sslCA, root, awsRDSInstanceId and awsRegion)",
               file_name, kit::outside_text(Join(unknown_keys, ", ")));
  }
  // What the file's entries were looked up by, for the line that says none matched.
  std::vector<std::string> looked_up;
  if (!ferr && container->Len() > 0) {
    file_notes.push_back(fmt::format("[file] {} credentials", container->Len()));
    if (!settings.binding.empty()) {
      std::string b = settings.binding;
      size_t start = 0;
      // binding is a comma-separated list of host:port items tried in order, and the first one the
      // file matches wins. A trailing comma yields an empty item, which is noted as an invalid
      // binding.
      while (start <= b.size()) {
        size_t comma = b.find(',', start);
        std::string item = b.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // With no further comma, start jumps past the end, so the loop stops after this item.
        start = comma == std::string::npos ? b.size() + 1 : comma + 1;
        // Splitting at the last colon keeps any colons in the host: "[::1]:5432" gives host
        // "[::1]" and port "5432". Items with no colon or an empty side are noted and skipped.
        size_t colon = item.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == item.size()) {
          file_notes.push_back(fmt::format("invalid binding {}", kit::quote(item)));
          continue;
        }
        std::string host = Trim(item.substr(0, colon)), port = Trim(item.substr(colon + 1));
        if (host.empty() || port.empty()) {
          file_notes.push_back(fmt::format("invalid binding {}", kit::quote(item)));
          continue;
        }
        looked_up.push_back(fmt::format("binding {}:{}", host, port));
        if (auto c = container->GetCredsForHostPort({host, port})) {
          file_notes.push_back(fmt::format("[file] binding {}:{} matches {}", host, port, KeyList(*c)));
          file_creds = std::move(*c);
          break;
        }
      }
    }
    if (!file_creds) {
      // An entry with empty host and port is the file's catch-all, used only when no binding
      // matched.
      if (auto c = container->GetCredsForHostPort({"", ""})) {
        file_notes.push_back("[file] using catch-all " + KeyList(*c));
        file_creds = std::move(*c);
      }
    }
  }

  // attempt counts API fetches over the whole call, so the pauses keep growing across cycles
  // rather than restarting in each one.
  int attempt = -1;
  int quiet_cycles = 0;  // cycles without API fetches, paced all the same
  std::string last_sources;
  bool said_no_match = false, said_no_creds = false;

  for (bool first_cycle = true;; first_cycle = false) {
    std::vector<std::string> notes = file_notes;
    // A non-negative attempt means an earlier cycle ran a fetch and ended without a connection.
    // The check-in state and the feature report the trouble before this cycle's fetch.
    if (attempt >= 0) {
      state->Unfinished("");
      if (feature) feature->SetStateExtra(features::SetupRequired, features::SeverityError,
                                          "Can't connect to DB; check credentials");
    }

    std::optional<Credentials> api_creds;
    if (settings.fetch_config) {
      for (;;) {
        // A stop during the pause ends the call with an empty result.
        if (env.pause(NextRetryDelay(RetryPauses(), attempt), stop)) return {};
        Credentials m;
        std::string source;
        auto [status, err] = env.get_credentials(settings.host_id, host_type, &m, &source);
        ++attempt;
        if (!err && !m.empty()) {
          notes.push_back(fmt::format("[api] {} {}", source, KeyList(m)));
          // source and source_db travel in the map. source_db keeps the API's database name even
          // if the file later overrides "db".
          m["source"] = source;
          m["source_db"] = common::Get(m, "db");
          std::string h = common::Get(m, "host"), p = common::Get(m, "port");
          if (!h.empty() && !p.empty() && container) {
            looked_up.push_back(fmt::format("the API's {}:{}", h, p));
            if (auto fc = container->GetCredsForHostPort({h, p})) {
              notes.push_back(fmt::format("[file] API {}:{} matches {}", h, p, KeyList(*fc)));
              if (!file_creds) file_creds = Credentials{};
              // The file's entry for the API's host and port is laid over any binding or catch-all
              // match, key by key.
              for (auto& [k, v] : *fc) (*file_creds)[k] = v;
            }
          }
          api_creds = std::move(m);
          break;
        }
        // No error and an empty map means there are no API credentials. The cycle goes on with the
        // file's credentials or the defaults.
        if (!err) break;  // an empty map
        // A 404 while the file supplies credentials is expected, so it is not passed to the error
        // logger.
        if (status == 404 && file_creds) {
          notes.push_back("[api] no creds");
          break;
        }
        if (status != 0) {
          errlog.Update(kit::Error(fmt::format("HTTP {} can't get credentials: {}", status, err.message())));
        } else {
          errlog.Update(err);
        }
        // Only 404 and 200 end the fetching with an error. Any other status, including 0 for no
        // response, is retried after the next pause.
        if (status == 404 || status == 200) break;
      }
    } else if (!first_cycle) {
      // Without API fetches the only way into another cycle is a failed monitoring-user
      // set-up; pace it as the fetches would be, and honour the stop channel.
      if (env.pause(NextRetryDelay(RetryPauses(), quiet_cycles++), stop)) return {};
    }

    // Merge: the file's keys win.
    Credentials merged;
    bool have_merged = false;
    if (api_creds) {
      merged = *api_creds;
      have_merged = true;
    }
    if (file_creds) {
      for (auto& [k, v] : *file_creds) merged[k] = v;
      // Any file contribution marks the merged set as "file", even when the API supplied most of
      // the keys.
      merged["source"] = "file";
      have_merged = true;
    }
    // The defaults are used only when neither the API nor the file gave anything. An empty result
    // still goes on to an attempt, which fails.
    Credentials creds = !merged.empty() ? merged : defaults.value_or(Credentials{});
    if (!file_creds && container && container->Len() > 0 && !said_no_match) {
      // Entries for other servers only: the operator's file has no say in this connection.
      said_no_match = true;
      std::sort(looked_up.begin(), looked_up.end());
      looked_up.erase(std::unique(looked_up.begin(), looked_up.end()), looked_up.end());
      log::Warnf("credentials file {}: none of its {} entries matches the server (looked up by {}); its credentials "
                 "are not used",
                 file_name, container->Len(),
                 kit::outside_text(looked_up.empty() ? std::string("no binding and no host and port from the API")
                                                     : Join(looked_up, ", ")));
    }
    if (creds.empty() && !said_no_creds) {
      // Nothing to log in with: every attempt fails, and nothing is monitored meanwhile.
      said_no_creds = true;
      log::Warnf("no database credentials: {}; set \"host\", \"port\", \"user\" and \"pass\" in a JSON "
                 "file named by -credentials-file{}",
                 settings.credentials_file.empty() ? "no credentials file is set"
                                                   : "the credentials file " + file_name + " gives none",
                 settings.fetch_config ? fmt::format(", or the host's database credentials in the API (host {})",
                                                     settings.host_id)
                                       : std::string());
    }
    const std::string pass = common::Get(creds, "pass");

    // Credentials from the environment never start the user set-up; otherwise root "true" asks the
    // driver to create a monitoring user. A failure at either step ends the cycle through
    // continue, and the next cycle is paced.
    if (common::Get(creds, "source") != "environment" && common::Get(creds, "root") == "true") {
      auto [user_creds, serr] = connector.SetupUser(creds, settings.binding);
      if (serr) {
        std::string text = ScrubPassword(serr.message(), pass);
        log::Warn(text);
        if (kit::Error perr = post(false, "warn",
                                   "Could not setup monitoring-user using provided root credentials: " + text)) {
          log::Warn("error sending connection assert: " + perr.message());
        }
        continue;
      }
      auto [status, err] = env.set_credentials(settings.host_id, host_type, user_creds);
      // Only 200 and 204 count as stored. The new user's credentials are used only after the API
      // holds them.
      if (err || (status != 200 && status != 204)) {
        log::Warnf("error setting monitoring user credentials in the API (http status {}): {}", status,
                   err ? ScrubPassword(err.message(), pass) : std::string("<nil>"));
        continue;
      }
      creds = std::move(user_creds);
    }
    const std::string used_pass = common::Get(creds, "pass");

    if (first_call) {
      std::string sources = [&] {
        std::string out;
        for (size_t i = 0; i < notes.size(); ++i) out += (i ? ", " : "") + notes[i];
        return out;
      }();
      // Printed only when the sources text differs from the previous cycle's, so retries do not
      // repeat the same line.
      if (sources != last_sources) {
        log::Print("credentials sources: " + sources);
        log::Debug("base credentials: " + GoSyntaxMap(common::MaskPass(creds)));
        last_sources = sources;
      }
    }

    auto attempt_result = AttemptUnlessStopped(connector, creds, settings.binding, stop);
    // A stop arrived while the attempt ran, so the call returns an empty connection.
    if (!attempt_result) return {};
    Connector::Attempt& got = *attempt_result;
    if (got.connection) {
      state->Ok();
      connected = true;
      if (feature) feature->SetState(features::Ok);
      (void)post(true, "warn", "Connected to the database successfully.");
      return {got.connection, got.creds};
    }
    // The text is scrubbed of both passwords because the set-up may have replaced the password,
    // and driver text may contain either one.
    std::string err_text = kit::outside_text(ScrubPassword(ScrubPassword(got.error.message(), used_pass), pass));
    // Without API fetches there is no later source of credentials to wait for, so a failed attempt
    // ends the process.
    if (!settings.fetch_config) {
      env.fatal(fmt::format("cannot connect to db @ {{{}}} + {{{}}} : {}", common::LoggingDSN(creds),
                            settings.binding, err_text));
      return {};  // only a test's fatal returns
    }
    // An assert is posted after 300 s of uptime, or earlier only when the merged credentials came
    // from a source other than the environment. Defaults alone during start-up post nothing.
    bool alert = env.uptime() > 300 || (have_merged && common::Get(merged, "source") != "environment");
    if (alert) {
      std::string message =
          have_merged ? fmt::format("Could not connect to database using provided {} credentials: {}",
                                    common::Get(merged, "source"), err_text)
                      : std::string("Did not find any credentials for connecting to the database.");
      if (kit::Error perr = post(false, "crit", message)) {
        log::Warn("error sending connection assert: " + perr.message());
      }
    }
  }
}

}  // namespace qz::metricagent
