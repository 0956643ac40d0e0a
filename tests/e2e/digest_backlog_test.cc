// The real agent binary on a busy server's first query-statistics poll: 50,000 statements
// the agent has never seen, far more than the digest queue takes at once, and one batch of
// digests that the API refuses on the way. Every query id that reaches the aggregator sink
// must have its digest at the fake API.
//
// A long case (minutes): it runs in the build as shipped only.
#include <algorithm>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "fixture.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

constexpr int kStatements = 50000;

// Column names of letters only, so that no two digests fold into one.
std::string Text(int i) {
  std::string name;
  for (int k = 0; k < 4; ++k, i /= 20) name.push_back(static_cast<char>('g' + i % 20));
  return "(@P1 int)SELECT o.id, o.col_" + name + " FROM dbo.orders AS o WHERE o.customer_id = @P1";
}

std::string Digest(int i) {
  std::string t = Text(i);
  return mssql::Digest(t.substr(t.find(')') + 1)).digest;
}

class DigestBacklogE2E : public AgentE2E {
 protected:
  // The busy scenario with 50,000 new statements in the statistics: the first poll sees
  // them all (executions 10), every later one the same statements grown by one execution.
  void UseBacklogScenario(int statements = kStatements) {
    db_->stop();
    tdssim::ServerOptions so;
    so.scenario = tdssim::load_scenario_file(testsupport::ScenarioPath("mssql-busy.json"));
    so.scenario.logins.accounts = {{"monitor", kSentinel}};
    for (tdssim::Rule& rule : so.scenario.rules) {
      if (rule.name == "querystats-rows") {
        const auto columns = rule.responses.at(0).results.at(0).columns;
        rule.cycle = false;  // the second response repeats: no growth after it
        rule.responses.clear();
        for (int poll = 0; poll < 2; ++poll) {
          tdssim::ResultSet rs;
          rs.columns = columns;
          for (int i = 0; i < statements; ++i) {
            rs.rows.push_back({fmt::format("0x02000000{:08X}", i), 0, -1,
                               fmt::format("{:016X}", 0x1000000000000000ull + uint64_t(i) * 7919),
                               "2024-05-06 09:00:00.000", "2024-05-06 10:00:10.000", 10 + poll, 1000 + 100 * poll});
          }
          tdssim::Response r;
          r.results.push_back(std::move(rs));
          rule.responses.push_back(std::move(r));
        }
      } else if (rule.name == "querystats-text") {
        rule.sql_texts.emplace();
        for (int i = 0; i < statements; ++i) (*rule.sql_texts)[fmt::format("0x02000000{:08X}", i)] = Text(i);
      }
    }
    db_ = std::make_unique<tdssim::Server>(std::move(so));
    db_->start();
  }

  // The agent against the sink's Unix stream socket, where no point of the 100,000 of one
  // poll can be lost, polling the query statistics.
  std::vector<std::string> BacklogArgs() {
    const std::string socket = dir_ + "/aggr.sock";
    auto sink = aggrsink::Sink::Start({"", socket});
    EXPECT_TRUE(sink.ok());
    sink_ = std::move(*sink);
    WriteCredsFile();
    auto args = BaseArgs();
    std::erase_if(args, [](const std::string& a) { return a.rfind("--aggr-uri=", 0) == 0; });
    args.push_back("--aggr-uri=" + socket);
    args.push_back("--credentials-file=" + dir_ + "/creds.json");
    args.push_back("--enable-offhost=query-cache");
    return args;
  }

  // What the peers received so far: the texts at the API by id, and the ids at the sink.
  struct Received {
    std::map<uint64_t, std::string> texts;  // from PUT /queries answered 200, by id
    size_t again = 0;                       // digests the API got more than once
    size_t read = 0;                        // API requests looked at so far
    std::set<uint64_t> at_sink;
    double poll_us = 0;  // the last poll's time, as the agent reports it

    size_t Without() const {
      size_t n = 0;
      for (uint64_t id : at_sink) n += texts.count(id) == 0;
      return n;
    }
  };

  void Look(Received& got) {
    auto requests = api_->Requests();
    for (; got.read < requests.size(); ++got.read) {
      const auto& r = requests[got.read];
      if (r.status == 0) break;  // not answered yet: looked at again next time
      if (r.method != "PUT" || r.route != "/queries" || r.status != 200) continue;
      for (const auto& q : nlohmann::json::parse(r.body)) {
        const std::string& digest = q["digest"].get_ref<const std::string&>();
        if (!digest.empty() && !got.texts.emplace(std::stoull(q["id"].get<std::string>()), digest).second) ++got.again;
      }
    }
    got.at_sink.clear();
    for (const auto& p : sink_->Points()) {
      if (p.name.rfind("host.queries.q.", 0) == 0 && p.name.ends_with(".tput"))
        got.at_sink.insert(std::stoull(p.name.substr(15, 16), nullptr, 16));
      if (p.name == "agents.qz_mssql_metrics.qc.time_us") got.poll_us = p.value;
    }
  }

