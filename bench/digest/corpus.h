// A seeded generator of SQL Server statements for the digest benchmark: typical OLTP
// statements with T-SQL specifics ([names], N'...', 0x..., @p1, TOP (n), #temp), long IN
// and VALUES lists, and stored procedures of tens of kilobytes. The same seed always
// gives the same corpus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qz::digest::bench {

// Statements of about `total_bytes` in all.
std::vector<std::string> OltpCorpus(uint64_t seed, size_t total_bytes);

// One procedure body of about `bytes`.
std::string Procedure(uint64_t seed, size_t bytes);

// Statements of exactly `bytes` bytes in the most expensive shapes the rules allow.
std::vector<std::pair<std::string, std::string>> WorstCases(size_t bytes);

}  // namespace qz::digest::bench
