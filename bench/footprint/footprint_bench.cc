// The agent's footprint over a long run: the real qz-mssql-metrics binary with every instance
// collector on, against the SQL Server simulator's busy scenario, the fake API and the
// aggregator sink, all on loopback. Reports, as counters of one Google Benchmark run:
//   peak_rss_MiB            VmHWM of /proc/<pid>/status just before SIGTERM
//   maxrss_MiB              ru_maxrss of the reaped child (includes the shutdown)
//   cpu_ms_per_tick         the child's CPU clock (utime+stime of every thread) before
//                           SIGTERM, over the ticks since the process started
//   cpu_ms_per_tick_steady  the same over the measured window only (start-up left out)
//   private_MiB             Private_Dirty of smaps_rollup: the agent's own written pages
//   anon_MiB                Anonymous of smaps_rollup
//   switches_per_tick       context switches of the live threads over the window (wake-ups
//                           plus forced), per tick
//   late_ms_p50, late_ms_p99 how long after its tick second the pending-I/O sample arrived
//   samples, points         binary records and metric points the sink received
//   threads, ticks
// and then prints where the resident memory lies (smaps by mapping class, libraries) and
// what each thread costs per tick (CPU, wake-ups), which is what a missed goal needs.
//
// The agent's tick is its ticker's fixed second, so a run lasts as many seconds as it has
// ticks: --ticks=N (or FOOTPRINT_TICKS=N), default 300. Further flags: --agent=PATH (another
// binary); --agent-arg=ARG and --agent-env=NAME=VALUE (repeatable, passed on to the agent,
// e.g. --agent-env=MALLOC_ARENA_MAX=2); --system-roots (trust the system's CA bundle beside
// the test CA, as in production, where loading it costs memory); --keep (leave the work
// directory with the agent's log); --udp (send samples over UDP instead of the agent's default
// first address, the aggregator's Unix socket under run-dir); --pin=CPU (start the agent
// confined to that processor, as a start-up pin would); --hog=CPU (keep that processor busy
// for the whole run, as a database server may); --tags=N (the session sampler's statements
// offer query tags of many tenants, N over the run and at least 200 a tick); --large=MiB
// (three polls from tick 20 on return a statement text and a plan of that size; RSS is then
// read before the burst and at the end). The simulator requires TLS for the whole session
// and the agent verifies its certificate, as against a real server. Google Benchmark's own
// flags work as usual.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "aggrsink/aggrsink.h"
#include "child.h"
#include "fakeapi/fakeapi.h"
#include "harness.h"
#include "procstat.h"
#include "tdssim/server.h"

