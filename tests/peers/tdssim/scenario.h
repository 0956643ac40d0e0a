// What the simulated server answers: rules that match statements by a text
// fragment, the responses they give, the login policy and the server settings.
// A Scenario is a plain value; it is read from JSON (see README.md beside this file
// for the format) or built in C++ by tests. The running state of the rules (how
// often each matched) lives in the Server, not here.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tokens.h"

namespace qz::tdssim {

enum class RowFormat { Auto, Row, Nbc };  // Auto: NBCROW for rows holding a NULL

struct ResultSet {
  std::vector<ColumnSpec> columns{};
  std::vector<std::vector<nlohmann::json>> rows{};
  RowFormat format = RowFormat::Auto;
};

struct Response {
  std::vector<ServerMessage> infos;    // INFO tokens, sent first
  std::vector<ResultSet> results;
  std::vector<ServerMessage> errors;   // ERROR tokens after the results, in this order
  int delay_ms = 0;                    // before the reply; an attention cuts it short
  int row_delay_ms = 0;                // between rows; an attention stops the rows
  int attention_ack_ms = 0;            // an attention cutting this reply is acknowledged
                                       // this long after it arrives (a loaded server)
  int drop_after_rows = -1;            // close the connection after this many rows in all
  bool drop = false;                   // close the connection instead of replying
  int freeze_ms = 0;                   // the whole server stops answering this long, this
                                       // reply first (see Freeze in transport.h)
  std::optional<int32_t> return_status;   // RPC only; 0 when unset
  std::optional<uint64_t> rows_affected;  // DONE count of a reply without result sets
  std::string use_database;               // switch the session's database first

  // Shorthands for tests.
  static Response rows(std::vector<ColumnSpec> cols, std::vector<std::vector<nlohmann::json>> rows);
  static Response fail(int32_t number, uint8_t severity, std::string text, uint8_t state = 1);
  static Response empty() { return {}; }
};

// Builds a column from a type name such as "nvarchar(50)"; throws std::invalid_argument.
ColumnSpec column(std::string name, std::string_view type, std::string_view collation = {});

enum class StatementKind { Any, Batch, Rpc };

struct Rule {
  std::string name{};   // for replacing the rule at run time; may be empty
  std::string match{};  // case-insensitive fragment of the statement; empty matches all
  StatementKind kind = StatementKind::Any;
  std::vector<Response> responses{};  // the n-th match gets the n-th response
  bool cycle = false;  // past the last response: start over (true) or repeat the last
  int times = 0;       // the rule stops matching after this many matches; 0 = never
  // When set, the rule answers statements that read texts by sql_handle (one handle, or a
  // VALUES list of them; see README.md) with the texts of this table, by handle ("0x..."
  // hex, any case); a handle missing from it has none. The response gives the rest of the
  // reply (delays, messages).
  std::optional<std::map<std::string, std::string>> sql_texts{};
};

struct LoginPolicy {
  std::map<std::string, std::string> accounts{};  // when set, only these user/password pairs log in
  std::vector<std::string> refuse_users{};
  int refuse_first = 0;  // the first N login attempts fail whoever makes them
  // When set, a login whose server name is none of these (case-insensitive) gets error
  // 40532, as from Azure SQL's gateway, which routes on that name.
  std::vector<std::string> server_names{};
  ServerMessage error{18456, 14, 1, "Login failed for user '%u'.", "", 1};  // %u: the user name
  // Above 0: that many refused passwords of an account in a row lock it, as a server whose
  // logins follow an account-lockout policy does. A locked account's logins fail with 18486,
  // the right password or not, and it stays locked when the policy is set again.
  int lockout_threshold = 0;
};

enum class Encryption {
  Off,    // no TLS offered (ENCRYPT_NOT_SUP)
  On,     // as the client asks: login only, everything, or nothing
  Force,  // everything encrypted (ENCRYPT_ON), as with "force encryption"
};

// The rights every login holds, for a scenario that models them; the names as
// sys.fn_my_permissions lists them ("VIEW SERVER STATE", "ALTER ANY EVENT SESSION", ...).
struct Permissions {
  std::vector<std::string> server{};
  std::vector<std::string> database{};
};

struct ServerSettings {
  std::string name = "TDSSIM";
  std::string version = "15.0.2000.5";  // major.minor.build(.revision)
  std::string edition = "Developer Edition (64-bit)";
  int engine_edition = 3;
  std::string default_database = "master";
  std::optional<Encryption> encryption;  // unset: On with a certificate, Off without
  int max_connections = 64;       // logins past this get error 17809
  int restart_after_ms = 0;       // a restart this long after start (0 = none)
  int restart_every_ms = 0;       // and then again at this interval (0 = once)
  int restart_down_ms = 0;        // connections are refused this long after a restart
  bool builtins = true;           // answer SET/USE/@@spid/SERVERPROPERTY/... by default
  // Set: the server checks these rights (server editions only) and answers
  // fn_my_permissions from them. Unset: everything is permitted and the rules answer.
  std::optional<Permissions> permissions;
};

struct Scenario {
  ServerSettings server;
  LoginPolicy logins;
  std::vector<Rule> rules;
  // Reply to statements that neither a rule nor a built-in answer knows. Unset: the
  // error a real server raises for the statement's shape (208 for an unknown object,
  // 2812 for an unknown procedure).
  std::optional<Response> unmatched;
};

// All throw std::invalid_argument with the path of the offending element.
Scenario parse_scenario(const nlohmann::json& j);
Scenario load_scenario_file(const std::string& path);
Rule parse_rule(const nlohmann::json& j);
Response parse_response(const nlohmann::json& j);

}  // namespace qz::tdssim