  // Looks once a second (each look copies every request and point received so far) until
  // `statements` ids are at the sink, each with its text at the API, or the bound passes.
  // `each` runs at every look. True when complete.
  bool WaitForEveryText(Received& got, int statements, std::chrono::steady_clock::time_point t0,
                        std::chrono::seconds bound, const std::function<void(const Received&)>& each = {}) {
    auto next_note = t0 + 10s;
    for (;;) {
      Look(got);
      if (each) each(got);
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_note) {
        std::cout << std::chrono::duration_cast<std::chrono::seconds>(now - t0).count() << " s: " << got.at_sink.size()
                  << " ids at the sink, " << got.texts.size() << " texts at the API (" << got.again
                  << " again), last poll " << got.poll_us / 1000 << " ms" << std::endl;
        next_note += 10s;
      }
      if (got.at_sink.size() >= size_t(statements) && got.Without() == 0) return true;
      if (now >= t0 + bound) return false;
      std::this_thread::sleep_for(1s);
    }
  }

  // The agent's warnings, for a failure message.
  static std::string Warnings(AgentProcess& agent) {
    std::string warnings;
    std::istringstream out(agent.Output());
    for (std::string line; std::getline(out, line);)
      if (line.find("[WARN]") != std::string::npos) warnings += line.substr(0, 300) + "\n";
    return warnings.substr(0, 8000);
  }

  // Every id at the sink is one of the first `statements`, and its text is that
  // statement's digest.
  static void ExpectTheirTexts(const Received& got, int statements) {
    std::map<uint64_t, std::string> want;
    for (int i = 0; i < statements; ++i) want.emplace(ident::IDFromString(Digest(i)), Digest(i));
    ASSERT_EQ(want.size(), size_t(statements));
    for (uint64_t id : got.at_sink) {
      ASSERT_TRUE(want.count(id)) << "an id at the sink that no statement has: " << id;
      if (got.texts.count(id)) {
        EXPECT_EQ(got.texts.at(id), want[id]);
      }
    }
  }
};

TEST_F(DigestBacklogE2E, EveryIdAtTheSinkHasItsTextAtTheApi) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "runs for minutes; the build that ships runs it";
  UseBacklogScenario();
  auto args = BacklogArgs();
  const auto t0 = std::chrono::steady_clock::now();
  AgentProcess agent(args, Env(), dir_ + "/agent.out");

  Received got;
  bool refused = false;
  // The goal is three minutes; the bound leaves room for a loaded machine.
  const bool done = WaitForEveryText(got, kStatements, t0, 260s, [&](const Received& g) {
    // Once the backlog flows, the API refuses one batch: the queue then gives up what it
    // holds, which must be offered to it again.
    if (!refused && g.texts.size() >= 5000) {
      api_->Script("PUT", "/queries", fakeapi::Answer(503, R"({"error":"unavailable"})"), 1);
      refused = true;
    }
  });
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_TRUE(done) << got.at_sink.size() << " ids at the sink, " << got.Without()
                    << " of them without a text at the API after " << took.count() << " s\n"
                    << Warnings(agent);
  std::cout << "every id at the sink had its text at the API after " << took.count() << " s\n";
  ExpectTheirTexts(got, kStatements);
  // Each text fetched once.
  std::map<std::string, int> asked;
  for (const auto& e : db_->recorder().events()) {
    if (e.kind != tdssim::EventKind::Rpc || e.text.find("sys.dm_exec_sql_text(") == std::string::npos) continue;
    for (const auto& p : e.params) ++asked[p.value.get<std::string>()];
  }
  EXPECT_EQ(asked.size(), size_t(kStatements));
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const auto& a) { return a.second != 1; }), 0);
  size_t failed = 0;
  for (const auto& r : api_->Requests()) failed += r.method == "PUT" && r.route == "/queries" && r.status == 503;
  EXPECT_EQ(failed, 1u);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output().substr(0, 4000);
}

// An API that takes a while over each batch: the queue then holds what it took for longer
// than the provider's first look at it, and a batch refused after that gives those digests
// up as well.
TEST_F(DigestBacklogE2E, DigestsHeldLongByASlowApiAreOfferedAgainAfterARefusedBatch) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "runs for a minute; the build that ships runs it";
  constexpr int kFew = 3000;
  UseBacklogScenario(kFew);
  const auto slow = fakeapi::Answer(200).WithDelay(1500ms);
  api_->Script("PUT", "/queries", slow, 8);
  api_->Script("PUT", "/queries", fakeapi::Answer(503, R"({"error":"unavailable"})").WithDelay(1500ms), 1);
  api_->Script("PUT", "/queries", slow, -1);
  auto args = BacklogArgs();
  const auto t0 = std::chrono::steady_clock::now();
  AgentProcess agent(args, Env(), dir_ + "/agent.out");

  Received got;
  const bool done = WaitForEveryText(got, kFew, t0, 120s);
  EXPECT_TRUE(done) << got.at_sink.size() << " ids at the sink, " << got.Without()
                    << " of them without a text at the API\n"
                    << Warnings(agent);
  ExpectTheirTexts(got, kFew);
  size_t failed = 0;
  for (const auto& r : api_->Requests()) failed += r.method == "PUT" && r.route == "/queries" && r.status == 503;
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(got.again, 0u) << "digests the API got more than once";

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output().substr(0, 4000);
}

}  // namespace
}  // namespace qz::e2e
