/*
 * Helpers for the SQL Server tasks. Only TableOrViewExists talks to the server, and it checks both
 * names before splicing them into its statement.
 */
#include "agents/qz-mssql-metrics/util/util.h"

#include <fmt/format.h>

#include <algorithm>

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
  // Checking first means no bracket or quote can ever reach the formatted text.
  if (!IsFixedObjectName(schema) || !IsFixedObjectName(name)) return false;
  std::string q = fmt::format("{}SELECT 1 WHERE OBJECT_ID(N'[{}].[{}]') IS NOT NULL", marker, schema, name);
  auto row = pool.QueryRow(q);
  if (!row.ok() || row->empty()) return false;
  auto v = (*row)[0].AsInt();
  // A missing row, a NULL or any value other than 1 counts as absent.
  return v.ok() && v->has_value() && **v == 1;
}

size_t SkipOutermostParens(std::string_view b) {
  if (b.size() < 2 || b[0] != '(') return 0;
  int depth = 0;
  // Example: "(@p int)SELECT 1" returns to depth 0 at index 7, so the result is 8.
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '(') {
      ++depth;
    } else if (b[i] == ')') {
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

size_t StatementTextBound(int64_t max_digest_length, int64_t max_sample_length, int64_t max_important_sample_length) {
  constexpr int64_t kUnbounded = int64_t(1) << 30;  // no sensible setting reads this much
  // The digest length is clamped before 63 is added, so a huge setting cannot overflow. Example:
  // with 1024, 4096 and 2048, used is 4096 and the bound is 4096 + 1 + 65536 = 69633.
  const int64_t used = std::max({max_digest_length > kUnbounded ? kUnbounded : max_digest_length + 63,
                                 max_sample_length, max_important_sample_length});
  if (used >= kUnbounded) return 0;
  return size_t(std::max<int64_t>(used, 0)) + 1 + kParameterListRoom;
}

bool ContainsSubstrings(std::string_view text, const std::vector<std::string>& list) {
  for (const auto& s : list) {
    if (text.find(s) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace qz::util
