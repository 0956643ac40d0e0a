// Client-side cost of reading a large result through the pool: 100,000 rows of 8 columns
// (integers, a float, a decimal, short texts and a date) from an in-process simulator.
// The figure that matters is CPU time per row of the calling thread (the simulator's
// threads are not counted). The second run holds the short code-page text as nvarchar,
// which shows what the driver's own conversion of a varchar cell costs. User and system
// time are reported apart: the system part is the socket reads and the page faults of a
// result's fresh memory. Run it pinned (`taskset -c N`, the simulator then shares the core)
// or on two idle cores: other load on the machine shows in the figures.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "platform/sql/pool.h"
#include "tdssim/server.h"

namespace {

using namespace qz;

struct ThreadCpu {
  double user = 0, sys = 0;
};
ThreadCpu ThreadCpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  auto sec = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; };
  return {sec(ru.ru_utime), sec(ru.ru_stime)};
}

void ReadRows(benchmark::State& state, const char* kind_type) {
  constexpr int kRows = 100000;
  tdssim::ServerOptions o;
  tdssim::Rule rule;
  rule.match = "bench_rows";
  tdssim::Response r = tdssim::Response::rows(
      {tdssim::column("id", "bigint"), tdssim::column("n", "int"), tdssim::column("f", "float"),
       tdssim::column("d", "decimal(18,4)"), tdssim::column("name", "nvarchar(64)"), tdssim::column("kind", kind_type),
       tdssim::column("at", "datetime2"), tdssim::column("flag", "bit")},
      {});
  for (int i = 0; i < kRows; ++i) {
    r.results[0].rows.push_back({int64_t(i) * 1000003, i % 1000, i * 0.25, "1234.5678", "session_name_" + std::to_string(i % 97),
                                 "RUNNING", "2024-05-06 07:08:09.1234567", i % 2 == 0});
  }
  rule.responses = {r};
  o.scenario.rules = {rule};
  tdssim::Server sim(std::move(o));
  sim.start();
  auto pool = sql::Pool::Open("sqlserver://u:p@127.0.0.1:" + std::to_string(sim.port()) + "?app+name=bench");
  if (!pool.ok() || (*pool)->Ping()) {
    state.SkipWithError("cannot connect to the simulator");
    return;
  }
  double user = 0, sys = 0;
  for (auto _ : state) {
    const ThreadCpu t0 = ThreadCpuSeconds();
    auto rows = (*pool)->Query("SELECT bench_rows");
    const ThreadCpu t1 = ThreadCpuSeconds();
    user += t1.user - t0.user;
    sys += t1.sys - t0.sys;
    if (!rows.ok() || rows->size() != kRows) {
      state.SkipWithError("bad result");
      return;
    }
    benchmark::DoNotOptimize(rows->rows.back());
  }
  const double per_row = 1e9 / (double(state.iterations()) * kRows);
  state.counters["cpu_ns_per_row"] = benchmark::Counter((user + sys) * per_row);
  state.counters["user_ns_per_row"] = benchmark::Counter(user * per_row);
  state.counters["sys_ns_per_row"] = benchmark::Counter(sys * per_row);
  state.SetItemsProcessed(state.iterations() * kRows);
}
void BM_Read100kRows(benchmark::State& state) { ReadRows(state, "varchar(16)"); }
void BM_Read100kRowsNoVarchar(benchmark::State& state) { ReadRows(state, "nvarchar(16)"); }
BENCHMARK(BM_Read100kRows)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Read100kRowsNoVarchar)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
