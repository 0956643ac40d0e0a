// The real agent binary as /proc shows it while its peers fail: the memory it keeps after a
// logged error, and where its collector threads wait while the aggregator reads nothing.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <cinttypes>
#include <set>

#include "core/prof/decode.h"
#include "fixture.h"
#include "support/sanitizers.h"
#include "support/threads.h"

namespace qz::e2e {
namespace {

using testsupport::ThreadInfo;

// Resident set size in bytes, from /proc/<pid>/status.
size_t Rss(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// The last threadcreate profile the API received names the kit's spawn among the frames of
// its stacks: the functions that made the agent's threads are named.
void ExpectTheLastThreadProfileNamesSpawn(const fakeapi::Server& api) {
  std::string body;
  for (const auto& r : api.Requests()) {
    if (r.route.find("/profiles/threadcreate") != std::string::npos) body = r.body;
  }
  prof::testing::DProfile p = prof::testing::Decode(prof::testing::FromJsonBase64(body));
  ASSERT_FALSE(p.samples.empty());
  bool spawn = false;
  for (const auto& s : p.samples) {
    for (const std::string& f : p.Stack(s)) spawn = spawn || f.find("kit::spawn(") != std::string::npos;
  }
  EXPECT_TRUE(spawn) << "no thread made by the kit's spawn among " << p.samples.size() << " stacks";
}

// The first failure of the deadlock capture, a server restart, is logged with its call frame
// and must cost no lasting memory: the frame is named without reading the binary's debug
// information, which took 50 MB of resident memory for the rest of the process's life.
TEST_F(AgentE2E, ACaptureFailureCostsNoLastingMemory) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "resident sizes of a sanitizer build say nothing of the agent's";
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--get-deadlocks-secs=1"});
  ASSERT_TRUE(agent.WaitForOutput("deadlocks: event session", kStateWait)) << agent.Output();
  ASSERT_TRUE(WaitFor([&] { return db_->rule_hits("deadlock-status") >= 6; }, kStateWait)) << agent.Output();
  const size_t before = Rss(agent.pid());
  const int polls = db_->rule_hits("deadlock-status");

  db_->restart(2s);  // every connection drops, and new ones are refused for two seconds
  ASSERT_TRUE(agent.WaitForOutput("getDeadlocks error [", kStateWait)) << agent.Output();
  ASSERT_TRUE(WaitFor([&] { return db_->rule_hits("deadlock-status") >= polls + 3; }, kStateWait)) << agent.Output();
  const size_t after = Rss(agent.pid());
  // The frame names the capture's own function, file and line.
  EXPECT_TRUE(RE2::PartialMatch(agent.Output(), R"(\[WARN\] pid\[\d+\] getDeadlocks error \[qz::qz_mssql_metrics::)"
                                                 R"(getDeadlocks:deadlocks_session\.cc:\d+\] \(-?\d+\): )"))
      << agent.Output();
  EXPECT_LT(after, before + (1u << 20)) << "resident set " << before << " bytes before, " << after << " after";
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
}

// A posted profile is symbolised with the agent's own names, and the debug information read
// for that costs no lasting memory either: it took 50 MB for the rest of the process's life.
// The first round ends 12 s after the profiling starts, well after the agent has settled. The
// round's own first use of the encoder, gzip and the post keeps 0.7 to 0.9 MB of it, so the
// bound is 2 MB.
TEST_F(AgentE2E, APostedProfileCostsNoLastingMemory) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "resident sizes of a sanitizer build say nothing of the agent's";
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--profiling=threadcreate/12s"});
  ASSERT_TRUE(agent.WaitForOutput("will send threadcreate profile every 12s", kStateWait)) << agent.Output();
  const auto round_started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > 0; },
                      kStateWait))
      << agent.Output();
  const size_t points = sink_->PointCount();
  ASSERT_TRUE(sink_->WaitForPoints(points + 1, kStateWait)) << agent.Output();
  std::this_thread::sleep_for(2s);  // two more seconds of polls
  const size_t before = Rss(agent.pid());
  ASSERT_EQ(Count("POST", "/profiles/threadcreate"), 0u);
  ASSERT_LT(std::chrono::steady_clock::now() - round_started, 10s) << "too late to measure before the first profile";

  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/profiles/threadcreate") > 0; }, kStateWait)) << agent.Output();
  const size_t after = Rss(agent.pid());
  EXPECT_LT(after, before + (2u << 20)) << "resident set " << before << " bytes before, " << after << " after";

  // What the API received names the functions that made the agent's threads.
  ASSERT_NO_FATAL_FAILURE(ExpectTheLastThreadProfileNamesSpawn(*api_));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
}