namespace qz::footprint {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kGoalRssBytes = 20e6;
constexpr double kGoalPrivateBytes = 5e6;
constexpr double kGoalCpuMsPerTick = 1.5;
constexpr double kGoalSwitchesPerTick = 30;

struct Settings {
  int ticks = 300;
  std::string agent = QZ_AGENT_BINARY;
  std::vector<std::string> agent_args;
  std::map<std::string, std::string> agent_env;
  bool keep = false;
  // Trust the system's CA bundle as well as the test CA, as the agent does in production.
  bool system_roots = false;
  // The packet sender over UDP instead of the stream sender on the default Unix socket.
  bool udp = false;
  int pin = -1;        // processor the agent starts confined to; -1: none
  int hog = -1;        // processor kept busy during the run; -1: none
  int tags = 0;        // distinct query tags the session sampler sees over the run
  int large_mib = 0;   // size of the large deadlock report and plan; 0: none
};
Settings g_settings;
std::string g_report;  // printed after the benchmark table

// Metric families of the instance collectors, by the name prefix of their points.
const std::vector<std::pair<std::string, std::string>> kFamilies = {
    {"getOsSysInfo", "mssql.status."},
    {"getIoPending", "mssql.io_pending."},
    {"getWaitCategories", "mssql.waiting_tasks."},
    {"getDatabaseMetrics", "host.dbs."},
    {"getOsPerformanceCounters", "mssql.perf_counters."},
    {"getBufferDescriptors", "mssql.buffer_descriptors."},
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double MiB(int64_t kib) { return static_cast<double>(kib) / 1024.0; }

std::string Fixed(double v, int digits = 2) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

std::string Tail(const std::string& s, size_t n = 4000) { return s.size() <= n ? s : s.substr(s.size() - n); }

// The families that have delivered at least one point so far.
std::set<std::string> FamiliesSeen(const aggrsink::Sink& sink) {
  std::set<std::string> seen;
  for (const auto& p : sink.Points()) {
    for (const auto& [task, prefix] : kFamilies) {
      if (p.name.rfind(prefix, 0) == 0) seen.insert(task);
    }
  }
  return seen;
}

size_t CountRequests(const fakeapi::Server& api, const std::string& method, const std::string& route_part) {
  size_t n = 0;
  for (const auto& r : api.Requests()) {
    if (r.method == method && r.route.find(route_part) != std::string::npos) ++n;
  }
  return n;
}

// The session sampler's statements carry query tags: its replies cycle through one variant
// per tick, each with a running session whose text names a tenant and its tags, so that some
// thousands of distinct tags reach the tag sender over a run (what a busy multi-tenant server
// shows); `distinct` sets how many each text offers.
void SpreadTags(tdssim::Scenario& sc, int distinct, int ticks) {
  for (auto& rule : sc.rules) {
    if (rule.name != "processlist-sampling" || rule.responses.empty()) continue;
    const tdssim::Response base = rule.responses.front();
    const auto& cols = base.results.at(0).columns;
    size_t text_col = cols.size(), session_col = cols.size();
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].name == "query_text") text_col = i;
      if (cols[i].name == "session_id") session_col = i;
    }
    if (text_col == cols.size() || session_col == cols.size()) {
      throw std::invalid_argument("processlist-sampling has no query_text or session_id");
    }
    const auto& model = base.results[0].rows.at(0);  // a running session with a tagged text
    const std::string text = model[text_col].get<std::string>();
    const std::string statement = text.substr(text.find("*/") + 3);
    const int variants = std::max(1, std::min(ticks, distinct));
    // One running session a tick carries the tags, in a statement of its tenant's own schema
    // (every statement digests apart). The sampler and the tag sender take only part of a
    // statement's tags (a few per sample), so each text carries at least 200, and the report
    // counts what the tag sender took as new.
    const int per_text = std::max(200, distinct / variants);
    rule.responses.clear();
    for (int v = 0; v < variants; ++v) {
      tdssim::Response r = base;
      const std::string tenant = std::to_string(v);
      std::string comment = "/* tenant=t" + tenant;
      for (int i = 1; i < per_text; ++i) comment += " k" + std::to_string(i) + "=v" + tenant;
      std::string own = statement;
      if (size_t at = own.find("dbo.orders"); at != std::string::npos) own.insert(at + 10, "_t" + tenant);
      auto row = model;
      row[session_col] = 1000 + v % 30000;
      row[text_col] = comment + " */ " + own;
      r.results[0].rows.insert(r.results[0].rows.begin(), std::move(row));
      rule.responses.push_back(std::move(r));
    }
    rule.cycle = true;
  }
}

