// Default answers to what clients send on their own at connect time and to the
// usual identification queries, so that a plain connect works with an empty
// scenario: SET ..., USE <db>, and SELECTs of a list of integers, @@spid, @@version,
// @@servername, @@trancount, @@language, db_name(), SERVERPROPERTY('...') and
// sqlserver_start_time (from sys.dm_os_sys_info).
#include <algorithm>
#include <ctime>

#include "engine.h"
#include "values.h"

namespace qz::tdssim {

using nlohmann::json;

namespace {

// Also strips trailing semicolons, so "SELECT 1 ;" becomes "SELECT 1".
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && (std::isspace(static_cast<unsigned char>(s[e - 1])) || s[e - 1] == ';')) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits a select list at top-level commas.
std::vector<std::string> split_items(const std::string& s) {
  std::vector<std::string> out;
  int depth = 0;
  bool quote = false;
  std::string cur;
  for (char c : s) {
    // Single quotes toggle a quoted state, so commas and parentheses inside literals are kept;
    // e.g. "1, f(2,3), 'a,b'" gives "1", "f(2,3)" and "'a,b'".
    if (c == '\'') quote = !quote;
    if (!quote && c == '(') ++depth;
    if (!quote && c == ')') --depth;
    if (!quote && depth == 0 && c == ',') {
      out.push_back(trim(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  // The last item is always pushed, so an empty list yields one empty item, which builtin then
  // rejects.
  out.push_back(trim(cur));
  return out;
}

// Removes one matching outer pair of brackets, double quotes or single quotes; e.g. "[master]"
// gives "master".
std::string unbracket(std::string a) {
  if (a.size() >= 2 && ((a.front() == '[' && a.back() == ']') || (a.front() == '"' && a.back() == '"') ||
                        (a.front() == '\'' && a.back() == '\'')))
    return a.substr(1, a.size() - 2);
  return a;
}

// Splits microseconds since the epoch into whole days, added to the day number of 1970-01-01, and
// 100 ns ticks within the day; e.g. 90061.5 s gives one extra day and ticks 3661*10^7 + 5000000 =
// 36615000000.
std::string datetime_text(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  DateTimeValue v;
  int64_t secs = us / 1000000;
  v.days = days_from_civil(1970, 1, 1) + secs / 86400;
  v.ticks = (secs % 86400) * 10000000 + (us % 1000000) * 10;
  return format_datetime(v, 3);
}

// Leading comments (such as a marker comment) do not change what a statement is.
std::string without_leading_comments(std::string_view text) {
  std::string t = trim(text);
  while (t.rfind("/*", 0) == 0 && t.find("*/") != std::string::npos) t = trim(t.substr(t.find("*/") + 2));
  return t;
}

}  // namespace

// Matches only "set textsize N" in any case after leading comments. N must be at most 10 decimal
// digits, which keeps stoull in range, and no more than kTextSizeUnlimited. Zero maps to
// kTextSizeDefault, while a sign, a word or a larger value gives nothing.
std::optional<uint64_t> Engine::text_size_of(std::string_view text) {
  std::string l = lower(without_leading_comments(text));
  constexpr std::string_view kSet = "set textsize ";
  if (l.rfind(kSet, 0) != 0) return std::nullopt;
  std::string n = trim(l.substr(kSet.size()));
  if (n.empty() || n.size() > 10 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t v = std::stoull(n);
  if (v > kTextSizeUnlimited) return std::nullopt;
  return v == 0 ? kTextSizeDefault : v;
}

// Returns an empty Response for SET and transaction statements, a use_database change for USE, and
// rows for the start-time query. A SELECT list gets rows only when every item is recognized. Any
// other text, including a SELECT with one unknown item, gives nothing.
std::optional<Response> Engine::builtin(std::string_view text, const SessionView& s) const {
  std::string t = without_leading_comments(text);
  std::string l = lower(t);
  // Any SET is accepted, but the transaction forms must match exactly, so "commit tran" is not
  // answered here.
  if (l.rfind("set ", 0) == 0 || l == "begin tran" || l == "begin transaction" || l == "commit" ||
      l == "commit transaction" || l == "rollback" || l == "if @@trancount > 0 rollback")
    return Response{};
  if (l.rfind("use ", 0) == 0) {
    Response r;
    // The name is cut from the original text, not the lowercased copy, so its case is kept.
    r.use_database = unbracket(trim(t.substr(4)));
    return r;
  }
  // Matched as substrings anywhere and before the SELECT check, so any text naming both words gets
  // the one-row start-time result.
  if (l.find("sqlserver_start_time") != std::string::npos && l.find("dm_os_sys_info") != std::string::npos)
    return Response::rows({column("sqlserver_start_time", "datetime")}, {{datetime_text(s.start_time)}});
  if (l.rfind("select ", 0) != 0) return std::nullopt;
  const std::string ver = settings_.version;
  // The major version is the text before the first dot; e.g. "16.0.1000.6" gives "16", and a
  // version without a dot is used whole.
  std::string major = ver.substr(0, ver.find('.'));
  std::vector<ColumnSpec> cols;
  std::vector<json> row;
  for (const std::string& item : split_items(t.substr(7))) {
    std::string expr = item, alias;
    std::string li = lower(item);
    // The last " as " in the item splits expression from alias; without one the column name stays
    // empty.
    if (auto p = li.rfind(" as "); p != std::string::npos) {
      expr = trim(item.substr(0, p));
      alias = unbracket(trim(item.substr(p + 4)));
    }
    std::string e = lower(expr);
    // All spaces are removed, so "@@ SPID" and "db_name ( )" also match.
    e.erase(std::remove(e.begin(), e.end(), ' '), e.end());
    // Fewer than 10 digits keeps stoi within int range; e.g. "select 1, 2" gives two non-nullable
    // int columns holding 1 and 2.
    if (!e.empty() && e.size() < 10 && std::all_of(e.begin(), e.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      ColumnSpec c = column(alias, "int");
      c.nullable = false;
      cols.push_back(std::move(c));
      row.push_back(std::stoi(e));
    } else if (e == "@@spid") {
      cols.push_back(column(alias, "smallint"));
      row.push_back(s.spid);
    } else if (e == "@@version") {
      cols.push_back(column(alias, "nvarchar(300)"));
      row.push_back("Microsoft SQL Server " + major + " - " + ver + " (X64) (tdssim) " + settings_.edition +
                    " on Linux (Debian GNU/Linux 12)");
    } else if (e == "@@servername") {
      cols.push_back(column(alias, "nvarchar(128)"));
      row.push_back(settings_.name);
    } else if (e == "@@trancount") {
      cols.push_back(column(alias, "int"));
      row.push_back(0);
    } else if (e == "@@language") {
      cols.push_back(column(alias, "nvarchar(128)"));
      row.push_back("us_english");
    } else if (e == "db_name()") {
      cols.push_back(column(alias, "nvarchar(128)"));
      row.push_back(s.database);
    } else if (e.rfind("serverproperty('", 0) == 0 && e.size() > 18 && e.substr(e.size() - 2) == "')") {
      // The property is the text between "serverproperty('" (16 characters) and the closing "')";
      // the size check above leaves it at least one character.
      std::string prop = e.substr(16, e.size() - 18);
      json v;
      if (prop == "productversion") v = {{"type", "nvarchar(128)"}, {"value", ver}};
      else if (prop == "productmajorversion") v = {{"type", "nvarchar(128)"}, {"value", major}};
      else if (prop == "productlevel") v = {{"type", "nvarchar(128)"}, {"value", "RTM"}};
      else if (prop == "edition") v = {{"type", "nvarchar(128)"}, {"value", settings_.edition}};
      else if (prop == "engineedition") v = {{"type", "int"}, {"value", settings_.engine_edition}};
      else if (prop == "servername" || prop == "machinename")
        v = {{"type", "nvarchar(128)"}, {"value", settings_.name}};
      else if (prop == "ishadrenabled" || prop == "isclustered" || prop == "issingleuser")
        v = {{"type", "int"}, {"value", 0}};
      // Each property becomes a sql_variant column whose json value holds a type and a value; an
      // unknown property leaves v null instead of failing the statement.
      cols.push_back(column(alias, "sql_variant"));
      row.push_back(v);
    } else {
      return std::nullopt;
    }
  }
  return Response::rows(std::move(cols), {std::move(row)});
}

}  // namespace qz::tdssim

namespace qz::tdssim {

namespace {

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '[' || c == ']' || c == '#' ||
         c == '@' || c == '$';
}

// The object name that starts at `at` (stopping at a bracket, space or parenthesis),
// or nothing when no name stands there.
std::string name_at(std::string_view s, size_t at) {
  while (at < s.size() && s[at] == ' ') ++at;
  size_t e = at;
  while (e < s.size() && name_char(s[e])) ++e;
  std::string n(s.substr(at, e - at));
  // Brackets are dropped, so "[dbo].[t]" gives "dbo.t".
  n.erase(std::remove(n.begin(), n.end(), '['), n.end());
  n.erase(std::remove(n.begin(), n.end(), ']'), n.end());
  // A name must start with a letter, # or _, so a number, a parenthesis or an @variable gives
  // nothing.
  if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '#' || n[0] == '_')) return {};
  return n;
}

}  // namespace

// Builds an error for a statement nothing answered. RPC names and EXEC statements get "procedure
// not found". The first valid name after FROM, JOIN, APPLY, INSERT INTO, UPDATE or DELETE gets
// "invalid object". Anything else is judged by its first word.
Response Engine::unknown_statement(std::string_view text, StatementKind kind) {
  std::string t = trim(text);
  while (t.rfind("/*", 0) == 0 && t.find("*/") != std::string::npos) t = trim(t.substr(t.find("*/") + 2));
  std::string l = lower(t);
  // Line breaks and tabs become spaces so keyword searches match across lines; lowercasing maps
  // one character to one, so offsets in l stay valid in t.
  for (char& c : l)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  auto no_procedure = [](const std::string& name) {
    return Response::fail(2812, 16, "Could not find stored procedure '" + name + "'.", 62);
  };
  // An RPC whose text is a single word is itself the procedure name and is reported whole.
  if (kind == StatementKind::Rpc && l.find(' ') == std::string::npos) return no_procedure(t);
  for (const char* verb : {"exec ", "execute "})
    if (l.rfind(verb, 0) == 0) return no_procedure(name_at(t, strlen(verb)));
  for (const char* keyword : {" from ", " join ", " apply ", "insert into ", "update ", "delete "}) {
    // Every occurrence of each keyword is tried in keyword order, and the first one followed by a
    // valid name wins. In "from (select ..." the parenthesis yields no name, so the search moves
    // on.
    for (size_t at = l.find(keyword); at != std::string::npos; at = l.find(keyword, at + 1)) {
      std::string n = name_at(t, at + strlen(keyword));
      if (!n.empty() && lower(n) != "select") return Response::fail(208, 16, "Invalid object name '" + n + "'.");
    }
  }
  std::string first = name_at(t, 0);
  // A single word that is a valid name counts as a procedure call. Otherwise the result is
  // "invalid object" naming the first word, which may be empty.
  if (l.find(' ') == std::string::npos && !first.empty()) return no_procedure(first);
  return Response::fail(208, 16, "Invalid object name '" + first + "'.");
}

}  // namespace qz::tdssim