// Started with its standard descriptors closed (as some supervisors start a daemon), the agent
// still names the frames of what it posts: the descriptor of its binary, opened before its
// start-up, must not take the place of one of them, which the naming helper is handed its
// socket on. Table: the descriptors closed.
TEST_F(AgentE2E, AProfileOfAnAgentStartedWithStandardDescriptorsClosedIsNamed) {
  WriteCredsFile();
  struct Case {
    const char* name;
    const char* redirect;  // for the shell that starts the agent
    const char* output;
  };
  for (const Case& c : {Case{"input", "0<&-", "stdin-closed.out"}, Case{"input and error", "0<&- 2>&-", "both-closed.out"}}) {
    SCOPED_TRACE(c.name);
    api_->ClearRequests();
    std::vector<std::string> args{"-c", std::string("exec \"$0\" \"$@\" ") + c.redirect, AgentBinary()};
    for (const std::string& a : BaseArgs()) args.push_back(a);
    args.push_back("--credentials-file=" + dir_ + "/creds.json");
    args.push_back("--profiling=threadcreate/2s");
    AgentProcess agent(args, Env(), dir_ + "/" + c.output, "/bin/sh");
    ASSERT_TRUE(WaitFor([&] { return Count("POST", "/profiles/threadcreate") > 0; }, 90s)) << agent.Output();
    ASSERT_NO_FATAL_FAILURE(ExpectTheLastThreadProfileNamesSpawn(*api_));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(60s), std::optional<int>(0)) << agent.Output();
  }
}

// The agent's sockets that are Unix sockets: its connection to the aggregator (the SQL
// Server and the API are reached over TCP).
std::set<int> UnixSocketFds(pid_t pid) {
  std::set<std::string> inodes;
  std::ifstream net(fmt::format("/proc/{}/net/unix", pid));
  std::string line;
  std::getline(net, line);  // header
  while (std::getline(net, line)) {
    std::istringstream f(line);
    std::string field;
    for (int i = 0; i < 7 && f >> field; ++i) {
    }
    inodes.insert(field);
  }
  std::set<int> fds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0 && inodes.count(target.substr(8, target.size() - 9)) != 0) {
      fds.insert(std::stoi(e.path().filename().string()));
    }
  }
  return fds;
}

// Whether the thread waits on one of `fds`: blocked in poll or ppoll with one of them among
// its descriptors (read from the process's memory), or asleep in a write or send on one.
// A thread that has moved on by the time its descriptors are read does not count.
bool WaitsOn(pid_t pid, const ThreadInfo& t, const std::set<int>& fds, int mem) {
  std::istringstream f(t.syscall);
  long nr = -1;
  if (!(f >> nr)) return false;  // "running"
  std::vector<uint64_t> args;
  for (std::string a; f >> a && args.size() < 6;) args.push_back(std::strtoull(a.c_str(), nullptr, 16));
  if (args.size() < 3) return false;
  if (nr == 1 || nr == 20 || nr == 44 || nr == 46) {  // write, writev, sendto, sendmsg
    return (t.state == 'S' || t.state == 'D') && fds.count(static_cast<int>(args[0])) != 0;
  }
  if (nr != 7 && nr != 271) return false;  // poll, ppoll
  const uint64_t n = std::min<uint64_t>(args[1], 64);
  std::vector<int32_t> polled(n * 2);  // struct pollfd: int fd; short events, revents
  if (::pread(mem, polled.data(), n * 8, static_cast<off_t>(args[0])) != static_cast<ssize_t>(n * 8)) return false;
  auto again = testsupport::ReadThread(pid, t.tid);
  if (!again || again->syscall != t.syscall) return false;
  for (uint64_t i = 0; i < n; ++i) {
    if (fds.count(polled[i * 2]) != 0) return true;
  }
  return false;
}

