/*
 * Turns scenario JSON into a Scenario of server settings, login handling, rules and an unmatched
 * reply. load_scenario_file reads the file and folds in its includes, then parse_scenario puts the
 * named column lists from "types" into the rules and parses each section. Every helper takes a
 * `where` path such as scenario.rules[2].error[0], and every problem, from an unknown key to a
 * wrong JSON type, becomes std::invalid_argument with that path in front. A rule holds one or more
 * responses, each with result sets, messages, timing and connection actions.
 */
#include "scenario.h"

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace qz::tdssim {

using nlohmann::json;

namespace {

// Marked noreturn, so helpers that end in a catch calling it need no return after it.
[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw std::invalid_argument(where + ": " + what);
}

// Refuses keys outside `known`, so a typo in a scenario fails loudly instead of
// silently doing nothing.
void check_keys(const json& j, const std::string& where, std::initializer_list<const char*> known) {
  if (!j.is_object()) bad(where, "expected an object");
  std::set<std::string> k(known.begin(), known.end());
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!k.count(it.key())) bad(where, "unknown key \"" + it.key() + "\"");
}

template <class T>
T get(const json& j, const char* key, T def, const std::string& where) {
  // A missing key yields def; a key with the wrong JSON type is reported as where.key.
  if (!j.contains(key)) return def;
  try {
    return j.at(key).get<T>();
  } catch (const json::exception& e) {
    bad(where + "." + key, e.what());
  }
}

// Starts from the given m, so absent keys keep the caller's defaults; "class" fills severity.
ServerMessage parse_message(const json& j, const std::string& where, ServerMessage m) {
  check_keys(j, where, {"number", "class", "state", "message", "procedure", "line"});
  m.number = get<int32_t>(j, "number", m.number, where);
  m.severity = uint8_t(get<int>(j, "class", m.severity, where));
  m.state = uint8_t(get<int>(j, "state", m.state, where));
  m.text = get<std::string>(j, "message", m.text, where);
  m.procedure = get<std::string>(j, "procedure", m.procedure, where);
  m.line = get<int32_t>(j, "line", m.line, where);
  return m;
}

ColumnSpec parse_column(const json& j, const std::string& where) {
  try {
    // Three shapes: [name, type], [name, type, "not null"], or an object with name, type, optional
    // collation and nullable (default true).
    if (j.is_array() && j.size() == 2) return column(j[0].get<std::string>(), j[1].get<std::string>());
    if (j.is_array() && j.size() == 3) {
      if (j[2] != "not null") bad(where, "the third element of a column is \"not null\"");
      ColumnSpec c = column(j[0].get<std::string>(), j[1].get<std::string>());
      c.nullable = false;
      return c;
    }
    check_keys(j, where, {"name", "type", "collation", "nullable"});
    ColumnSpec c = column(get<std::string>(j, "name", "", where), get<std::string>(j, "type", "", where),
                          get<std::string>(j, "collation", "", where));
    c.nullable = get<bool>(j, "nullable", true, where);
    return c;
  } catch (const json::exception& e) {
    bad(where, e.what());
  } catch (const std::invalid_argument& e) {
    bad(where, e.what());
  }
}

ResultSet parse_result(const json& j, const std::string& where) {
  check_keys(j, where, {"columns", "rows", "row_format"});
  ResultSet r;
  if (!j.contains("columns") || !j["columns"].is_array()) bad(where, "a result needs \"columns\"");
  for (size_t i = 0; i < j["columns"].size(); ++i)
    r.columns.push_back(parse_column(j["columns"][i], where + ".columns[" + std::to_string(i) + "]"));
  if (j.contains("rows")) {
    if (!j["rows"].is_array()) bad(where + ".rows", "expected a list of rows");
    for (size_t i = 0; i < j["rows"].size(); ++i) {
      const json& row = j["rows"][i];
      // Each row must be a list with one cell per column; with no "rows" the result has no rows.
      if (!row.is_array() || row.size() != r.columns.size())
        bad(where + ".rows[" + std::to_string(i) + "]", "expected " + std::to_string(r.columns.size()) + " cells");
      // Cells are kept as raw JSON.
      r.rows.emplace_back(row.begin(), row.end());
    }
  }
  std::string f = get<std::string>(j, "row_format", "auto", where);
  if (f == "auto") r.format = RowFormat::Auto;
  else if (f == "row") r.format = RowFormat::Row;
  else if (f == "nbc") r.format = RowFormat::Nbc;
  else bad(where + ".row_format", "expected auto, row or nbc");
  return r;
}

Response parse_response_at(const json& j, const std::string& where) {
  check_keys(j, where, {"columns", "rows", "row_format", "result", "results", "error", "info", "delay_ms",
                        "row_delay_ms", "drop_after_rows", "drop", "return_status", "rows_affected",
                        "use_database", "freeze_ms", "attention_ack_ms"});
  Response r;
  // Inline top-level columns, rows and row_format form the first result, then "result", then each
  // entry of "results", in that order.
  if (j.contains("columns")) {
    json one;
    for (const char* k : {"columns", "rows", "row_format"})
      if (j.contains(k)) one[k] = j[k];
    r.results.push_back(parse_result(one, where));
  }
  if (j.contains("result")) r.results.push_back(parse_result(j["result"], where + ".result"));
  if (j.contains("results")) {
    if (!j["results"].is_array()) bad(where + ".results", "expected a list");
    for (size_t i = 0; i < j["results"].size(); ++i)
      r.results.push_back(parse_result(j["results"][i], where + ".results[" + std::to_string(i) + "]"));
  }
  if (j.contains("error")) {
    // A single object is treated as a list of one.
    json errors = j["error"].is_array() ? j["error"] : json::array({j["error"]});
    for (size_t i = 0; i < errors.size(); ++i)
      r.errors.push_back(parse_message(errors[i], where + ".error[" + std::to_string(i) + "]",
                                       ServerMessage{50000, 16, 1, "error", "", 1}));
  }
  if (j.contains("info")) {
    json infos = j["info"].is_array() ? j["info"] : json::array({j["info"]});
    for (size_t i = 0; i < infos.size(); ++i)
      r.infos.push_back(parse_message(infos[i], where + ".info[" + std::to_string(i) + "]", ServerMessage{0, 0, 1, "", "", 1}));
  }
  r.delay_ms = get<int>(j, "delay_ms", 0, where);
  r.row_delay_ms = get<int>(j, "row_delay_ms", 0, where);
  // Defaults to -1, and the negative-delay check below does not cover it.
  r.drop_after_rows = get<int>(j, "drop_after_rows", -1, where);
  r.drop = get<bool>(j, "drop", false, where);
  r.freeze_ms = get<int>(j, "freeze_ms", 0, where);
  r.attention_ack_ms = get<int>(j, "attention_ack_ms", 0, where);
  // Set only when present, so an absent key keeps Response's default.
  if (j.contains("return_status")) r.return_status = get<int32_t>(j, "return_status", 0, where);
  if (j.contains("rows_affected")) r.rows_affected = get<uint64_t>(j, "rows_affected", 0, where);
  r.use_database = get<std::string>(j, "use_database", "", where);
  if (r.delay_ms < 0 || r.row_delay_ms < 0 || r.freeze_ms < 0 || r.attention_ack_ms < 0) bad(where, "delays cannot be negative");
  return r;
}

Rule parse_rule_at(const json& j, const std::string& where) {
  // No key check here; the keys left after the rule's own are removed reach parse_response_at,
  // which rejects unknown ones.
  if (!j.is_object()) bad(where, "expected an object");
  Rule r;
  r.name = get<std::string>(j, "name", "", where);
  r.match = get<std::string>(j, "match", "", where);
  r.cycle = get<bool>(j, "cycle", false, where);
  r.times = get<int>(j, "times", 0, where);
  std::string kind = get<std::string>(j, "kind", "any", where);
  if (kind == "any") r.kind = StatementKind::Any;
  else if (kind == "batch") r.kind = StatementKind::Batch;
  else if (kind == "rpc") r.kind = StatementKind::Rpc;
  else bad(where + ".kind", "expected any, batch or rpc");
  if (j.contains("sql_texts")) {
    const json& texts = j["sql_texts"];
    if (!texts.is_object()) bad(where + ".sql_texts", "expected an object of handles and texts");
    // The optional is set even for an empty object; keys must start with 0x or 0X and values must
    // be strings.
    r.sql_texts.emplace();
    for (auto it = texts.begin(); it != texts.end(); ++it) {
      if (it.key().rfind("0x", 0) != 0 && it.key().rfind("0X", 0) != 0) bad(where + ".sql_texts", "expected 0x handles");
      if (!it.value().is_string()) bad(where + ".sql_texts." + it.key(), "expected a text");
      (*r.sql_texts)[it.key()] = it.value().get<std::string>();
    }
  }
  json rest = j;
  for (const char* k : {"name", "match", "cycle", "times", "kind", "sql_texts"}) rest.erase(k);
  if (rest.contains("responses")) {
    // With "responses" no reply key may sit beside it; without it, the rule's remaining keys form
    // its one response.
    if (rest.size() != 1) bad(where, "\"responses\" excludes reply keys beside it");
    const json& list = rest["responses"];
    // An empty list is refused, so every rule has at least one response.
    if (!list.is_array() || list.empty()) bad(where + ".responses", "expected a non-empty list");
    for (size_t i = 0; i < list.size(); ++i)
      r.responses.push_back(parse_response_at(list[i], where + ".responses[" + std::to_string(i) + "]"));
  } else {
    r.responses.push_back(parse_response_at(rest, where));
  }
  return r;
}

// Replaces every `"columns": "<name>"` below `j` by the named list of the types table.
void resolve_columns(json& j, const json& types, const std::string& where) {
  if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) resolve_columns(j[i], types, where + "[" + std::to_string(i) + "]");
    return;
  }
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Only a string under "columns" is a reference; an inline list is recursed into as it is.
    if (it.key() == "columns" && it.value().is_string()) {
      const std::string name = it.value().get<std::string>();
      // An unknown name fails; a known one is replaced by a copy of that types entry.
      if (!types.contains(name)) bad(where + ".columns", "no types entry \"" + name + "\"");
      it.value() = types[name];
    } else if (it.key() != "rows") {
      resolve_columns(it.value(), types, where + "." + it.key());
    }
  }
}

