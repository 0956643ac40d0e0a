// Small operations the SQL Server tasks share: whether a system table or view exists, the
// position after the parameter declaration the server puts in front of parameterised
// statement texts, how much of a statement text is worth reading, and a test for any of
// several substrings.
//
// Pure functions apart from TableOrViewExists, which runs one statement on the pool; all
// are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz::sql {
class Pool;
}

namespace qz::util {

// True for a name the program may splice into a statement as an object name: 1 to 128
// ASCII letters, digits and underscores. Anything else (brackets, quotes, blanks) is
// refused, so a name that came from outside can never change the statement.
bool IsFixedObjectName(std::string_view name);

// Whether the object [schema].[name] exists on the server: runs marker + "SELECT 1 WHERE
// OBJECT_ID(N'[schema].[name]') IS NOT NULL" as a single-row query. True only when the row
// was read and holds 1; false on any error, and false without asking the server when either
// name is not a fixed object name.
bool TableOrViewExists(sql::Pool& pool, std::string_view marker, std::string_view schema, std::string_view name);

// 0 when b is shorter than 2 bytes or does not start with "("; otherwise the position just
// after the ")" that closes the first "(", or 0 when it is never closed.
size_t SkipOutermostParens(std::string_view b);

// Room for a leading parameter declaration ahead of the part of a statement text that its
// users read: the declarations of statements with hundreds of parameters fit.
constexpr size_t kParameterListRoom = 64 << 10;

// The most bytes of a statement text worth reading from the server: one more than its users
// read (the digest's window, max_digest_length + 63 bytes; the sample lengths), so that a
// text cut there is still longer than any of them reads, plus kParameterListRoom. Texts up to
// that long arrive whole. 0 (read whole) when the lengths leave nothing to bound.
size_t StatementTextBound(int64_t max_digest_length, int64_t max_sample_length, int64_t max_important_sample_length);

// True when any element of list occurs in text.
bool ContainsSubstrings(std::string_view text, const std::vector<std::string>& list);

}  // namespace qz::util