// An aggregator on a Unix socket that stops reading, several times, each time across the
// whole second at which the collectors send: one of them sends 10,000 points a second, far
// more than the connection holds. Sampled from /proc, no collector thread ever waits on the
// aggregator's socket (the sender does, which shows the stops were felt); once it reads
// again, every record arrives whole and every sample complete.
TEST_F(AgentE2E, NoCollectorWaitsForAStoppedAggregator) {
  auto unix_sink = aggrsink::Sink::Start({"", dir_ + "/aggr.sock"});
  ASSERT_TRUE(unix_sink.ok()) << unix_sink.error().message();
  sink_ = std::move(unix_sink.value());
  aggr_uri_ = dir_ + "/aggr.sock";
  constexpr int kCounters = 10000;
  std::vector<tdssim::ColumnSpec> columns;
  for (const auto& r : tdssim::load_scenario_file(scenario_file_).rules) {
    if (r.name == "perf-counters") columns = r.responses.at(0).results.at(0).columns;
  }
  std::vector<std::vector<nlohmann::json>> rows;
  for (int i = 0; i < kCounters; ++i) rows.push_back({"SQLServer:Databases", fmt::format("Counter {}", i), 1 + i, 65792});
  db_->put_rule({.name = "perf-counters",
                 .match = "FROM sys.dm_os_performance_counters",
                 .responses = {tdssim::Response::rows(columns, rows)}});
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
  ASSERT_TRUE(sink_->WaitForPoints(2 * kCounters, kStateWait)) << agent.Output();
  const pid_t pid = agent.pid();
  const int mem = ::open(fmt::format("/proc/{}/mem", pid).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mem, 0) << "cannot read the agent's memory: " << std::strerror(errno);

  std::vector<std::string> waiting_collectors;
  std::set<std::string> waiting_others;
  // Four stops, and more while none was felt: on a busy machine the sampling here may miss
  // the sender's wait in one stop, never in a dozen.
  for (int stop = 0; stop < 4 || (waiting_others.empty() && stop < 16); ++stop) {
    // From its start until 300 ms after a thread is first seen waiting on
    // the aggregator, 600 ms at most: well within the sender's write time-out of 1 s, so that
    // no write fails for the stop (a stop of 1.5 s did, when a loaded machine let this loop
    // see the sender's wait late or not at all, and a sample lost its last records).
    // Each stop starts at another point of the second (100 ms before it, then 100, 300, 500
    // and 700 ms after): a slow build on a busy machine sends its sample later in the second.
    const auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now + 200ms) - 100ms + (stop % 5) * 200ms);
    sink_->SetPaused(true);
    auto until = std::chrono::steady_clock::now() + 600ms;
    bool felt = false;
    while (std::chrono::steady_clock::now() < until) {
      const std::set<int> fds = UnixSocketFds(pid);
      for (const ThreadInfo& t : testsupport::ReadThreads(pid)) {
        if (!WaitsOn(pid, t, fds, mem)) continue;
        if (t.comm.rfind("get", 0) == 0) {
          waiting_collectors.push_back(t.comm + " [" + t.syscall + "]");
        } else {
          waiting_others.insert(t.comm);
          if (!felt) until = std::min(until, std::chrono::steady_clock::now() + 300ms);
          felt = true;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    sink_->SetPaused(false);
  }
  ::close(mem);
  EXPECT_TRUE(waiting_collectors.empty()) << waiting_collectors.size() << " samples, the first: "
                                          << waiting_collectors.front();
  EXPECT_FALSE(waiting_others.empty()) << "the sender never waited: the aggregator's stops were not felt";

  const size_t got = sink_->PointCount();
  EXPECT_TRUE(sink_->WaitForPoints(got + kCounters, kStateWait));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  EXPECT_TRUE(sink_->Errors().empty()) << sink_->Errors().front();
  std::map<uint32_t, int> counters;  // per second
  for (const auto& p : sink_->Points()) {
    if (p.name.rfind("mssql.perf_counters.databases.counter_", 0) == 0) ++counters[p.ts];
  }
  for (const auto& [ts, n] : counters) EXPECT_EQ(n, kCounters) << "the sample of " << ts;
  EXPECT_GE(counters.size(), 3u);  // two before the stops, one at least after them
}

}  // namespace
}  // namespace qz::e2e
