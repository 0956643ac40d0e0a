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

// Statements of about `bytes` bytes whose groups the repeated-group rule compares: a SELECT
// list of isnull([column], N'') calls as ORMs write it, the same with columns that differ
// only far from their ends, a list repeated after a UNION ALL, groups nested ever deeper,
// and distinct groups between repeated ones.
std::vector<std::pair<std::string, std::string>> GroupShapes(size_t bytes);

}  // namespace qz::digest::bench
