// The real agent binary against a server whose process list holds a statement of 50 MB, as a
// bulk load sent as text does: what the agent keeps of it (resident memory, from /proc), what
// the API receives of it (its sample and its digest, as when the text is read whole), and
// what the server is asked to send of each long value.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/qz-mssql-metrics/util/util.h"
#include "api-client/json.h"
#include "core/digest/digest.h"
#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "fixture.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

using nlohmann::json;

// One statement of a bulk load, repeated to 50 MB.
constexpr std::string_view kUnit = "INSERT INTO dbo.audit (id, note) VALUES (1234567, N'bulk row');\n";
constexpr size_t kUnits = (50u << 20) / kUnit.size();

int64_t StatusKb(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}

// Nanoseconds on the processor of one thread (schedstat), or of the whole process.
int64_t CpuNs(const std::string& schedstat) {
  std::ifstream in(schedstat);
  int64_t ns = -1;
  in >> ns;
  return ns;
}
int64_t ProcessCpuNs(pid_t pid) {
  int64_t total = 0;
  DIR* d = ::opendir(fmt::format("/proc/{}/task", pid).c_str());
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    total += std::max<int64_t>(0, CpuNs(fmt::format("/proc/{}/task/{}/schedstat", pid, e->d_name)));
  }
  ::closedir(d);
  return total;
}
// The schedstat file of the thread with that name.
std::string ThreadSchedstat(pid_t pid, const std::string& name) {
  DIR* d = ::opendir(fmt::format("/proc/{}/task", pid).c_str());
  if (d == nullptr) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(fmt::format("/proc/{}/task/{}/comm", pid, e->d_name));
    std::string c;
    std::getline(comm, c);
    if (c == name) found = fmt::format("/proc/{}/task/{}/schedstat", pid, e->d_name);
  }
  ::closedir(d);
  return found;
}

struct Phase {
  int polls = 0;
  int64_t max_rss_kb = 0;
  int64_t sampler_cpu_ns = 0;  // the session sampler's thread
  int64_t process_cpu_ns = 0;
};

class LongValuesE2E : public AgentE2E {
 protected:
  // Watches the agent while the server answers `polls` more polls by the rule `rule`: the
  // highest resident memory and the processor time spent.
  Phase Watch(pid_t pid, const std::string& rule, int polls, const std::string& sampler) {
    Phase p;
    const int first = db_->rule_hits(rule);
    const int64_t cpu0 = ProcessCpuNs(pid), sampler0 = CpuNs(sampler);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6 * polls);
    while (db_->rule_hits(rule) < first + polls && std::chrono::steady_clock::now() < deadline) {
      p.max_rss_kb = std::max(p.max_rss_kb, StatusKb(pid, "VmRSS:"));
      std::this_thread::sleep_for(50ms);
    }
    p.max_rss_kb = std::max(p.max_rss_kb, StatusKb(pid, "VmRSS:"));
    p.polls = db_->rule_hits(rule) - first;
    p.process_cpu_ns = ProcessCpuNs(pid) - cpu0;
    p.sampler_cpu_ns = CpuNs(sampler) - sampler0;
    return p;
  }

  // The busy scenario's process list, its first row running the 50 MB statement.
  tdssim::Rule LongStatementRule() const {
    for (const auto& rule : tdssim::load_scenario_file(scenario_file_).rules) {
      if (rule.name != "processlist-sampling") continue;
      tdssim::Rule big = rule;
      big.name = "long-statement";
      big.responses.resize(1);
      auto& rs = big.responses[0].results.at(0);
      for (size_t i = 0; i < rs.columns.size(); ++i) {
        if (rs.columns[i].name == "query_text") rs.rows.at(0).at(i) = json{{"repeat", kUnit}, {"count", kUnits}};
      }
      return big;
    }
    ADD_FAILURE() << "no processlist-sampling rule";
    return {};
  }
};

// What each long value's statement must have had the server send at most, by what the
// statement reads; every other statement reads whole values.
int64_t WantedTextSize(const std::string& statement, size_t text_bound) {
  const auto has = [&](std::string_view part) { return statement.find(part) != std::string::npos; };
  if (has("FROM sys.dm_exec_connections AS dmec") || has("SELECT text FROM sys.dm_exec_sql_text(") ||
      has("OUTER APPLY sys.dm_exec_sql_text(h.sqlhandle)")) {
    return 2 * int64_t(text_bound) + 8;
  }
  if (has("sys.dm_exec_text_query_plan(")) return 2 * ((int64_t(4) << 20) + 1) + 8;
  if (has("FROM sys.server_event_sessions d")) return 2 * ((int64_t(64) << 20) + 1) + 8;
  return 2147483647;
}