// Three session-sampler replies holding a statement text of `mib` MiB, and three plans of
// that size, taking precedence over the scenario's rules until they are used up.
void PutLargeValues(tdssim::Server& db, const tdssim::Scenario& sc, int mib) {
  const size_t bytes = static_cast<size_t>(mib) << 20;
  for (const auto& rule : sc.rules) {
    if (rule.name == "processlist-sampling" && !rule.responses.empty()) {
      tdssim::Rule big = rule;
      big.name = "large-statement";
      big.responses.resize(1);
      auto& row = big.responses[0].results.at(0).rows.at(0);
      const auto& cols = big.responses[0].results[0].columns;
      for (size_t i = 0; i < cols.size(); ++i) {
        if (cols[i].name == "query_text") {
          std::string text = "SELECT id FROM dbo.orders WHERE id IN (";
          while (text.size() < bytes) text += "1234567, ";
          row[i] = text + "1)";
        } else if (cols[i].name == "plan_handle") {
          row[i] = "0x0600050000000000000000000000000000000000000000000000000000000B16";
        }
      }
      big.cycle = false;
      big.times = 3;
      db.put_rule(std::move(big));
    } else if (rule.name == "query-plan" && !rule.responses.empty()) {
      tdssim::Rule big = rule;
      big.name = "large-plan";
      big.responses.resize(1);
      std::string plan = "<ShowPlanXML xmlns=\"http://schemas.microsoft.com/sqlserver/2004/07/showplan\" "
                         "Version=\"1.564\"><BatchSequence><Batch><Statements>";
      while (plan.size() < bytes) {
        plan += "<StmtSimple StatementText=\"SELECT o.id FROM dbo.orders AS o\" StatementType=\"SELECT\"/>";
      }
      big.responses[0].results.at(0).rows.at(0).at(0) = plan + "</Statements></Batch></BatchSequence></ShowPlanXML>";
      big.cycle = false;
      big.times = 3;
      db.put_rule(std::move(big));
    }
  }
}

// Keeps one processor busy until stopped, as a database server under load does.
class Hog {
 public:
  explicit Hog(int cpu) {
    if (cpu < 0) return;
    t_ = std::thread([this, cpu] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      (void)::sched_setaffinity(0, sizeof one, &one);
      volatile uint64_t x = 0;
      while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  ~Hog() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Runs `fn` with the calling thread confined to `cpu` (when not -1), so that a child it forks
// starts confined there.
template <typename F>
auto PinnedWhile(int cpu, F fn) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  const bool pin = cpu >= 0 && ::sched_getaffinity(0, sizeof saved, &saved) == 0;
  if (pin) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
  }
  auto r = fn();
  if (pin) (void)::sched_setaffinity(0, sizeof saved, &saved);
  return r;
}

// Milliseconds at the given fraction of the sorted values; 0 without values.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The resident-set trend: VmRSS once a second over the measured window.
struct Trend {
  std::vector<int64_t> rss_kb;
  // KiB per tick over the second half (a leak shows as a steady positive slope).
  double SecondHalfSlope() const {
    if (rss_kb.size() < 4) return 0;
    size_t mid = rss_kb.size() / 2;
    return static_cast<double>(rss_kb.back() - rss_kb[mid]) / static_cast<double>(rss_kb.size() - 1 - mid);
  }
};

std::string Breakdown(const MemoryMap& m) {
  std::ostringstream o;
  o << "  resident memory by mapping class (KiB: rss / private dirty / mapped, regions):\n";
  for (const auto& [name, c] : m.classes) {
    o << "    " << name << ": " << c.rss_kb << " / " << c.private_dirty_kb << " / " << c.size_kb << ", " << c.regions
      << "\n";
  }
  o << "  thread stacks recognised: " << m.thread_stacks << "; per-thread malloc arena heaps: " << m.arena_heaps
    << "\n";
  return o.str();
}

// What each thread cost per tick over the measured window: CPU and wake-ups.
std::string WindowThreadLines(const std::vector<ThreadSample>& before, const std::vector<ThreadSample>& after,
                              double ticks) {
  std::map<pid_t, const ThreadSample*> start;
  for (const auto& t : before) start[t.tid] = &t;
  struct Row {
    std::string name;
    double cpu_ms, wakeups, forced;
  };
  std::vector<Row> rows;
  for (const auto& t : after) {
    auto it = start.find(t.tid);
    const ThreadSample zero;
    const ThreadSample& b = it == start.end() ? zero : *it->second;
    rows.push_back({t.name + "[" + std::to_string(t.tid) + "]", static_cast<double>((t.cpu - b.cpu).count()) / 1e6,
                    static_cast<double>(t.voluntary_switches - b.voluntary_switches),
                    static_cast<double>(t.forced_switches - b.forced_switches)});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.cpu_ms > b.cpu_ms; });
  std::ostringstream o;
  o << "  per tick in the window (thread[tid]: CPU ms, wake-ups, forced switches):\n";
  for (const auto& r : rows) {
    o << "    " << r.name << ": " << Fixed(r.cpu_ms / ticks, 4) << ", " << Fixed(r.wakeups / ticks, 1) << ", "
      << Fixed(r.forced / ticks, 2) << "\n";
  }
  return o.str();
}

