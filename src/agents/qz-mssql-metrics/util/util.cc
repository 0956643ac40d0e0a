#include "agents/qz-mssql-metrics/util/util.h"

#include <fmt/format.h>

#include "platform/sql/pool.h"

namespace qz::util {

bool IsFixedObjectName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool TableOrViewExists(sql::Pool& pool, std::string_view marker, std::string_view schema, std::string_view name) {
  if (!IsFixedObjectName(schema) || !IsFixedObjectName(name)) return false;
  std::string q = fmt::format("{}SELECT 1 WHERE OBJECT_ID(N'[{}].[{}]') IS NOT NULL", marker, schema, name);
  auto row = pool.QueryRow(q);
  if (!row.ok() || row->empty()) return false;
  auto v = (*row)[0].AsInt();
  return v.ok() && v->has_value() && **v == 1;
}

size_t SkipOutermostParens(std::string_view b) {
  if (b.size() < 2 || b[0] != '(') return 0;
  int depth = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '(') {
      ++depth;
    } else if (b[i] == ')') {
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

bool ContainsSubstrings(std::string_view text, const std::vector<std::string>& list) {
  for (const auto& s : list) {
    if (text.find(s) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace qz::util
