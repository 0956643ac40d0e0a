// The first query-statistics poll of a server whose plan cache holds tens of thousands of
// statements the agent has never seen: every one needs its text read and digested before
// the poll's sample (its points) can go out. Against an in-process simulator over loopback,
// with the agent's default text bound and its pool of two connections, each iteration is
// one such first poll of a fresh poller and provider. Reported: the wall time from the tick
// to the sample on the metric channel (the points the sender passes on at once), the text
// statements the server received, and the ticks dropped meanwhile. The "one" runs read one
// text per statement, as the provider did before it fetched them in batches.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// The steady state of a big plan cache: every poll reads every plan (the simulator ignores
// the watermark, as a server does for plans that ran in the last minute), of which 20 a
// minute ran again. Each iteration is one tick of a poller that has already seen the cache
// ("60 s" of polls, first poll included, run before the measured ones). Reported: CPU of the
// poller's thread per poll (the agent's cost per second: the poll runs once a second), the
// rise of the process's peak resident set over the polls, the heap bytes that stay per plan
// once the polls have settled, and the heap in use and the private (anonymous) resident
// memory after each further "minute" of polls. The simulator lives in the same process: its
// plan rows and the replies it encodes are in the figures too, the same for every poller.
struct Plans {
  std::vector<std::vector<nlohmann::json>> rows;
  int64_t second = 0;  // the simulated time of the last change, after 10:00:10
};

tdssim::Response PlanRows(const Plans& p) {
  using tdssim::column;
  tdssim::Response r = tdssim::Response::rows(
      {column("sql_handle", "varbinary(64)"), column("statement_start_offset", "int"),
       column("statement_end_offset", "int"), column("", "varchar(200)"), column("creation_time", "datetime"),
       column("last_execution_time", "datetime"), column("execution_count", "bigint"),
       column("total_worker_time", "bigint")},
      {});
  r.results[0].rows = p.rows;
  return r;
}

int64_t HeapInUse() { return int64_t(mallinfo2().uordblks); }

// The agent's allocator settings (its main sets them before anything runs): one arena for
// every thread, blocks of 256 KiB and more mapped on their own, the heap's top returned
// above 1 MiB.
const bool kAgentAllocator = [] {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  return true;
}();

int64_t StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  }
  return 0;
}

void BM_SteadyPollsOfABigCache(benchmark::State& state) {
  const int plans = int(state.range(0));
  const int minutes = int(state.range(1));
  auto sim = Simulator(plans);
  Plans p;
  for (int i = 0; i < plans; ++i) {
    p.rows.push_back({fmt::format("0x02000000{:08X}", i), 0, -1,
                      fmt::format("{:016X}", 0x1000000000000000ull + uint64_t(i) * 7919), "2024-05-06 09:00:00.000",
                      "2024-05-06 10:00:10.000", int64_t(10), int64_t(1000)});
  }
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
  env.max_text_bytes = util::StatementTextBound(2048, 4096, 16384);
  env.warn = [](const std::string&) {};
  QuietState checkin;
  polytick::TickChannel ticks(1);
  int64_t tick_second = 1714990000;
  // Twenty plans of the cache run again, spread over the minute.
  auto change = [&](int poll) {
    if (poll % 3 != 0) return;
    auto& row = p.rows[size_t((poll / 3) * 7919 % plans)];
    ++p.second;
    row[5] = fmt::format("2024-05-06 {:02}:{:02}:{:02}.000", 10 + (10 + p.second) / 3600, (10 + p.second) / 60 % 60,
                         (10 + p.second) % 60);
    row[6] = row[6].get<int64_t>() + 1;
    row[7] = row[7].get<int64_t>() + 100;
    tdssim::Rule stats{.name = "stats", .match = "FROM sys.dm_exec_query_stats WHERE", .responses = {PlanRows(p)}};
    sim->put_rule(std::move(stats));
  };
  change(-1);
  const int64_t heap_before = HeapInUse();
  const int64_t hwm_before = StatusKb("VmHWM:");
  std::thread poller([&] { querycache::GetQueryMetrics(env, nullptr, ticks, checkin, {}); });
  clockid_t cpu_clock;
  pthread_getcpuclockid(poller.native_handle(), &cpu_clock);
  auto cpu_now = [&] {
    timespec ts{};
    clock_gettime(cpu_clock, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
  };
  int poll = 0;
  auto one_poll = [&] {
    change(poll++);
    ticks.send(polytick::Time(std::chrono::seconds(tick_second++)));
    return metrics.recv().has_value();
  };
  for (int i = 0; i < 60; ++i) {
    if (!one_poll()) {
      state.SkipWithError("no sample");
      ticks.close();
      poller.join();
      return;
    }
  }
  const int64_t heap_settled = HeapInUse();
  const double cpu_start = cpu_now();
  std::vector<int64_t> heap_per_minute, anon_per_minute;
  int64_t measured = 0;
  for (auto _ : state) {
    for (int m = 0; m < minutes; ++m) {
      for (int i = 0; i < 60; ++i) {
        if (!one_poll()) {
          state.SkipWithError("no sample");
          break;
        }
        ++measured;
      }
      // The simulator records every statement it receives; emptied so that only the
      // poller's own growth shows.
      sim->recorder().clear();
      heap_per_minute.push_back(HeapInUse());
      anon_per_minute.push_back(StatusKb("RssAnon:"));
    }
  }
  const double cpu_ms = cpu_now() - cpu_start;
  ticks.close();
  poller.join();
  state.counters["cpu_ms_per_poll"] = cpu_ms / double(std::max<int64_t>(measured, 1));
  state.counters["hwm_rise_MB"] = double(StatusKb("VmHWM:") - hwm_before) / 1024.0;
  state.counters["lasting_B_per_plan"] = double(heap_settled - heap_before) / double(plans);
  for (size_t m = 0; m < heap_per_minute.size(); ++m) {
    state.counters[fmt::format("heap_MB_min{:02}", m + 2)] = double(heap_per_minute[m]) / 1048576.0;
  }
  state.counters["heap_MB_min01"] = double(heap_settled) / 1048576.0;
  for (size_t m = 0; m < anon_per_minute.size(); ++m) {
    state.counters[fmt::format("anon_MB_min{:02}", m + 2)] = double(anon_per_minute[m]) / 1024.0;
  }
}

BENCHMARK(BM_SteadyPollsOfABigCache)
    ->Args({5000, 3})
    ->Args({50000, 3})
    ->Args({50000, 8})
    ->Args({50000, 60})  // an hour of polls: heap in use after each "minute"
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
