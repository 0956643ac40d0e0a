// Digest throughput on one core with the SQL Server flags and default settings: MB/s of
// text in and statements per second, with and without the query id, over a generated
// corpus; and the time of one 65,000-byte statement of each expensive shape.
#include <benchmark/benchmark.h>

#include "core/digest/digest.h"
#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "corpus.h"

namespace qz::digest::bench {
namespace {

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> c = OltpCorpus(20240101, 8 << 20);
  return c;
}

const std::vector<std::string>& Procedures() {
  static const std::vector<std::string> p = [] {
    std::vector<std::string> v;
    for (uint64_t i = 0; i < 64; i++) v.push_back(Procedure(i, 20000 + i * 1000));
    return v;
  }();
  return p;
}

void Run(benchmark::State& state, const std::vector<std::string>& stmts, bool with_id) {
  size_t bytes = 0;
  for (const auto& s : stmts) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : stmts) {
      auto res = mssql::Digest(s);
      if (with_id) benchmark::DoNotOptimize(ident::IDFromString(res.digest));
      benchmark::DoNotOptimize(res.digest.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stmts.size()));
}

void BM_Oltp(benchmark::State& state) { Run(state, Corpus(), false); }
void BM_OltpWithQueryId(benchmark::State& state) { Run(state, Corpus(), true); }
void BM_Procedures(benchmark::State& state) { Run(state, Procedures(), false); }
void BM_ProceduresWithQueryId(benchmark::State& state) { Run(state, Procedures(), true); }
BENCHMARK(BM_Oltp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OltpWithQueryId)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Procedures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProceduresWithQueryId)->Unit(benchmark::kMillisecond);

void BM_Worst65000(benchmark::State& state, std::string text) {
  for (auto _ : state) {
    auto res = mssql::Digest(text);
    benchmark::DoNotOptimize(ident::IDFromString(res.digest));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const int kRegistered = [] {
  for (auto& [name, text] : WorstCases(65000))
    benchmark::RegisterBenchmark(("BM_Worst65000/" + name).c_str(), BM_Worst65000, text)
        ->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
}  // namespace qz::digest::bench

namespace qz::digest::bench {
namespace {
// The floor: copy each statement and lower-case it byte by byte.
void BM_CopyAndLowerFloor(benchmark::State& state) {
  size_t bytes = 0;
  for (const auto& s : Corpus()) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : Corpus()) {
      std::string c = s;
      for (auto& ch : c) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
      benchmark::DoNotOptimize(c.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CopyAndLowerFloor)->Unit(benchmark::kMillisecond);
}  // namespace
}  // namespace qz::digest::bench

namespace qz::digest::bench {
namespace {
// One short statement over and over: the cost of a call beyond its bytes.
void BM_ShortStatement(benchmark::State& state) {
  const std::string s = "SELECT a, b, c FROM dbo.Orders WHERE id = 1 AND x = 'abc'";
  for (auto _ : state) {
    auto res = mssql::Digest(s);
    benchmark::DoNotOptimize(res.digest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ShortStatement);
}  // namespace
}  // namespace qz::digest::bench

namespace qz::digest::bench {
namespace {
// A second floor: a byte-at-a-time scan that cannot be vectorised (the compiler cannot
// hide its per-byte branch), writing each byte back lower-cased, blanks squeezed.
void BM_ScalarScanFloor(benchmark::State& state) {
  size_t bytes = 0;
  for (const auto& s : Corpus()) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : Corpus()) {
      std::string c = s;
      size_t w = 0;
      for (size_t r = 0; r < c.size(); r++) {
        char ch = c[r];
        if (ch == ' ' || ch == '\n') {
          if (w > 0 && c[w - 1] == ' ') continue;
          ch = ' ';
        } else if (ch >= 'A' && ch <= 'Z') {
          ch = static_cast<char>(ch + 32);
        } else if (ch >= '0' && ch <= '9') {
          if (w > 0 && c[w - 1] == '?') continue;
          ch = '?';
        }
        c[w++] = ch;
      }
      c.resize(w);
      benchmark::DoNotOptimize(c.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ScalarScanFloor)->Unit(benchmark::kMillisecond);
}  // namespace
}  // namespace qz::digest::bench