TEST_F(LongValuesE2E, AFiftyMegabyteStatementIsReadOnlyAsFarAsItsDigestAndSampleGo) {
  UseScenario("mssql-busy.json");
  WriteCredsFile();
  // Query statistics and deadlock capture on too, for the long values they read. Each second
  // is a chance of a sample of the statement, not only its first: a sample that finds the
  // sender's channel full is dropped, as on a loaded machine it may be.
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--enable-offhost=query-cache",
                       "--get-deadlocks-secs=1", "--sample-interval=1"});
  const pid_t pid = agent.pid();

  // The busy baseline, once the collectors have all run a few times.
  ASSERT_TRUE(WaitFor([&] { return db_->rule_hits("processlist-sampling") >= 5; }, kStateWait)) << agent.Output();
  const std::string sampler = ThreadSchedstat(pid, "getProcesslist");
  ASSERT_FALSE(sampler.empty());
  const Phase busy = Watch(pid, "processlist-sampling", 5, sampler);
  db_->put_rule(LongStatementRule());
  const Phase big = Watch(pid, "long-statement", 8, sampler);
  ASSERT_GE(busy.polls, 5) << agent.Output();
  ASSERT_GE(big.polls, 8) << agent.Output();
  const auto per_poll_ms = [](int64_t ns, int polls) { return double(ns) / 1e6 / polls; };
  const std::string figures = fmt::format(
      "RSS {} KiB busy, {} KiB with the 50 MB statement (+{} KiB); session sampler CPU {:.2f} ms/poll busy, {:.2f} "
      "ms/poll with it; whole agent {:.2f} ms/poll busy, {:.2f} ms/poll with it",
      busy.max_rss_kb, big.max_rss_kb, big.max_rss_kb - busy.max_rss_kb, per_poll_ms(busy.sampler_cpu_ns, busy.polls),
      per_poll_ms(big.sampler_cpu_ns, big.polls), per_poll_ms(busy.process_cpu_ns, busy.polls),
      per_poll_ms(big.process_cpu_ns, big.polls));
  std::printf("%s\n", figures.c_str());
  RecordProperty("figures", figures);
  // The sample is posted on the sender's next tick.
  EXPECT_TRUE(WaitFor([&] { return Count("POST", "/queries/samples", "\"truncated\":true") > 0; }, kStateWait));
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();

  // A sanitizer's allocator keeps freed memory, so only the shipped build's figure counts.
  if (!testsupport::kSanitizerBuild) EXPECT_LT(big.max_rss_kb - busy.max_rss_kb, 4883) << figures;

  // The sample and the digest are those of the statement read whole.
  std::string whole;
  whole.reserve(kUnit.size() * kUnits);
  for (size_t i = 0; i < kUnits; ++i) whole += kUnit;
  const int64_t max_digest = digest::MaxDigestLength();
  digest::SetMaxDigestLength(2048);  // the agent's default
  const std::string digest_text = mssql::Digest(whole).digest;
  digest::SetMaxDigestLength(max_digest);
  const std::string id = std::to_string(ident::IDFromString(digest_text));
  std::vector<json> samples, digests;
  for (const auto& r : api_->Requests()) {
    if (r.method == "POST" && r.route == "/queries/samples") {
      for (const auto& s : json::parse(r.body)) {
        if (s["query"] == id) samples.push_back(s);
      }
    } else if (r.method == "PUT" && r.route == "/queries") {
      for (const auto& q : json::parse(r.body)) {
        if (q["id"] == id) digests.push_back(q);
      }
    }
  }
  ASSERT_GE(samples.size(), 1u) << "no sample of " << id;
  for (const auto& s : samples) {
    EXPECT_EQ(s["text"], api_client::Base64(std::string_view(whole).substr(0, 4096)));  // max-sample-length
    EXPECT_EQ(s["truncated"], true);
    EXPECT_EQ(s["user"], "webapp");
  }
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests[0]["digest"], digest_text);

  // Each statement that reads long values ran with the text size they need: replayed per
  // connection from what the server received.
  const size_t bound = util::StatementTextBound(2048, 4096, 16384);
  std::map<uint64_t, int64_t> size_of;  // connection -> its current text size
  std::vector<std::string> wrong;
  std::set<int64_t> bounded;  // the bounds seen in use
  for (const auto& e : db_->recorder().events()) {
    if (e.kind != tdssim::EventKind::Batch && e.kind != tdssim::EventKind::Rpc) continue;
    if (auto n = tdssim::Engine::text_size_of(e.text)) {
      size_of[e.connection] = int64_t(*n);
      continue;
    }
    const int64_t want = WantedTextSize(e.text, bound);
    // The other statements read no long value: any text size serves them, and they set none.
    if (want == 2147483647) continue;
    const int64_t got = size_of.count(e.connection) ? size_of[e.connection] : -1;
    if (got != want) wrong.push_back(fmt::format("{} (text size {}, wanted {})", e.text.substr(0, 120), got, want));
    bounded.insert(want);
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  // The process list, the plans, the statistics' and the deadlocks' texts, the deadlock buffer.
  EXPECT_EQ(bounded, (std::set<int64_t>{2 * int64_t(bound) + 8, 2 * ((int64_t(4) << 20) + 1) + 8,
                                        2 * ((int64_t(64) << 20) + 1) + 8}));
  for (const char* rule : {"querystats-text", "deadlock-texts", "query-plan"}) {
    EXPECT_GE(db_->rule_hits(rule), 1) << rule;
  }
}

}  // namespace
}  // namespace qz::e2e
