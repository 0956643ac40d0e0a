// The agent's private memory and CPU over a long run against a big plan cache: two copies of
// the real qz-mssql-metrics binary side by side, one polling query statistics
// (--enable-offhost=query-cache), one without, each against its own SQL Server simulator
// (the busy scenario over TLS), fake API and aggregator sink on loopback. The first
// simulator's plan cache holds --plans=N plans (default 50,000), every one returned by every
// poll (the overlap of the last minute, as on a busy server), with a text each; one plan
// runs again every 3 s (20 a minute, spread over the cache). Once a minute, for each agent,
// one line on standard error:
//   minute, RssAnon and VmHWM (/proc/PID/status), Private_Dirty (smaps_rollup), the
//   private dirty memory of the main heap, of the other malloc arenas and of large blocks
//   mapped on their own (smaps), the CPU of the last minute in ms per second, the polls whose
//   counters reached the sink in that minute and the rows the last of them read
// and, at the end, counters of the run: both agents' RssAnon after the warm-up and at the
// end, its rise per minute over the second half, CPU per second over the run.
//
// Flags: --minutes=N (default 60), --plans=N, --warmup=N (minutes left out of the trend,
// default 5), --agent=PATH, --agent-arg=ARG (passed to both agents), --keep (leave the work
// directories). Run once, at a low priority beside other work, e.g.
//   nice -n 10 build/bench/footprint/qz_plancache_bench --minutes=60 2>&1 | tee hour.txt
// The simulators live in this process: what they record is emptied each minute, and their
// memory is not in the agents' figures.
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child.h"
#include "harness.h"
#include "procstat.h"
#include "tdssim/server.h"

namespace qz::footprint {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Settings {
  int minutes = 60;
  int plans = 50000;
  int warmup = 5;
  std::string agent = QZ_AGENT_BINARY;
  std::vector<std::string> agent_args;
  bool keep = false;
};
Settings g_settings;

// Column names of letters only, so that no two texts digest alike.
std::string Text(int i) {
  std::string name;
  for (int k = 0; k < 4; ++k, i /= 20) name.push_back(static_cast<char>('g' + i % 20));
  return "(@P1 int)SELECT o.id, o.col_" + name + " FROM dbo.orders AS o WHERE o.customer_id = @P1";
}

// The plan cache of the first simulator: its rows, changed in place as plans run again.
class PlanCache {
 public:
  PlanCache(tdssim::Server& db, const tdssim::Scenario& sc, int plans) : db_(db) {
    for (const auto& rule : sc.rules) {
      if (rule.name == "querystats-rows" && !rule.responses.empty()) {
        columns_ = rule.responses[0].results.at(0).columns;
      }
    }
    if (columns_.empty()) throw std::invalid_argument("the scenario has no querystats-rows rule");
    tdssim::Rule texts{.name = "plancache-texts", .match = "sys.dm_exec_sql_text(", .kind = tdssim::StatementKind::Rpc};
    texts.sql_texts.emplace();
    for (int i = 0; i < plans; ++i) {
      const std::string handle = fmt::format("0x02000000{:08X}", i);
      rows_.push_back({handle, 0, -1, fmt::format("{:016X}", 0x1000000000000000ull + uint64_t(i) * 7919),
                       "2024-05-06 09:00:00.000", "2024-05-06 10:00:10.000", int64_t(10), int64_t(1000)});
      (*texts.sql_texts)[handle] = Text(i);
    }
    db_.put_rule(std::move(texts));
    Put();
  }

  // One plan runs again: a later last execution time, one more execution.
  void RunOneAgain() {
    auto& row = rows_[size_t(uint64_t(changes_) * 7919 % rows_.size())];
    ++changes_;
    const int64_t s = 10 + changes_;
    row[5] = fmt::format("2024-05-06 {:02}:{:02}:{:02}.000", 10 + s / 3600, s / 60 % 60, s % 60);
    row[6] = row[6].get<int64_t>() + 1;
    row[7] = row[7].get<int64_t>() + 100;
    Put();
  }