std::string LibraryLines(const MemoryMap& m) {
  std::vector<std::pair<std::string, int64_t>> v(m.library_rss_kb.begin(), m.library_rss_kb.end());
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::ostringstream o;
  o << "  shared libraries by RSS KiB:";
  for (const auto& [name, kb] : v) {
    if (kb > 0) o << " " << name << "=" << kb;
  }
  o << "\n";
  return o.str();
}

std::string RollupLines(pid_t pid) {
  auto t = ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!t) return "  (no smaps_rollup)\n";
  std::ostringstream o;
  std::istringstream in(*t);
  std::string line;
  o << "  smaps_rollup:";
  for (const char* key : {"Rss:", "Pss:", "Pss_Anon:", "Pss_File:", "Private_Dirty:", "Anonymous:", "Swap:"}) {
    in.clear();
    in.seekg(0);
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) {
        std::string v = line.substr(std::string(key).size());
        v.erase(0, v.find_first_not_of(' '));
        o << " " << key << v;
      }
    }
  }
  o << "\n";
  return o.str();
}

void BM_AgentFootprint(benchmark::State& state) {
  for (auto _ : state) {
    Peers peers({.name = "footprint",
                 .keep = g_settings.keep,
                 .system_roots = g_settings.system_roots,
                 .udp = g_settings.udp,
                 .edit_scenario = [](tdssim::Scenario& sc) {
                   if (g_settings.tags > 0) SpreadTags(sc, g_settings.tags, g_settings.ticks);
                 }});
    if (auto err = peers.Start()) {
      state.SkipWithError(("peers: " + err.message()).c_str());
      return;
    }
    Hog hog(g_settings.hog);
    const auto t_spawn = Clock::now();
    std::vector<std::string> args = peers.AgentArgs();
    args.insert(args.end(), g_settings.agent_args.begin(), g_settings.agent_args.end());
    auto started =
        PinnedWhile(g_settings.pin, [&] { return peers.StartAgent(g_settings.agent, args, g_settings.agent_env); });
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      return;
    }
    Child& agent = **started;
    const pid_t pid = agent.pid();

    // Ready once every collector has delivered (the buffer descriptors may lag a tick), or
    // after 30 s with whatever came; the window is measured from there.
    std::set<std::string> seen;
    const auto ready_limit = Clock::now() + 30s;
    while (Clock::now() < ready_limit && seen.size() < kFamilies.size() && !agent.Wait(0ms)) {
      std::this_thread::sleep_for(100ms);
      seen = FamiliesSeen(*peers.sink);
    }
    if (!agent.running() || seen.empty()) {
      std::string why = agent.running() ? "no collector sample within 30 s" : "the agent ended during start-up";
      g_report += "agent output:\n" + Tail(agent.Output()) + "\n";
      state.SkipWithError(why.c_str());
      return;
    }
    const auto t_ready = Clock::now();
    const auto cpu_ready = ReadCpuClock(pid).value_or(std::chrono::nanoseconds(0));
    const auto threads_ready = ReadThreadSamples(pid);

    // RSS once a second; thread ids ten times a second, to see threads that come and go.
    Trend trend;
    std::map<pid_t, std::string> tids;
    for (pid_t t : ReadThreadIds(pid)) tids[t] = ReadThreadName(pid, t);
    const size_t tids_at_ready = tids.size();
    const auto t_end = t_ready + std::chrono::seconds(g_settings.ticks);
    auto next_rss = Clock::now();
    const auto t_burst = t_ready + 20s;
    bool burst_put = g_settings.large_mib <= 0;
    int64_t rss_before_burst_kb = 0;
    std::set<pid_t> helpers;
    int64_t helper_hwm_kb = 0;
    while (Clock::now() < t_end) {
      if (agent.Wait(0ms)) break;
      if (!burst_put && Clock::now() >= t_burst) {
        if (auto st = ReadStatus(pid)) rss_before_burst_kb = st->vm_rss_kb;
        PutLargeValues(*peers.db, peers.scenario, g_settings.large_mib);
        burst_put = true;
      }
      if (Clock::now() >= next_rss) {
        if (auto s = ReadStatus(pid)) trend.rss_kb.push_back(s->vm_rss_kb);
        next_rss += 1s;
      }
      for (pid_t t : ReadThreadIds(pid)) {
        if (!tids.count(t)) tids[t] = ReadThreadName(pid, t);
        // The agent's children: the helpers that name a profile's or a stack's addresses.
        std::istringstream children(
            ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(t) + "/children").value_or(""));
        for (pid_t c; children >> c;) {
          helpers.insert(c);
          if (auto st = ReadStatus(c)) helper_hwm_kb = std::max(helper_hwm_kb, st->vm_hwm_kb);
        }
      }
      std::this_thread::sleep_until(std::min(t_end, Clock::now() + 100ms));
    }

    if (!agent.running()) {
      g_report += "agent output:\n" + Tail(agent.Output()) + "\n";
      state.SkipWithError("the agent ended before the last tick");
      return;
    }

    // Everything /proc knows, read while the agent still runs normally.
    const auto t_measured = Clock::now();
    auto status = ReadStatus(pid);
    auto cpu = ReadCpuClock(pid);
    auto cpu_stat = ReadCpu(pid);
    rlimit stack_limit{};
    ::getrlimit(RLIMIT_STACK, &stack_limit);
    const int64_t stack_kb = stack_limit.rlim_cur == RLIM_INFINITY ? 8192 : static_cast<int64_t>(stack_limit.rlim_cur / 1024);
    auto map = ReadMemoryMap(pid, g_settings.agent, stack_kb);
    const auto threads_end = ReadThreadSamples(pid);
    std::set<pid_t> live_at_end;
    for (const auto& t : threads_end) live_at_end.insert(t.tid);
    std::string rollup = RollupLines(pid);
    const std::string rollup_text = ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup").value_or("");
    seen = FamiliesSeen(*peers.sink);
    if (!status || !cpu) {
      state.SkipWithError("cannot read /proc of the agent");
      return;
    }

    const auto t_term = Clock::now();
    agent.Signal(SIGTERM);
    auto ended = agent.Wait(10s);
    const double shutdown_s = Seconds(Clock::now() - t_term);
    if (!ended) {
      g_report += "agent output:\n" + Tail(agent.Output()) + "\n";
      state.SkipWithError("the agent did not end within 10 s of SIGTERM");
      return;
    }

    const double ticks_total = std::max(1.0, std::floor(Seconds(t_measured - t_spawn)));
    const double ticks_window = std::max(1.0, std::round(Seconds(t_measured - t_ready)));
    const double cpu_ms_total = static_cast<double>(cpu->count()) / 1e6;
    const double cpu_ms_window = static_cast<double>((*cpu - cpu_ready).count()) / 1e6;
    double live_threads_ms = 0;
    for (const auto& t : threads_end) live_threads_ms += static_cast<double>(t.cpu.count()) / 1e6;
    const double cpu_ms_reaped = (ended->usage.ru_utime.tv_sec + ended->usage.ru_stime.tv_sec) * 1e3 +
                                 (ended->usage.ru_utime.tv_usec + ended->usage.ru_stime.tv_usec) / 1e3;

    const auto arrivals = peers.sink->Arrivals();
    size_t points = 0;
    std::set<uint32_t> served;  // tick seconds at which the pending-I/O collector sent
    std::vector<double> late_ms;  // of those samples, after their tick second
    double tags_accepted = 0;     // query tags the tag sender took as new, by its own gauges
    const auto ready_wall = std::chrono::system_clock::now() - (Clock::now() - t_ready);
    for (const auto& a : arrivals) {
      points += a.points.size();
      for (const auto& p : a.points) {
        if (p.name.ends_with("sketch.never_seen.tput") || p.name.ends_with("sketch.perhaps_seen.tput")) {
          tags_accepted += p.value;
        }
        if (p.name != "mssql.io_pending.count") continue;
        served.insert(p.ts);
        if (a.at < ready_wall) continue;
        const auto tick = std::chrono::system_clock::time_point(std::chrono::seconds(p.ts));
        late_ms.push_back(std::chrono::duration<double, std::milli>(a.at - tick).count());
      }
    }
    double switches = 0;
    {
      std::map<pid_t, const ThreadSample*> start;
      for (const auto& t : threads_ready) start[t.tid] = &t;
      for (const auto& t : threads_end) {
        auto it = start.find(t.tid);
        const int64_t v0 = it == start.end() ? 0 : it->second->voluntary_switches;
        const int64_t f0 = it == start.end() ? 0 : it->second->forced_switches;
        switches += static_cast<double>(t.voluntary_switches - v0 + t.forced_switches - f0);
      }
    }
    const double switches_per_tick = switches / ticks_window;
    const int64_t private_kb = RollupKb(rollup_text, "Private_Dirty:");
    const int64_t anon_kb = RollupKb(rollup_text, "Anonymous:");
    std::map<std::string, int> tls_logins;
    for (const auto& l : peers.db->recorder().logins()) ++tls_logins[l.tls];

    state.counters["ticks"] = ticks_total;
    state.counters["peak_rss_MiB"] = MiB(status->vm_hwm_kb);
    state.counters["maxrss_MiB"] = MiB(ended->usage.ru_maxrss);
    state.counters["cpu_ms_per_tick"] = cpu_ms_total / ticks_total;
    state.counters["cpu_ms_per_tick_steady"] = cpu_ms_window / ticks_window;
    state.counters["private_MiB"] = MiB(private_kb);
    state.counters["anon_MiB"] = MiB(anon_kb);
    state.counters["switches_per_tick"] = switches_per_tick;
    state.counters["late_ms_p50"] = Quantile(late_ms, 0.5);
    state.counters["late_ms_p99"] = Quantile(late_ms, 0.99);
    if (g_settings.large_mib > 0) {
      state.counters["rss_before_large_MiB"] = MiB(rss_before_burst_kb);
      state.counters["rss_end_MiB"] = MiB(status->vm_rss_kb);
    }
    state.counters["samples"] = static_cast<double>(arrivals.size());
    state.counters["profiles"] = static_cast<double>(CountRequests(*peers.api, "POST", "/profiles/"));
    state.counters["helpers"] = static_cast<double>(helpers.size());
    state.counters["helper_peak_rss_MiB"] = MiB(helper_hwm_kb);
    state.counters["points"] = static_cast<double>(points);
    state.counters["threads"] = static_cast<double>(status->threads);

    std::ostringstream o;
    o << "footprint of " << g_settings.agent << " (pid " << pid << ")";
    for (const auto& a : g_settings.agent_args) o << " " << a;
    for (const auto& [k, v] : g_settings.agent_env) o << " " << k << "=" << v;
    if (g_settings.system_roots) o << " (system CA bundle trusted)";
    if (g_settings.pin >= 0) o << " (started confined to processor " << g_settings.pin << ")";
    if (g_settings.hog >= 0) o << " (processor " << g_settings.hog << " kept busy)";
    if (g_settings.tags > 0) o << " (" << g_settings.tags << " distinct query tags)";
    if (g_settings.large_mib > 0) o << " (" << g_settings.large_mib << " MiB statement and plan at tick 20)";
    o << "\n";
    o << "  database logins by TLS use:";
    for (const auto& [how, n] : tls_logins) o << " " << how << "=" << n;
    o << "\n";
    o << "  ticks: " << ticks_total << " since start, " << ticks_window << " measured after "
      << Fixed(Seconds(t_ready - t_spawn)) << " s of start-up; collector ticks served (pending-I/O samples): "
      << served.size() << "\n";
    o << "  peak RSS (VmHWM) " << status->vm_hwm_kb << " KiB = " << Fixed(MiB(status->vm_hwm_kb)) << " MiB = "
      << Fixed(status->vm_hwm_kb * 1024 / 1e6) << " MB; goal < 20 MB: "
      << (status->vm_hwm_kb * 1024.0 < kGoalRssBytes ? "met" : "MISSED") << "\n";
    o << "  RSS at the end " << status->vm_rss_kb << " KiB (anon " << status->rss_anon_kb << ", file "
      << status->rss_file_kb << ", shmem " << status->rss_shmem_kb << "); VmSize " << status->vm_size_kb
      << " KiB, VmData " << status->vm_data_kb << " KiB; ru_maxrss after reaping " << ended->usage.ru_maxrss
      << " KiB\n";
    if (!trend.rss_kb.empty()) {
      o << "  RSS trend: first " << trend.rss_kb.front() << " KiB, middle " << trend.rss_kb[trend.rss_kb.size() / 2]
        << " KiB, last " << trend.rss_kb.back() << " KiB; second-half slope " << Fixed(trend.SecondHalfSlope(), 3)
        << " KiB/tick\n";
    }
    o << "  private memory (Private_Dirty) " << private_kb << " KiB = " << Fixed(private_kb * 1024 / 1e6)
      << " MB, anonymous " << anon_kb << " KiB; goal < 5 MB: " << (private_kb * 1024.0 < kGoalPrivateBytes ? "met" : "MISSED")
      << "\n";
    if (g_settings.large_mib > 0) {
      o << "  large values: RSS " << rss_before_burst_kb << " KiB before, " << status->vm_rss_kb << " KiB at the end\n";
    }
    o << "  context switches " << Fixed(switches_per_tick, 1) << " per tick (live threads); goal <= 30: "
      << (switches_per_tick <= kGoalSwitchesPerTick ? "met" : "MISSED") << "\n";
    o << "  pending-I/O samples after their tick second: median " << Fixed(Quantile(late_ms, 0.5), 1) << " ms, p99 "
      << Fixed(Quantile(late_ms, 0.99), 1) << " ms, worst " << Fixed(Quantile(late_ms, 1.0), 1) << " ms over "
      << late_ms.size() << "\n";
    o << "  CPU " << Fixed(cpu_ms_total, 0) << " ms before SIGTERM = " << Fixed(cpu_ms_total / ticks_total, 3)
      << " ms/tick (steady " << Fixed(cpu_ms_window / ticks_window, 3) << " ms/tick); goal < 1.5 ms/tick steady: "
      << (cpu_ms_window / ticks_window < kGoalCpuMsPerTick ? "met" : "MISSED") << "; " << Fixed(cpu_ms_reaped, 0)
      << " ms with the shutdown (wait4); /proc stat says " << (cpu_stat ? Fixed(cpu_stat->count() / 1e3, 0) : "?")
      << " ms\n";
    o << "  CPU of threads that have ended: " << Fixed(cpu_ms_total - live_threads_ms, 1) << " ms; threads seen during the window: "
      << tids.size() << " (" << tids.size() - tids_at_ready << " started in it)";
    {
      std::map<std::string, int> started;
      for (const auto& [t, name] : tids) {
        if (!live_at_end.count(t)) ++started[name];
      }
      if (!started.empty()) {
        o << "; ended since:";
        for (const auto& [name, n] : started) o << " " << name << "x" << n;
      }
    }
    o << "\n";
    o << "  aggregator sink: " << arrivals.size() << " records, " << points << " points, "
      << peers.sink->Errors().size() << " decode errors\n";
    o << "  query tags taken as new by the tag sender: " << tags_accepted << "\n";
    o << "  collectors delivering:";
    for (const auto& [task, prefix] : kFamilies) o << " " << task << (seen.count(task) ? "" : "(NONE)");
    o << "\n  host variables sent: " << CountRequests(*peers.api, "PUT", "/variables")
      << "; check-ins: " << CountRequests(*peers.api, "POST", "/checkin")
      << "; API requests in all: " << peers.api->Requests().size() << "\n";
    const std::string out = agent.Output();
    o << "  privilege check ran: " << (out.find("checkPrivileges:") != std::string::npos ? "yes" : "NO")
      << "; agent exit status " << ended->status << " after " << Fixed(shutdown_s) << " s\n";
    o << rollup;
    if (map) o << Breakdown(*map) << LibraryLines(*map);
    o << WindowThreadLines(threads_ready, threads_end, ticks_window);
    if (g_settings.keep) o << "  work directory kept: " << peers.dir << "\n";
    g_report += o.str();
    state.SetIterationTime(Seconds(t_measured - t_spawn));
  }
}