json read_json(const std::string& path) {
  std::ifstream f(path);
  // An unreadable file and invalid JSON both become std::invalid_argument naming the path.
  if (!f) throw std::invalid_argument("cannot read scenario file " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  try {
    return json::parse(ss.str());
  } catch (const json::exception& e) {
    throw std::invalid_argument(path + ": " + e.what());
  }
}

// The scenario at `path` with its included files folded in: their rules after its own,
// their types, server and login settings where it has none of its own.
json read_with_includes(const std::string& path, int depth) {
  // The root is depth 0, so up to 8 levels of nested includes are read and a ninth fails; this
  // also ends an include cycle.
  if (depth > 8) throw std::invalid_argument(path + ": includes nest too deep");
  json j = read_json(path);
  if (!j.is_object() || !j.contains("include")) return j;
  // "include" may be one name or a list; it is erased so parse_scenario does not reject it as
  // unknown.
  json list = j["include"].is_array() ? j["include"] : json::array({j["include"]});
  j.erase("include");
  // Included paths are relative to the including file's directory, or to "." when the path has no
  // slash.
  const std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  for (const json& name : list) {
    if (!name.is_string()) bad(path + ": scenario.include", "expected file names");
    json inc = read_with_includes(dir + "/" + name.get<std::string>(), depth + 1);
    if (!inc.is_object()) bad(name.get<std::string>(), "expected an object");
    for (const char* k : {"server", "logins", "unmatched"})
      if (inc.contains(k) && !j.contains(k)) j[k] = inc[k];
    if (inc.contains("types"))
      for (auto it = inc["types"].begin(); it != inc["types"].end(); ++it)
        if (!j["types"].contains(it.key())) j["types"][it.key()] = it.value();
    if (inc.contains("rules"))
      for (const json& r : inc["rules"]) j["rules"].push_back(r);
  }
  return j;
}

}  // namespace

