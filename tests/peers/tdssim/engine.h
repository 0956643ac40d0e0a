// The simulated server's decisions, apart from the wire: which response a statement
// gets (scenario rules first, then the built-in answers, then the default reply),
// whether a login is let in, and the rule table that tests change while the server
// runs. Safe to use from all connection threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "login.h"
#include "params.h"
#include "scenario.h"

namespace qz::tdssim {

// What a statement's answer may depend on besides its text.
struct SessionView {
  uint16_t spid = 0;
  std::string database;
  std::chrono::system_clock::time_point start_time;
};

class Engine {
 public:
  explicit Engine(Scenario s);

  // The response for a statement; never null. `params` are an RPC's bound parameters, named
  // (sp_executesql's statement and declaration left out).
  std::shared_ptr<const Response> reply_for(std::string_view text, StatementKind kind, const SessionView& s,
                                            const std::vector<RpcParam>& params = {});
  // The error that refuses this login, or nothing to let it in. `open_sessions`
  // counts the logged-in connections besides this one.
  std::optional<ServerMessage> check_login(const Login7& l, int open_sessions);

  void put_rule(Rule r);
  void append_rule(Rule r);
  bool remove_rule(const std::string& name);
  void set_rules(std::vector<Rule> rules);
  // The reply to statements nothing else knows; nothing restores the real server's errors.
  void set_unmatched(std::optional<Response> r);
  void set_login_policy(LoginPolicy p);
  // How often the named rule matched so far (0 for an unknown name).
  int hits(const std::string& name) const;

  const ServerSettings& settings() const { return settings_; }
  // The answers built into the simulator; nothing when the text is not one of them.
  std::optional<Response> builtin(std::string_view text, const SessionView& s) const;
  // The compile errors of a statement that uses columns or functions this server's
  // version lacks (207 per missing column, 195 for a missing function); nothing when
  // the version has them all.
  std::optional<Response> version_error(std::string_view text) const;
  // The TEXTSIZE that a batch of one SET TEXTSIZE statement sets (leading comments
  // aside); nothing for any other text.
  static std::optional<uint64_t> text_size_of(std::string_view text);
  // With the scenario's permissions set: fn_my_permissions answered from them, and the
  // errors of a statement the login lacks the rights for (300 and 297 for a server-state
  // view, 15151 or 15247 for event-session DDL); nothing when the statement may run.
  // `text` as received, `folded` as reply_for folds it.
  std::optional<Response> permission_reply(std::string_view text, std::string_view folded) const;
  // What a real server raises for a statement that names an object it does not have.
  static Response unknown_statement(std::string_view text, StatementKind kind);
  // Error 8003 for an RPC of more than 2,100 parameters (all of them, sp_executesql's own
  // two included); nothing within the limit.
  static std::optional<Response> rpc_params_limit(size_t params);
  // Error 10738 for a statement with a VALUES list of more than 1,000 rows; `folded` as
  // reply_for folds it.
  static std::optional<Response> values_limit(std::string_view folded);
  // The answer of a rule with a table of statement texts (sqltexts.cpp): `base` with the
  // rows of the texts the statement asks for by handle.
  static Response sql_texts_reply(std::string_view folded, const std::vector<RpcParam>& params,
                                  const std::map<std::string, std::string>& texts, Response base);

 private:
  struct Slot {
    Rule rule;
    std::vector<std::shared_ptr<const Response>> responses;
    std::string match_lower;
    int hits = 0;
  };
  static Slot make_slot(Rule r);

  const ServerSettings settings_;
  mutable std::mutex mu_;
  std::vector<Slot> rules_;
  std::shared_ptr<const Response> unmatched_;
  LoginPolicy logins_;
  int login_attempts_ = 0;
  // Refused passwords in a row per account (for the lockout); kept across policies.
  std::map<std::string, int> refused_in_a_row_;
};

}  // namespace qz::tdssim
