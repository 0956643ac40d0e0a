/*
 * Each id is what ident::IDFromString gives for its fixed text, kept in a function-local static,
 * so it is computed on the first call with thread-safe initialization.
 */
#include "agents/common/queryids.h"

#include "core/ident/ident.h"

namespace qz::common {

uint64_t UnknownPreparedStatementID() {
  static const uint64_t id = ident::IDFromString("unknown prepared statement");
  return id;
}

uint64_t LoginID() {
  static const uint64_t id = ident::IDFromString("login");
  return id;
}

uint64_t MalformedQueryID() {
  static const uint64_t id = ident::IDFromString("malformed query");
  return id;
}

uint64_t EmptyQueryID() {
  static const uint64_t id = ident::IDFromString("");
  return id;
}

}  // namespace qz::common
