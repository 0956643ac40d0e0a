/*
 * Keeps the SQL Server flag word in one process-wide atomic, read and written with relaxed
 * ordering, and hands each statement to digest::Digest with its current value.
 */
#include "core/digest/mssql/mssql.h"

#include <atomic>

namespace qz::mssql {

namespace {
std::atomic<uint32_t> g_flags{digest::kMssql | digest::kAnsiQuotes};
}

digest::SqlDigestFlags DigestFlags() {
  return static_cast<digest::SqlDigestFlags>(g_flags.load(std::memory_order_relaxed));
}

void SetDigestFlags(digest::SqlDigestFlags flags) { g_flags.store(flags, std::memory_order_relaxed); }

digest::DigestResult Digest(std::string query, std::string_view delimiters) {
  return digest::Digest(std::move(query), DigestFlags(), delimiters);
}

}  // namespace qz::mssql
