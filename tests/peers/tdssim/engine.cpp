/*
 * Decides the simulated server's answer to each statement and each login. reply_for folds the
 * text, then tries in order the VALUES-row limit, version-dependent compile errors, permission
 * errors, the rule table, the built-in answers and the unmatched reply, and falls back to
 * unknown_statement; the first that yields something wins. The rule slots and their hit counts,
 * the unmatched reply, the login policy and the login counters are guarded by mu_ in the methods
 * that touch them. settings_ is const and read without the lock. make_slot normalizes each rule
 * once, so matching does no further work per statement.
 */
#include "engine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace qz::tdssim {

using nlohmann::json;

namespace {

// Lower case with runs of white space folded to one space, so that a fragment
// matches however the client wrapped the statement.
std::string fold(std::string_view s) {
  // Leading and trailing white space is dropped: "  SELECT\n\t*  FROM t " folds to "select * from
  // t".
  std::string r;
  r.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = true;
      continue;
    }
    if (space && !r.empty()) r += ' ';
    space = false;
    r += char(std::tolower(static_cast<unsigned char>(c)));
  }
  return r;
}

std::string replace_user(std::string text, const std::string& user) {
  // The search resumes after the inserted name, so a user name that itself contains "%u" is not
  // expanded again.
  for (size_t at = text.find("%u"); at != std::string::npos; at = text.find("%u", at + user.size()))
    text.replace(at, 2, user);
  return text;
}

bool word_at(const std::string& t, size_t at, size_t n) {
  auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // True when neither neighbour is a letter, digit or underscore. "server" inside "sys.servers"
  // fails because an 's' follows it.
  return (at == 0 || !part(t[at - 1])) && (at + n >= t.size() || !part(t[at + n]));
}

bool has_word(const std::string& t, std::string_view w) {
  // Every occurrence is tried, so a later whole-word use still counts after an earlier embedded
  // one.
  for (size_t at = t.find(w); at != std::string::npos; at = t.find(w, at + 1))
    if (word_at(t, at, w.size())) return true;
  return false;
}

// Columns and functions that arrived with a later major version of SQL Server. Azure SQL
// Database (engine edition 5) and Azure SQL Managed Instance (8) report major 12 but have
// them all.
struct Since {
  const char* view;  // the statement must read this view (empty: any statement)
  // The column or function name as it appears in folded text.
  const char* name;
  // The first major version that has the name.
  int major;
  // Functions count only when used as a call, the name followed by '('.
  bool function;
};
constexpr Since kSince[] = {
    {"sys.dm_xe_sessions", "buffer_processed_count", 14, false},
    {"sys.dm_xe_sessions", "total_bytes_generated", 14, false},
    {"", "compress", 13, true},
};

// The views whose reading needs the server-state permission: VIEW SERVER STATE, and from
// SQL Server 2022 (major 16) VIEW SERVER PERFORMANCE STATE, which VIEW SERVER STATE implies.
constexpr const char* kServerStateViews[] = {
    "sys.dm_os_sys_info",         "sys.dm_io_pending_io_requests", "sys.dm_os_wait_stats",
    "sys.dm_io_virtual_file_stats", "sys.dm_os_performance_counters", "sys.dm_os_buffer_descriptors",
    "sys.dm_exec_connections",    "sys.dm_exec_sql_text",          "sys.dm_exec_text_query_plan",
    "sys.dm_exec_query_stats",    "sys.dm_exec_procedure_stats",   "sys.dm_xe_sessions",
    "sys.dm_xe_session_targets",  "sys.server_event_sessions",
};

bool holds(const std::vector<std::string>& list, std::string_view p) {
  // Compares folded forms, so case and spacing are ignored.
  return std::any_of(list.begin(), list.end(), [&](const std::string& g) { return fold(g) == fold(p); });
}

// The login's server permissions as fn_my_permissions lists them: with those implied by
// VIEW SERVER STATE from 2022 on, in ascending order.
std::vector<std::string> effective_server(const Permissions& p, int major) {
  std::vector<std::string> out = p.server;
  // From major 16 on, VIEW SERVER STATE adds the two permissions it implies, unless they are
  // already listed.
  if (major >= 16 && holds(out, "VIEW SERVER STATE")) {
    for (const char* implied : {"VIEW SERVER PERFORMANCE STATE", "VIEW SERVER SECURITY STATE"})
      if (!holds(out, implied)) out.push_back(implied);
  }
  // Sorted by folded text, so the order ignores case.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return fold(a) < fold(b); });
  return out;
}

