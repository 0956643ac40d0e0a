// The real agent binary on a busy server's first query-statistics poll: 50,000 statements
// the agent has never seen, far more than the digest queue takes at once, and one batch of
// digests that the API refuses on the way. Every query id that reaches the aggregator sink
// must have its digest at the fake API.
//
// A long case (minutes): it runs in the build as shipped only.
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
  void UseBacklogScenario() {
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
          for (int i = 0; i < kStatements; ++i) {
            rs.rows.push_back({fmt::format("0x02000000{:08X}", i), 0, -1,
                               fmt::format("{:016X}", 0x1000000000000000ull + uint64_t(i) * 7919),
                               "2024-05-06 09:00:00.000", "2024-05-06 10:00:10.000", 10 + poll, 1000 + 100 * poll});
          }
          tdssim::Response r;
          r.results.push_back(std::move(rs));
          rule.responses.push_back(std::move(r));
        }
      } else if (rule.name == "querystats-text") {
        // The provider asks for one text at a time, in the order of the rows.
        const auto columns = rule.responses.at(0).results.at(0).columns;
        rule.cycle = false;
        rule.responses.clear();
        for (int i = 0; i < kStatements; ++i) {
          tdssim::Response r;
          r.results.push_back(tdssim::ResultSet{columns, {{Text(i)}}});
          rule.responses.push_back(std::move(r));
        }
      }
    }
    db_ = std::make_unique<tdssim::Server>(std::move(so));
    db_->start();
  }
};

TEST_F(DigestBacklogE2E, EveryIdAtTheSinkHasItsTextAtTheApi) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "runs for minutes; the build that ships runs it";
  UseBacklogScenario();
  // Over the Unix stream socket, where no point of the 100,000 of one poll can be lost.
  const std::string socket = dir_ + "/aggr.sock";
  auto sink = aggrsink::Sink::Start({"", socket});
  ASSERT_TRUE(sink.ok());
  sink_ = std::move(*sink);
  WriteCredsFile();
  auto args = BaseArgs();
  std::erase_if(args, [](const std::string& a) { return a.rfind("--aggr-uri=", 0) == 0; });
  args.push_back("--aggr-uri=" + socket);
  args.push_back("--credentials-file=" + dir_ + "/creds.json");
  args.push_back("--enable-offhost=query-cache");
  std::map<uint64_t, std::string> want;
  for (int i = 0; i < kStatements; ++i) want.emplace(ident::IDFromString(Digest(i)), Digest(i));
  ASSERT_EQ(want.size(), size_t{kStatements});

  const auto t0 = std::chrono::steady_clock::now();
  AgentProcess agent(args, Env(), dir_ + "/agent.out");

  std::map<uint64_t, std::string> texts;  // from PUT /queries, by id
  size_t again = 0;                       // digests the API got more than once
  size_t read = 0;                        // API requests looked at so far
  std::set<uint64_t> at_sink;
  auto next_note = t0 + 10s;
  bool refused = false;
  auto complete = [&] {
    // Once the backlog flows, the API refuses one batch: the queue then gives up what it
    // holds, which must be offered to it again.
    if (!refused && texts.size() >= 5000) {
      api_->Script("PUT", "/queries", fakeapi::Answer(503, R"({"error":"unavailable"})"), 1);
      refused = true;
    }
    auto requests = api_->Requests();
    for (; read < requests.size(); ++read) {
      const auto& r = requests[read];
      if (r.status == 0) break;  // not answered yet: looked at again next time
      if (r.method != "PUT" || r.route != "/queries" || r.status != 200) continue;
      for (const auto& q : nlohmann::json::parse(r.body)) {
        const std::string& digest = q["digest"].get_ref<const std::string&>();
        if (!digest.empty() && !texts.emplace(std::stoull(q["id"].get<std::string>()), digest).second) ++again;
      }
    }
    at_sink.clear();
    double poll_us = 0;
    for (const auto& p : sink_->Points()) {
      if (p.name.rfind("host.queries.q.", 0) == 0 && p.name.ends_with(".tput"))
        at_sink.insert(std::stoull(p.name.substr(15, 16), nullptr, 16));
      if (p.name == "agents.qz_mssql_metrics.qc.time_us") poll_us = p.value;
    }
    if (std::chrono::steady_clock::now() >= next_note) {
      std::cout << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count()
                << " s: " << at_sink.size() << " ids at the sink, " << texts.size() << " texts at the API (" << again
                << " again), last poll "
                << poll_us / 1000 << " ms" << std::endl;
      next_note += 10s;
    }
    if (at_sink.size() < want.size()) return false;
    for (uint64_t id : at_sink)
      if (!texts.count(id)) return false;
    return true;
  };
  // The goal is three minutes; the bound leaves room for a loaded machine. Looked at once a
  // second: each look copies every request and point received so far.
  bool done = false;
  for (auto limit = t0 + 260s; !(done = complete()) && std::chrono::steady_clock::now() < limit;)
    std::this_thread::sleep_for(1s);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
  size_t without = 0;
  for (uint64_t id : at_sink) without += texts.count(id) == 0;
  std::string warnings;  // what the agent said of its sends
  {
    std::istringstream out(agent.Output());
    for (std::string line; std::getline(out, line);)
      if (line.find("[WARN]") != std::string::npos) warnings += line.substr(0, 300) + "\n";
  }
  EXPECT_TRUE(done) << at_sink.size() << " ids at the sink, " << without << " of them without a text at the API after "
                    << took.count() << " s\n"
                    << warnings.substr(0, 8000);
  std::cout << "every id at the sink had its text at the API after " << took.count() << " s\n";
  for (uint64_t id : at_sink) {
    ASSERT_TRUE(want.count(id)) << "an id at the sink that no statement has: " << id;
    if (texts.count(id)) EXPECT_EQ(texts[id], want[id]);
  }
  EXPECT_EQ(db_->rule_hits("querystats-text"), kStatements);  // each text fetched once
  size_t failed = 0;
  for (const auto& r : api_->Requests()) failed += r.method == "PUT" && r.route == "/queries" && r.status == 503;
  EXPECT_EQ(failed, 1u);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(8s), std::optional<int>(0)) << agent.Output().substr(0, 4000);
}

}  // namespace
}  // namespace qz::e2e
