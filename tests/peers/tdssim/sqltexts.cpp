// Statements that read texts by sql_handle, answered from a rule's table of handles, and
// the limits a real server puts on the size of a request.
//
// Two shapes are read, as clients write them:
//   SELECT text FROM sys.dm_exec_sql_text(@P1 | 0x...) [WHERE text IS NOT NULL]
//   SELECT <items> FROM (VALUES (0, @P1 | 0x... | NULL), (1, ...), ...) AS h(seq, handle)
//     OUTER|CROSS APPLY sys.dm_exec_sql_text(h.handle) AS s [ORDER BY h.seq]
// where an item is s.text, COALESCE(s.text, N'') or h.seq (an "AS alias" may follow).
#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "engine.h"

namespace qz::tdssim {

using nlohmann::json;

namespace {

constexpr size_t kMaxRpcParams = 2100;
constexpr size_t kMaxRowValues = 1000;

// A reader over the folded statement (lower case, white space folded to single blanks).
struct Cursor {
  std::string_view t;
  size_t at = 0;

  void blanks() {
    while (at < t.size() && t[at] == ' ') ++at;
  }
  bool eat(std::string_view word) {
    blanks();
    if (t.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
  // A name, number, parameter or binary literal.
  std::string word() {
    blanks();
    size_t b = at;
    auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#'; };
    while (at < t.size() && part(t[at])) ++at;
    return std::string(t.substr(b, at - b));
  }
};

Response syntax(std::string_view near) {
  return Response::fail(102, 15, "Incorrect syntax near '" + std::string(near.substr(0, 40)) + "'.");
}

// The bound parameters by name, in lower case as the folded statement names them.
using ParamsByName = std::unordered_map<std::string, const RpcParam*>;
ParamsByName by_name(const std::vector<RpcParam>& params) {
  ParamsByName out;
  for (const RpcParam& p : params) {
    std::string name = p.name;
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    out.emplace(std::move(name), &p);
  }
  return out;
}

// The handle a VALUES entry or a function argument names: the value of a bound parameter
// or a binary literal, in upper case after "0x"; nothing for NULL or a parameter not sent.
std::optional<std::string> handle_of(const std::string& v, const ParamsByName& params) {
  auto norm = [](std::string h) {
    for (size_t i = 2; i < h.size(); ++i) h[i] = char(std::toupper(static_cast<unsigned char>(h[i])));
    return h;
  };
  if (v.rfind("0x", 0) == 0) return norm(v);
  if (v.rfind("@", 0) != 0) return std::nullopt;
  auto it = params.find(v);
  if (it == params.end() || !it->second->value.is_string()) return std::nullopt;
  return norm("0x" + it->second->value.get<std::string>().substr(2));
}

std::optional<std::string> text_of(const std::optional<std::string>& handle,
                                   const std::map<std::string, std::string>& texts) {
  if (!handle) return std::nullopt;
  auto it = texts.find(*handle);
  if (it == texts.end()) return std::nullopt;
  return it->second;
}

std::string trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// Splits at the commas outside parentheses and quotes.
std::vector<std::string> split_top(std::string_view s) {
  std::vector<std::string> out;
  int depth = 0;
  bool quote = false;
  size_t b = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'') quote = !quote;
    if (quote) continue;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(trim(s.substr(b, i - b)));
      b = i + 1;
    }
  }
  out.push_back(trim(s.substr(b)));
  return out;
}

std::string without_alias(const std::string& item) {
  size_t as = item.rfind(" as ");
  return as == std::string::npos ? item : trim(std::string_view(item).substr(0, as));
}

Response single_text(std::string_view t, const std::vector<RpcParam>& params,
                     const std::map<std::string, std::string>& texts) {
  constexpr std::string_view kFn = "sys.dm_exec_sql_text(";
  size_t at = t.find(kFn);
  if (at == std::string_view::npos) return syntax(t);
  Cursor c{t, at + kFn.size()};
  const std::string arg = c.word();
  if (!c.eat(")")) return syntax(t.substr(c.at));
  auto text = text_of(handle_of(arg, by_name(params)), texts);
  std::vector<std::vector<json>> rows;
  const bool not_null = t.find("where text is not null", c.at) != std::string_view::npos;
  if (text || !not_null) rows.push_back({text ? json(*text) : json(nullptr)});
  return Response::rows({column("text", "nvarchar(max)")}, std::move(rows));
}

}  // namespace

std::optional<Response> Engine::rpc_params_limit(size_t params) {
  if (params <= kMaxRpcParams) return std::nullopt;
  return Response::fail(8003, 16,
                        "The incoming request has too many parameters. The server supports a maximum of 2100 "
                        "parameters. Reduce the number of parameters and resend the request.");
}