// The word after "EVENT SESSION" in the statement as received (the session's name).
std::string session_name(std::string_view text) {
  // Matched on the text as received, so the name keeps its case: "ALTER EVENT SESSION Mon ON
  // SERVER" gives "Mon". The name is empty when there is no match.
  static const std::regex re(R"(event\s+session\s+(\S+))", std::regex::icase);
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, re)) return "";
  return m[1].str();
}

}  // namespace

std::optional<Response> Engine::permission_reply(std::string_view text, std::string_view folded) const {
  // With no permissions configured, or on edition 5, every statement may run.
  if (!settings_.permissions || settings_.engine_edition == 5) return std::nullopt;
  const Permissions& p = *settings_.permissions;
  const std::string t(folded);
  // atoi reads the leading major number of the version string: "15.0.2000" gives 15.
  const int major = std::atoi(settings_.version.c_str());
  for (const char* scope : {"server", "database"}) {
    // Matched on folded text, so the call must read exactly "fn_my_permissions(null, 'server')"
    // after folding, with no space before the parenthesis.
    if (t.find(std::string("fn_my_permissions(null, '") + scope + "')") == std::string::npos) continue;
    std::vector<std::string> names =
        *scope == 's' ? effective_server(p, settings_.engine_edition == 8 ? 16 : major) : p.database;
    // The database list is sorted by plain byte order, unlike the case-insensitive server list.
    if (*scope == 'd') std::sort(names.begin(), names.end());
    std::vector<std::vector<json>> rows;
    for (auto& n : names) rows.push_back({n});
    return Response::rows({column("permission_name", "nvarchar(60)")}, std::move(rows));
  }
  const bool control = holds(p.server, "CONTROL SERVER");
  for (const char* verb : {"create", "alter", "drop"}) {
    // DDL is recognized by "<verb> event session " plus the word "server" anywhere in the
    // statement.
    if (t.find(std::string(verb) + " event session ") == std::string::npos || !has_word(t, "server")) continue;
    if (control || holds(p.server, "ALTER ANY EVENT SESSION")) return std::nullopt;
    // CREATE is refused with 15247; ALTER and DROP get 15151 naming the session.
    if (*verb == 'c') return Response::fail(15247, 16, "User does not have permission to perform this action.");
    return Response::fail(15151, 16,
                          std::string("Cannot ") + verb + " the event session '" + session_name(text) +
                              "', because it does not exist or you do not have permission.",
                          2);
  }
  // Managed Instance (8) reports major 12 but checks rights as 2022 does.
  const bool split = major >= 16 || settings_.engine_edition == 8;
  const char* needed = split ? "VIEW SERVER PERFORMANCE STATE" : "VIEW SERVER STATE";
  // VIEW SERVER STATE always suffices; from major 16 on, or on edition 8, VIEW SERVER PERFORMANCE
  // STATE alone does too.
  if (control || holds(p.server, needed) || holds(p.server, "VIEW SERVER STATE")) return std::nullopt;
  // The first server-state view named as a whole word triggers errors 300 and 297, in that order.
  for (const char* view : kServerStateViews) {
    if (!has_word(t, view)) continue;
    Response r;
    r.errors.push_back({300, 14, 1, std::string(needed) + " permission was denied on object 'server', database 'master'.", "", 1});
    r.errors.push_back({297, 16, 1, "The user does not have permission to perform this action.", "", 1});
    return r;
  }
  return std::nullopt;
}

std::optional<Response> Engine::version_error(std::string_view folded) const {
  // Editions 5 and 8 have every entry of kSince.
  if (settings_.engine_edition == 5 || settings_.engine_edition == 8) return std::nullopt;
  const std::string t(folded);
  const int major = std::atoi(settings_.version.c_str());
  Response r;
  for (const Since& s : kSince) {
    // Entries skipped: those the version already has, and those whose view the statement does not
    // read. At major 13, "select buffer_processed_count from sys.dm_xe_sessions" keeps the first
    // entry.
    if (major >= s.major || (*s.view && !has_word(t, s.view))) continue;
    if (s.function) {
      for (size_t at = t.find(s.name); at != std::string::npos; at = t.find(s.name, at + 1)) {
        size_t after = at + strlen(s.name);
        while (after < t.size() && t[after] == ' ') ++after;
        if (word_at(t, at, strlen(s.name)) && after < t.size() && t[after] == '(') {
          std::string upper(s.name);
          for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
          // One 195 per function entry; the break stops after the first call found.
          r.errors.push_back({195, 15, 10, "'" + upper + "' is not a recognized built-in function name.", "", 1});
          break;
        }
      }
    } else if (has_word(t, s.name)) {
      // One 207 per missing column, so a statement naming both columns gets two errors.
      r.errors.push_back({207, 16, 1, std::string("Invalid column name '") + s.name + "'.", "", 1});
    }
  }
  if (r.errors.empty()) return std::nullopt;
  return r;
}

