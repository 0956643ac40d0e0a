/*
 * Builds both statement forms through one template that writes the pair (i, handle) into a VALUES
 * list for each index i. The seq column lets ORDER BY return the texts in handle order, and OUTER
 * APPLY keeps a row for a handle with no text.
 */
#include "agents/qz-mssql-metrics/util/sqltexts.h"

namespace qz::util {

namespace {

template <typename Handle>
std::string Build(std::string_view marker, size_t n, Handle handle) {
  std::string q = std::string(marker) + "SELECT COALESCE(s.text, N'') FROM (VALUES (";
  for (size_t i = 0; i < n; ++i) {
    // For n = 2 the list reads (0,h0),(1,h1): the separator closes one row and opens the next.
    if (i > 0) q += "),(";
    q += std::to_string(i);
    q += ',';
    q += handle(i);
  }
  // Both the last row and the derived table close here.
  q += ")) AS h(seq, sqlhandle) OUTER APPLY sys.dm_exec_sql_text(h.sqlhandle) AS s ORDER BY h.seq";
  return q;
}

}  // namespace

std::string SqlTextsStatement(std::string_view marker, const std::vector<std::string>& handles) {
  return Build(marker, handles.size(), [&](size_t i) -> const std::string& { return handles[i]; });
}

std::string SqlTextsStatement(std::string_view marker, size_t n) {
  return Build(marker, n, [](size_t) { return std::string_view("?"); });
}

}  // namespace qz::util