// SQL Server allows more rows in a VALUES list used as a derived table than in one of
// INSERT; the simulator holds every list to the lower bound, so that a client's statement
// stays valid in either use.
std::optional<Response> Engine::values_limit(std::string_view folded) {
  for (size_t at = folded.find("values"); at != std::string_view::npos; at = folded.find("values", at + 1)) {
    Cursor c{folded, at + 6};
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(folded[at - 1])) || folded[at - 1] == '_')) continue;
    size_t rows = 0;
    while (c.eat("(")) {
      int depth = 1;
      bool quote = false;
      while (c.at < folded.size() && depth > 0) {
        char ch = folded[c.at++];
        if (ch == '\'') quote = !quote;
        if (quote) continue;
        depth += ch == '(' ? 1 : ch == ')' ? -1 : 0;
      }
      ++rows;
      if (!c.eat(",")) break;
    }
    if (rows > kMaxRowValues) {
      return Response::fail(10738, 15,
                            "The number of row value expressions in the INSERT statement exceeds the maximum allowed "
                            "number of 1000 row values.");
    }
  }
  return std::nullopt;
}

Response Engine::sql_texts_reply(std::string_view t, const std::vector<RpcParam>& params,
                                 const std::map<std::string, std::string>& texts, Response base) {
  size_t from = t.find("from (values");
  if (from == std::string_view::npos) {
    Response r = single_text(t, params, texts);
    base.results = std::move(r.results);
    base.errors.insert(base.errors.end(), r.errors.begin(), r.errors.end());
    return base;
  }
  size_t select = t.rfind("select ", from);
  if (select == std::string_view::npos) return syntax(t);
  const std::vector<std::string> items = split_top(t.substr(select + 7, from - select - 7));

  Cursor c{t, from + 12};
  std::vector<std::pair<int64_t, std::string>> entries;  // (seq, what names the handle)
  while (c.eat("(")) {
    const std::string seq = c.word();
    if (seq.empty() || !std::all_of(seq.begin(), seq.end(), ::isdigit) || !c.eat(",")) return syntax(t.substr(c.at));
    const std::string v = c.word();
    if (!c.eat(")")) return syntax(t.substr(c.at));
    entries.emplace_back(std::stoll(seq), v);
    if (!c.eat(",")) break;
  }
  if (!c.eat(")") || !c.eat("as")) return syntax(t.substr(c.at));
  const std::string table = c.word();
  if (!c.eat("(")) return syntax(t.substr(c.at));
  const std::string seq_col = c.word();
  if (!c.eat(",")) return syntax(t.substr(c.at));
  const std::string handle_col = c.word();
  if (!c.eat(")")) return syntax(t.substr(c.at));
  bool cross = false;
  if (c.eat("cross")) {
    cross = true;
  } else if (!c.eat("outer")) {
    return syntax(t.substr(c.at));
  }
  if (!c.eat("apply") || !c.eat("sys.dm_exec_sql_text(") || !c.eat(table + "." + handle_col) || !c.eat(")") ||
      !c.eat("as")) {
    return syntax(t.substr(c.at));
  }
  const std::string fn = c.word();
  if (c.eat("order by")) {
    if (!c.eat(table + "." + seq_col)) return syntax(t.substr(c.at));
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  enum class Item { Text, Coalesced, Seq };
  std::vector<Item> kinds;
  std::vector<ColumnSpec> cols;
  for (const std::string& raw : items) {
    const std::string item = without_alias(raw);
    std::string compact;
    for (char ch : item)
      if (ch != ' ') compact += ch;
    if (compact == fn + ".text") {
      kinds.push_back(Item::Text);
      cols.push_back(column("text", "nvarchar(max)"));
    } else if (compact == "coalesce(" + fn + ".text,n'')") {
      kinds.push_back(Item::Coalesced);
      ColumnSpec col = column("", "nvarchar(max)");
      col.nullable = false;
      cols.push_back(std::move(col));
    } else if (compact == table + "." + seq_col) {
      kinds.push_back(Item::Seq);
      ColumnSpec col = column(seq_col, "int");
      col.nullable = false;
      cols.push_back(std::move(col));
    } else {
      return Response::fail(207, 16, "Invalid column name '" + item + "'.");
    }
  }
  std::vector<std::vector<json>> rows;
  const ParamsByName named = by_name(params);
  for (const auto& [seq, v] : entries) {
    auto text = text_of(handle_of(v, named), texts);
    if (cross && !text) continue;
    std::vector<json> row;
    for (Item k : kinds) {
      if (k == Item::Seq) row.push_back(seq);
      if (k == Item::Text) row.push_back(text ? json(*text) : json(nullptr));
      if (k == Item::Coalesced) row.push_back(text ? *text : std::string());
    }
    rows.push_back(std::move(row));
  }
  base.results.clear();
  base.results.push_back(ResultSet{std::move(cols), std::move(rows), RowFormat::Auto});
  return base;
}

}  // namespace qz::tdssim
