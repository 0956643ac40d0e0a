// Well-known query ids: the ids of fixed texts that stand in for statements without a text
// of their own. Computed once, on first use, and read-only afterwards; safe from any thread.
// Functions rather than variables, so that no other start-up code can read them before they
// are computed.
#pragma once

#include <cstdint>

namespace qz::common {

uint64_t UnknownPreparedStatementID();  // "unknown prepared statement"
uint64_t LoginID();                     // "login"
uint64_t MalformedQueryID();            // "malformed query"; the query-error filter uses it
uint64_t EmptyQueryID();                // the empty text

}  // namespace qz::common
