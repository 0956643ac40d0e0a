// The first query-statistics poll of a server whose plan cache holds tens of thousands of
// statements the agent has never seen: every one needs its text read and digested before
// the poll's sample (its points) can go out. Against an in-process simulator over loopback,
// with the agent's default text bound and its pool of two connections, each iteration is
// one such first poll of a fresh poller and provider. Reported: the wall time from the tick
// to the sample on the metric channel (the points the sender passes on at once), the text
// statements the server received, and the ticks dropped meanwhile. The "one" runs read one
// text per statement, as the provider did before it fetched them in batches.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agents/qz-mssql-metrics/querycache/querycache.h"
#include "agents/qz-mssql-metrics/util/util.h"
#include "core/polytick/polytick.h"
#include "kit/processor.h"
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

// The poller's ticks come once a second from a ticker, as in the agent, while the first poll
// runs; "dropped_ticks" counts those that found the previous one still waiting (a poll that
// takes two seconds or more). As in the agent, one thread at a time digests texts (the
// simulator's own work is not bounded so: it stands for a server beside the agent).
void BM_FirstPollOfNewHashes(benchmark::State& state, size_t texts_per_statement, int overlapped) {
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
  opts.provider.overlapped_fetches = overlapped;
  QuietState checkin;
  int64_t text_statements = 0, dropped = 0;
  // As in the agent: at most one thread of the process digests at a time.
  kit::LimitToOneProcessor();
  for (auto _ : state) {
    sim->recorder().clear();
    auto ticker = polytick::NewManual();
    auto sub = ticker->Subscribe("GetQueryMetrics");
    std::thread poller([&] { querycache::GetQueryMetrics(env, nullptr, sub->C(), checkin, opts); });
    std::atomic<bool> done{false};
    const auto tick = std::chrono::steady_clock::now();
    std::thread ticks([&] {
      for (int i = 0; !done.load(); ++i) {
        ticker->Tick(polytick::Time(std::chrono::seconds(1714990000 + i)));
        for (int k = 0; k < 100 && !done.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    auto sample = metrics.recv();
    const auto sent = std::chrono::steady_clock::now();
    done = true;
    ticks.join();
    dropped += ticker->Dropped();
    ticker->Stop();
    poller.join();
    sub->Unsubscribe();
    if (!sample) {
      state.SkipWithError("no sample");
      return;
    }
    // Every hash of the poll got its id: none was lost to a failed statement.
    auto valid = sample->Points.find("agents.qz_mssql_metrics.qc.valid_row_count");
    if (valid == sample->Points.end() || valid->second.Value != double(statements)) {
      state.SkipWithError("not every row got its id");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(sent - tick).count());
    for (const auto& s : sim->recorder().statements()) {
      text_statements += s.find("sys.dm_exec_sql_text(") != std::string::npos;
    }
  }
  state.counters["text_statements"] = benchmark::Counter(double(text_statements) / double(state.iterations()));
  state.counters["dropped_ticks"] = benchmark::Counter(double(dropped) / double(state.iterations()));
  state.counters["new_hashes"] = statements;
}

// The first iteration's tick reaches a poller that is still reading its first watermark:
// both count, as at the agent's start. "overlapped": two text statements at a time, as the
// agent runs them; "sequential": one after another.
BENCHMARK_CAPTURE(BM_FirstPollOfNewHashes, overlapped, 0, 2)
    ->Arg(3000)
    ->Arg(50000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_FirstPollOfNewHashes, sequential, 0, 1)
    ->Arg(3000)
    ->Arg(50000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_FirstPollOfNewHashes, one, 1, 1)
    ->Arg(3000)
    ->Arg(50000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