// Takes this program's own flags out of argv; the rest is Google Benchmark's.
bool ParseOwnFlags(int* argc, char** argv) {
  if (const char* e = std::getenv("FOOTPRINT_TICKS")) g_settings.ticks = std::atoi(e);
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* flag) -> const char* {
      size_t n = std::string(flag).size();
      return a.compare(0, n, flag) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--ticks=")) g_settings.ticks = std::atoi(v);
    else if (const char* v = value("--agent=")) g_settings.agent = v;
    else if (const char* v = value("--agent-arg=")) g_settings.agent_args.push_back(v);
    else if (const char* v = value("--agent-env=")) {
      std::string kv = v;
      size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "footprint: --agent-env wants NAME=VALUE\n");
        return false;
      }
      g_settings.agent_env[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (a == "--keep") g_settings.keep = true;
    else if (a == "--system-roots") g_settings.system_roots = true;
    else if (a == "--udp") g_settings.udp = true;
    else if (const char* v = value("--pin=")) g_settings.pin = std::atoi(v);
    else if (const char* v = value("--hog=")) g_settings.hog = std::atoi(v);
    else if (const char* v = value("--tags=")) g_settings.tags = std::atoi(v);
    else if (const char* v = value("--large=")) g_settings.large_mib = std::atoi(v);
    else argv[out++] = argv[i];
  }
  *argc = out;
  argv[out] = nullptr;
  if (g_settings.ticks < 1) {
    std::fprintf(stderr, "footprint: the tick count must be a positive number\n");
    return false;
  }
  return true;
}

}  // namespace
}  // namespace qz::footprint

int main(int argc, char** argv) {
  using namespace qz::footprint;
  // The peers write to sockets the agent may close at shutdown.
  ::signal(SIGPIPE, SIG_IGN);
  if (!ParseOwnFlags(&argc, argv)) return 2;
  // A machine-readable table on standard output must stay parseable: the breakdown then goes
  // to standard error.
  FILE* report_to = stdout;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--benchmark_format=", 0) == 0 && a != "--benchmark_format=console") report_to = stderr;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RegisterBenchmark("BM_AgentFootprint", BM_AgentFootprint)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fputs(g_report.c_str(), report_to);
  return 0;
}