Response Response::rows(std::vector<ColumnSpec> cols, std::vector<std::vector<json>> rows) {
  Response r;
  // One result with Auto row format and no messages.
  r.results.push_back(ResultSet{std::move(cols), std::move(rows), RowFormat::Auto});
  return r;
}

Response Response::fail(int32_t number, uint8_t severity, std::string text, uint8_t state) {
  Response r;
  r.errors.push_back(ServerMessage{number, severity, state, std::move(text), "", 1});
  return r;
}

ColumnSpec column(std::string name, std::string_view type, std::string_view collation) {
  // Columns made here are nullable; parse_type and collation_by_name turn the text into the wire
  // type.
  return ColumnSpec{std::move(name), parse_type(type, collation_by_name(collation)), true};
}

Rule parse_rule(const json& j) { return parse_rule_at(j, "rule"); }
Response parse_response(const json& j) { return parse_response_at(j, "response"); }

Scenario parse_scenario(const json& in) {
  check_keys(in, "scenario", {"server", "logins", "rules", "unmatched", "types"});
  json j = in;
  // Type names are resolved only inside rules, before the rules are parsed.
  if (j.contains("types")) {
    if (!j["types"].is_object()) bad("scenario.types", "expected an object of column lists");
    if (j.contains("rules")) resolve_columns(j["rules"], j["types"], "scenario.rules");
  }
  Scenario s;
  if (j.contains("server")) {
    const json& v = j["server"];
    const std::string w = "scenario.server";
    check_keys(v, w, {"name", "version", "edition", "engine_edition", "default_database", "encryption",
                      "max_connections", "restart_after_ms", "restart_every_ms", "restart_down_ms", "builtins",
                      "permissions"});
    auto& o = s.server;
    // Absent keys keep the current defaults, except the restart times, which become 0, and
    // builtins, which becomes true.
    o.name = get<std::string>(v, "name", o.name, w);
    o.version = get<std::string>(v, "version", o.version, w);
    o.edition = get<std::string>(v, "edition", o.edition, w);
    o.engine_edition = get<int>(v, "engine_edition", o.engine_edition, w);
    o.default_database = get<std::string>(v, "default_database", o.default_database, w);
    if (v.contains("encryption")) {
      std::string e = get<std::string>(v, "encryption", "", w);
      if (e == "off") o.encryption = Encryption::Off;
      else if (e == "on") o.encryption = Encryption::On;
      else if (e == "force") o.encryption = Encryption::Force;
      else bad(w + ".encryption", "expected off, on or force");
    }
    o.max_connections = get<int>(v, "max_connections", o.max_connections, w);
    o.restart_after_ms = get<int>(v, "restart_after_ms", 0, w);
    o.restart_every_ms = get<int>(v, "restart_every_ms", 0, w);
    o.restart_down_ms = get<int>(v, "restart_down_ms", 0, w);
    o.builtins = get<bool>(v, "builtins", true, w);
    // Permissions are replaced only when the key is present; either list may be left out.
    if (v.contains("permissions")) {
      const json& p = v["permissions"];
      check_keys(p, w + ".permissions", {"server", "database"});
      o.permissions = Permissions{get<std::vector<std::string>>(p, "server", {}, w + ".permissions"),
                                  get<std::vector<std::string>>(p, "database", {}, w + ".permissions")};
    }
  }
  if (j.contains("logins")) {
    const json& v = j["logins"];
    const std::string w = "scenario.logins";
    check_keys(v, w, {"accounts", "refuse_users", "refuse_first", "server_names", "error", "lockout_threshold"});
    s.logins.accounts = get<std::map<std::string, std::string>>(v, "accounts", {}, w);
    s.logins.refuse_users = get<std::vector<std::string>>(v, "refuse_users", {}, w);
    s.logins.refuse_first = get<int>(v, "refuse_first", 0, w);
    s.logins.server_names = get<std::vector<std::string>>(v, "server_names", {}, w);
    s.logins.lockout_threshold = get<int>(v, "lockout_threshold", 0, w);
    // Starts from the existing login error, so a partial override keeps its other fields.
    if (v.contains("error")) s.logins.error = parse_message(v["error"], w + ".error", s.logins.error);
  }
  if (j.contains("rules")) {
    if (!j["rules"].is_array()) bad("scenario.rules", "expected a list");
    for (size_t i = 0; i < j["rules"].size(); ++i)
      s.rules.push_back(parse_rule_at(j["rules"][i], "scenario.rules[" + std::to_string(i) + "]"));
  }
  if (j.contains("unmatched")) s.unmatched = parse_response_at(j["unmatched"], "scenario.unmatched");
  return s;
}

Scenario load_scenario_file(const std::string& path) {
  json j = read_with_includes(path, 0);
  try {
    return parse_scenario(j);
  } catch (const std::invalid_argument& e) {
    // Parse errors get the file path in front; read errors already carry it.
    throw std::invalid_argument(path + ": " + e.what());
  }
}

}  // namespace qz::tdssim