Engine::Engine(Scenario s)
    : settings_(s.server),
      unmatched_(s.unmatched ? std::make_shared<const Response>(std::move(*s.unmatched)) : nullptr),
      logins_(std::move(s.logins)) {
  for (auto& r : s.rules) rules_.push_back(make_slot(std::move(r)));
}

Engine::Slot Engine::make_slot(Rule r) {
  Slot s;
  // Every slot has at least one response, which keeps n - 1 and the modulo in reply_for valid.
  if (r.responses.empty()) r.responses.push_back(Response{});
  for (auto& resp : r.responses) s.responses.push_back(std::make_shared<const Response>(std::move(resp)));
  r.responses.clear();
  s.match_lower = fold(r.match);
  // Handles compare as the texts reply writes them: upper-case digits after "0x".
  if (r.sql_texts) {
    std::map<std::string, std::string> texts;
    for (auto& [h, text] : *r.sql_texts) {
      std::string k = h;
      // Upper-cases from index 2 on, leaving the prefix as given: "0xab1f" becomes "0xAB1F". When
      // two handles differ only in case, the later one wins.
      for (size_t i = 2; i < k.size(); ++i) k[i] = char(std::toupper(static_cast<unsigned char>(k[i])));
      texts[k] = std::move(text);
    }
    r.sql_texts = std::move(texts);
  }
  s.rule = std::move(r);
  return s;
}

std::shared_ptr<const Response> Engine::reply_for(std::string_view text, StatementKind kind, const SessionView& sv,
                                                  const std::vector<RpcParam>& params) {
  std::string t = fold(text);
  // These three checks run before any rule, so a rule cannot override them.
  if (auto e = values_limit(t)) return std::make_shared<const Response>(std::move(*e));
  if (auto e = version_error(t)) return std::make_shared<const Response>(std::move(*e));
  if (auto p = permission_reply(text, t)) return std::make_shared<const Response>(std::move(*p));
  {
    std::lock_guard lk(mu_);
    for (auto& s : rules_) {
      if (s.rule.kind != StatementKind::Any && s.rule.kind != kind) continue;
      // A rule with a positive times stops matching after that many hits, letting later rules
      // match.
      if (s.rule.times > 0 && s.hits >= s.rule.times) continue;
      // The rule's text is a substring test against the folded statement.
      if (t.find(s.match_lower) == std::string::npos) continue;
      size_t n = s.responses.size();
      // Cycling wraps: with 3 responses and 4 hits, index 1. Otherwise the index stops at the
      // last: with 4 hits, index 2.
      size_t i = s.rule.cycle ? size_t(s.hits) % n : std::min(size_t(s.hits), n - 1);
      ++s.hits;
      if (s.rule.sql_texts) {
        // A rule with statement texts builds a fresh response each time, from the chosen one as
        // its base.
        return std::make_shared<const Response>(sql_texts_reply(t, params, *s.rule.sql_texts, *s.responses[i]));
      }
      return s.responses[i];
    }
  }
  // Built-in answers run without the lock; they read only settings and the session.
  if (settings_.builtins)
    if (auto b = builtin(text, sv)) return std::make_shared<const Response>(std::move(*b));
  {
    std::lock_guard lk(mu_);
    // Read under the lock because set_unmatched may replace it concurrently.
    if (unmatched_) return unmatched_;
  }
  return std::make_shared<const Response>(unknown_statement(text, kind));
}

