// The statement that reads the texts of many sql_handles at once, shared by the tasks that
// need many texts (the query-ID provider, the deadlock reports): one row per handle, in the
// handles' order, holding the handle's text, or an empty text when the server has none.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qz::util {

// The most handles one statement takes. SQL Server takes at most 1,000 rows in the VALUES
// list of an INSERT (more in a derived table, but a statement within both bounds is valid
// on every version and deployment) and at most 2,100 parameters in one request.
inline constexpr size_t kMaxTextsPerStatement = 1000;

// marker + "SELECT COALESCE(s.text, N'') FROM (VALUES (0,h0),(1,h1),...) AS h(seq, sqlhandle)
// OUTER APPLY sys.dm_exec_sql_text(h.sqlhandle) AS s ORDER BY h.seq", each hi written as
// given: a binary literal the caller has checked, or "?" for a bound parameter.
std::string SqlTextsStatement(std::string_view marker, const std::vector<std::string>& handles);

// The same for n handles bound as parameters, in their order.
std::string SqlTextsStatement(std::string_view marker, size_t n);

}  // namespace qz::util
