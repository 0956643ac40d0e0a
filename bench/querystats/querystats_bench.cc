// The first query-statistics poll of a server whose plan cache holds tens of thousands of
// statements the agent has never seen: every one needs its text read and digested before
// the poll's sample (its points) can go out. Against an in-process simulator over loopback,
// with the agent's default text bound and its pool of two connections, each iteration is
// one such first poll of a fresh poller and provider. Reported: the wall time from the tick
// to the sample on the metric channel (the points the sender passes on at once), the text
// statements the server received, and the texts per statement. The "/one" runs read one
// text per statement, as the provider did before it fetched them in batches.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agents/qz-mssql-metrics/querycache/querycache.h"
#include "agents/qz-mssql-metrics/util/util.h"
#include "platform/sql/pool.h"
#include "tdssim/server.h"

namespace {

using namespace qz;

class QuietState final : public checkin::State {
 public:
  void CondOk(bool) override {}
  void Error(std::string_view) override {}
  void Exit() override {}
  void ExitPanicked(std::string_view) override {}
  std::string Get() const override { return ""; }
  std::string Name() const override { return "bench"; }
  void Ok() override {}
  void Subscribe(Callback) override {}
  void Unfinished(std::string_view) override {}
  void Warn(std::string_view) override {}
};

// Column names of letters only, so that no two digests fold into one.
std::string Text(int i) {
  std::string name;
  for (int k = 0; k < 4; ++k, i /= 20) name.push_back(static_cast<char>('g' + i % 20));
  return "(@P1 int)SELECT o.id, o.col_" + name + " FROM dbo.orders AS o WHERE o.customer_id = @P1";
}

std::unique_ptr<tdssim::Server> Simulator(int statements) {
  using tdssim::column;
  tdssim::ServerOptions o;
  tdssim::Rule w0{.name = "w0", .match = "SELECT ISNULL(MAX(last_execution_time),GETDATE())"};
  w0.responses = {tdssim::Response::rows({column("", "datetime")}, {{"2024-05-06 10:00:00.000"}})};
  tdssim::Response rows = tdssim::Response::rows(
      {column("sql_handle", "varbinary(64)"), column("statement_start_offset", "int"),
       column("statement_end_offset", "int"), column("", "varchar(200)"), column("creation_time", "datetime"),
       column("last_execution_time", "datetime"), column("execution_count", "bigint"),
       column("total_worker_time", "bigint")},
      {});
  tdssim::Rule texts{.name = "texts", .match = "sys.dm_exec_sql_text(", .kind = tdssim::StatementKind::Rpc};
  texts.sql_texts.emplace();
  for (int i = 0; i < statements; ++i) {
    const std::string handle = fmt::format("0x02000000{:08X}", i);
    rows.results[0].rows.push_back({handle, 0, -1, fmt::format("{:016X}", 0x1000000000000000ull + uint64_t(i) * 7919),
                                    "2024-05-06 09:00:00.000", "2024-05-06 10:00:10.000", 10, 1000});
    (*texts.sql_texts)[handle] = Text(i);
  }
  tdssim::Rule stats{.name = "stats", .match = "FROM sys.dm_exec_query_stats WHERE", .responses = {rows}};
  o.scenario.rules = {w0, stats, texts};
  auto sim = std::make_unique<tdssim::Server>(std::move(o));
  sim->start();
  return sim;
}

void BM_FirstPollOfNewHashes(benchmark::State& state, size_t texts_per_statement) {
  const int statements = int(state.range(0));
  auto sim = Simulator(statements);
  auto pool = sql::Pool::Open("sqlserver://u:p@127.0.0.1:" + std::to_string(sim->port()) + "?app+name=bench");
  if (!pool.ok() || (*pool)->Ping()) {
    state.SkipWithError("cannot connect to the simulator");
    return;
  }
  (*pool)->SetMaxOpen(2);
  (*pool)->SetMaxIdle(2);
  qz_mssql_metrics::MetricChannel metrics(400);
  qz_mssql_metrics::Env env;
  env.pool = pool->get();
  env.metrics = &metrics;
  env.marker = "/*qzopts=sampleexplain*/ ";
  env.max_text_bytes = util::StatementTextBound(2048, 4096, 16384);  // the agent's defaults
  env.warn = [](const std::string&) {};
  querycache::QueryMetricsOptions opts;
  opts.provider.texts_per_statement = texts_per_statement;
  QuietState checkin;
  int64_t text_statements = 0;
  for (auto _ : state) {
    sim->recorder().clear();
    polytick::TickChannel ticks(1);
    std::chrono::steady_clock::time_point sent;
    std::thread poller([&] { querycache::GetQueryMetrics(env, nullptr, ticks, checkin, opts); });
    const auto tick = std::chrono::steady_clock::now();
    ticks.send(polytick::Time(std::chrono::seconds(1714990000)));
    auto sample = metrics.recv();
    sent = std::chrono::steady_clock::now();
    ticks.close();
    poller.join();
    if (!sample) {
      state.SkipWithError("no sample");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(sent - tick).count());
    for (const auto& s : sim->recorder().statements()) {
      text_statements += s.find("sys.dm_exec_sql_text(") != std::string::npos;
    }
  }
  state.counters["text_statements"] = benchmark::Counter(double(text_statements) / double(state.iterations()));
  state.counters["new_hashes"] = statements;
}

// The first iteration's tick reaches a poller that is still reading its first watermark:
// both count, as at the agent's start.
BENCHMARK_CAPTURE(BM_FirstPollOfNewHashes, batched, 0)
    ->Arg(3000)
    ->Arg(50000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FirstPollOfNewHashes, one, 1)
    ->Arg(3000)
    ->Arg(50000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