 private:
  void Put() {
    tdssim::Response r;
    r.results.push_back({});
    r.results[0].columns = columns_;
    r.results[0].rows = rows_;
    // Before the scenario's own rule of the same statement, which stays unused.
    db_.put_rule(tdssim::Rule{.name = "plancache-rows",
                              .match = "FROM sys.dm_exec_query_stats WHERE last_execution_time >",
                              .responses = {std::move(r)}});
  }

  tdssim::Server& db_;
  std::vector<tdssim::ColumnSpec> columns_;
  std::vector<std::vector<nlohmann::json>> rows_;
  int64_t changes_ = 0;
};

// One agent's peers: a simulator, the fake API and the aggregator sink, and the agent.
struct Side {
  std::string name;
  Peers peers{{.name = "plancache", .keep = g_settings.keep}};
  std::unique_ptr<PlanCache> cache;
  std::unique_ptr<Child> agent;

  kit::Error Start(bool query_stats) {
    if (auto err = peers.Start()) return err;
    if (query_stats) {
      try {
        cache = std::make_unique<PlanCache>(*peers.db, peers.scenario, g_settings.plans);
      } catch (const std::exception& e) {
        return kit::Error(std::string("tdssim: ") + e.what());
      }
    }
    std::vector<std::string> args = peers.AgentArgs();
    args.push_back("--enable-offhost=" + std::string(query_stats ? "query-cache" : "false"));
    args.insert(args.end(), g_settings.agent_args.begin(), g_settings.agent_args.end());
    auto c = peers.StartAgent(g_settings.agent, args);
    if (!c) return c.error();
    agent = std::move(*c);
    return {};
  }
};

struct Sample {
  int64_t rss_anon_kb = 0, hwm_kb = 0, private_dirty_kb = 0, heap_kb = 0, arenas_kb = 0, mmap_kb = 0;
  double cpu_ms = 0;  // the process's CPU clock
};

Sample Take(pid_t pid, const std::string& binary) {
  Sample s;
  if (auto st = ReadStatus(pid)) {
    s.rss_anon_kb = st->rss_anon_kb;
    s.hwm_kb = st->vm_hwm_kb;
  }
  if (auto t = ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup")) {
    s.private_dirty_kb = RollupKb(*t, "Private_Dirty:");
  }
  if (auto m = ReadMemoryMap(pid, binary, 8192)) {
    for (const auto& [name, c] : m->classes) {
      if (name.find("arena") != std::string::npos) s.arenas_kb += c.private_dirty_kb;
      if (name.find("[heap]") != std::string::npos) s.heap_kb += c.private_dirty_kb;
      if (name.find("large blocks") != std::string::npos) s.mmap_kb += c.private_dirty_kb;
    }
  }
  s.cpu_ms = double(ReadCpuClock(pid).value_or(std::chrono::nanoseconds(0)).count()) / 1e6;
  return s;
}

double MiB(int64_t kb) { return double(kb) / 1024.0; }

void BM_PlanCacheOverAnHour(benchmark::State& state) {
  for (auto _ : state) {
    Side on, off;
    on.name = "stats on";
    off.name = "stats off";
    for (auto [side, stats] : {std::pair{&on, true}, std::pair{&off, false}}) {
      if (auto err = side->Start(stats)) {
        state.SkipWithError((side->name + ": " + err.message()).c_str());
        return;
      }
    }
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    std::thread changes([&] {
      std::unique_lock<std::mutex> l(mu);
      while (!cv.wait_for(l, 3s, [&] { return stop.load(); })) on.cache->RunOneAgain();
    });
    std::fprintf(stderr, "%-9s %6s %9s %9s %9s %8s %8s %8s %8s %6s %9s\n", "agent", "minute", "RssAnon",
                 "VmHWM", "PrivDirty", "heap", "arenas", "mmap", "CPU ms/s", "polls", "rows/poll");
    std::vector<std::vector<Sample>> series(2);
    std::vector<Sample> last(2);
    std::vector<size_t> seen(2, 0);
    const auto t0 = Clock::now();
    for (int i = 0; i < 2; ++i) last[i] = Take((i ? off : on).agent->pid(), g_settings.agent);
    bool ended = false;
    for (int m = 1; m <= g_settings.minutes && !ended; ++m) {
      while (Clock::now() < t0 + std::chrono::minutes(m)) {
        std::this_thread::sleep_for(1s);
        if (on.agent->Wait(0ms) || off.agent->Wait(0ms)) {
          ended = true;
          break;
        }
      }
      if (ended) break;
      for (int i = 0; i < 2; ++i) {
        Side& side = i ? off : on;
        Sample s = Take(side.agent->pid(), g_settings.agent);
        const double cpu_per_s = (s.cpu_ms - last[i].cpu_ms) / 60.0;
        // The polls that reached the sink in the last minute, and the rows the last one read.
        const auto points = side.peers.sink->Points();
        int polls = 0;
        double rows = 0;
        for (size_t k = seen[i]; k < points.size(); ++k) {
          if (points[k].name.ends_with(".qc.row_count")) ++polls, rows = points[k].value;
        }
        seen[i] = points.size();
        std::fprintf(stderr, "%-9s %6d %9.1f %9.1f %9.1f %8.1f %8.1f %8.1f %8.1f %6d %9.0f\n", side.name.c_str(),
                     m, MiB(s.rss_anon_kb), MiB(s.hwm_kb), MiB(s.private_dirty_kb), MiB(s.heap_kb),
                     MiB(s.arenas_kb), MiB(s.mmap_kb), cpu_per_s, polls, rows);
        last[i] = s;
        series[i].push_back(s);
        side.peers.db->recorder().clear();
        side.peers.api->ClearRequests();
      }
      std::fflush(stderr);
    }
    stop = true;
    cv.notify_all();
    changes.join();
    if (ended) {
      for (Side* side : {&on, &off}) {
        if (!side->agent->running()) std::fprintf(stderr, "%s ended:\n%s\n", side->name.c_str(), side->agent->Output().c_str());
      }
      state.SkipWithError("an agent ended during the run");
      return;
    }
    for (int i = 0; i < 2; ++i) {
      const auto& v = series[i];
      const std::string p = i ? "off_" : "on_";
      const size_t w = std::min(v.size() - 1, size_t(std::max(g_settings.warmup, 1)) - 1);
      const size_t mid = w + (v.size() - 1 - w) / 2;
      state.counters[p + "anon_MiB_warm"] = MiB(v[w].rss_anon_kb);
      state.counters[p + "anon_MiB_end"] = MiB(v.back().rss_anon_kb);
      state.counters[p + "hwm_MiB_end"] = MiB(v.back().hwm_kb);
      state.counters[p + "anon_KiB_per_min_2nd_half"] =
          v.size() - 1 > mid ? double(v.back().rss_anon_kb - v[mid].rss_anon_kb) / double(v.size() - 1 - mid) : 0;
      state.counters[p + "cpu_ms_per_s"] = (v.back().cpu_ms - v.front().cpu_ms) / (60.0 * double(v.size() - 1 ? v.size() - 1 : 1));
    }
    for (Side* side : {&on, &off}) side->agent->Signal(SIGTERM);
    for (Side* side : {&on, &off}) side->agent->Wait(60s);
  }
}
BENCHMARK(BM_PlanCacheOverAnHour)->Iterations(1)->Unit(benchmark::kSecond);

bool ParseOwnFlags(int* argc, char** argv) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* flag) -> const char* {
      const size_t n = std::strlen(flag);
      return a.compare(0, n, flag) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--minutes=")) g_settings.minutes = std::atoi(v);
    else if (const char* v = value("--plans=")) g_settings.plans = std::atoi(v);
    else if (const char* v = value("--warmup=")) g_settings.warmup = std::atoi(v);
    else if (const char* v = value("--agent=")) g_settings.agent = v;
    else if (const char* v = value("--agent-arg=")) g_settings.agent_args.push_back(v);
    else if (a == "--keep") g_settings.keep = true;
    else argv[out++] = argv[i];
  }
  *argc = out;
  argv[out] = nullptr;
  if (g_settings.minutes < 2 || g_settings.plans < 1) {
    std::fprintf(stderr, "--minutes must be at least 2 and --plans at least 1\n");
    return false;
  }
  return true;
}

}  // namespace
}  // namespace qz::footprint

int main(int argc, char** argv) {
  // The agents' output goes to their files; a broken pipe of the tee must not end the run.
  ::signal(SIGPIPE, SIG_IGN);
  if (!qz::footprint::ParseOwnFlags(&argc, argv)) return 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