std::optional<ServerMessage> Engine::check_login(const Login7& l, int open_sessions) {
  std::lock_guard lk(mu_);
  // Every attempt is counted before any check, refused ones included; set_login_policy resets the
  // count.
  int attempt = ++login_attempts_;
  auto refuse = [&] {
    ServerMessage m = logins_.error;
    m.text = replace_user(m.text, l.user);
    return m;
  };
  // Server names are compared ASCII case-insensitively, and a mismatch gives 40532 before any
  // other check.
  if (!logins_.server_names.empty()) {
    auto lower = [](std::string v) {
      for (auto& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
      return v;
    };
    const std::string name = lower(l.server);
    if (std::none_of(logins_.server_names.begin(), logins_.server_names.end(),
                     [&](const std::string& n) { return lower(n) == name; }))
      return ServerMessage{40532, 20, 1,
                           "Cannot open server \"" + l.server + "\" requested by the login. The login failed.", "", 1};
  }
  // refuse_first 2 refuses attempts 1 and 2 whoever logs in; attempt 3 goes on.
  if (attempt <= logins_.refuse_first) return refuse();
  // User names in refuse_users must match exactly, case included.
  if (std::find(logins_.refuse_users.begin(), logins_.refuse_users.end(), l.user) != logins_.refuse_users.end())
    return refuse();
  if (!logins_.accounts.empty()) {
    // The lock check comes before the password, so a locked account is refused with 18486 even
    // with the right password.
    const bool locked =
        logins_.lockout_threshold > 0 && refused_in_a_row_[l.user] >= logins_.lockout_threshold;
    if (locked) {
      return ServerMessage{18486, 14, 1,
                           replace_user("Login failed for user '%u' because the account is currently locked out. The "
                                        "system administrator can unlock it.",
                                        l.user),
                           "", 1};
    }
    auto it = logins_.accounts.find(l.user);
    if (it == logins_.accounts.end() || it->second != l.password) {
      ++refused_in_a_row_[l.user];
      return refuse();
    }
    // A correct password clears that account's run of refusals.
    refused_in_a_row_[l.user] = 0;
  }
  // open_sessions excludes this one, so with a maximum of 5 and 5 already open the login gets
  // 17809.
  if (open_sessions >= settings_.max_connections)
    return ServerMessage{17809, 20, 1,
                         "Could not connect because the maximum number of '" +
                             std::to_string(settings_.max_connections) +
                             "' user connections has already been reached. The system administrator can use "
                             "sp_configure to increase the maximum value. The connection has been closed.",
                         "", 1};
  return std::nullopt;
}

void Engine::put_rule(Rule r) {
  // The slot is built outside the lock.
  Slot s = make_slot(std::move(r));
  std::lock_guard lk(mu_);
  // A rule with the same name is replaced in place and its hit count restarts at 0. Otherwise the
  // rule goes first, ahead of all others.
  if (!s.rule.name.empty())
    for (auto& old : rules_)
      if (old.rule.name == s.rule.name) {
        old = std::move(s);
        return;
      }
  rules_.insert(rules_.begin(), std::move(s));
}

void Engine::append_rule(Rule r) {
  Slot s = make_slot(std::move(r));
  std::lock_guard lk(mu_);
  // Appended rules are tried last.
  rules_.push_back(std::move(s));
}

bool Engine::remove_rule(const std::string& name) {
  std::lock_guard lk(mu_);
  // Removes every slot with that name; an empty name removes the unnamed rules.
  auto n = std::erase_if(rules_, [&](const Slot& s) { return s.rule.name == name; });
  return n > 0;
}

void Engine::set_rules(std::vector<Rule> rules) {
  std::vector<Slot> slots;
  for (auto& r : rules) slots.push_back(make_slot(std::move(r)));
  std::lock_guard lk(mu_);
  // Replaces the whole table; all hit counts restart at 0.
  rules_ = std::move(slots);
}

void Engine::set_unmatched(std::optional<Response> r) {
  // A null pointer makes reply_for fall back to unknown_statement.
  auto p = r ? std::make_shared<const Response>(std::move(*r)) : nullptr;
  std::lock_guard lk(mu_);
  unmatched_ = std::move(p);
}

void Engine::set_login_policy(LoginPolicy p) {
  std::lock_guard lk(mu_);
  logins_ = std::move(p);
  // The per-account refusal counts are kept, so a lockout survives a new policy.
  login_attempts_ = 0;
}

int Engine::hits(const std::string& name) const {
  std::lock_guard lk(mu_);
  // The first slot with the name gives the count.
  for (const auto& s : rules_)
    if (s.rule.name == name) return s.hits;
  return 0;
}

}  // namespace qz::tdssim
