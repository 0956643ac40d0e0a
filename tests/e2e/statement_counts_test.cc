// What the real agent binary costs the server in statements, counted from the simulator's
// record: the statement texts of a poll with thousands of new query hashes, fetched a batch
// at a time.
#include <fmt/format.h>

#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "fixture.h"

namespace qz::e2e {
namespace {

// Column names of letters only, so that no two digests fold into one.
std::string Text(int i) {
  std::string name;
  for (int k = 0; k < 4; ++k, i /= 20) name.push_back(static_cast<char>('g' + i % 20));
  return "(@P1 int)SELECT o.id, o.col_" + name + " FROM dbo.orders AS o WHERE o.customer_id = @P1";
}

std::string Handle(int i) { return fmt::format("0x02000000{:08X}", i); }

// The id the statement gets when its text is read alone: that of the digest of the text
// after its parameter list.
uint64_t IdOf(int i) {
  const std::string t = Text(i);
  return ident::IDFromString(mssql::Digest(t.substr(t.find(')') + 1)).digest);
}

class StatementCountsE2E : public AgentE2E {
 protected:
  // Reads whole text statements as they come: the handles each asked for.
  std::vector<std::vector<std::string>> TextStatements() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : db_->recorder().events()) {
      if (e.kind != tdssim::EventKind::Rpc || e.text.find("sys.dm_exec_sql_text(") == std::string::npos) continue;
      if (e.text.find("dmes.session_id") != std::string::npos) continue;  // the process list
      std::vector<std::string> handles;
      for (const auto& p : e.params) handles.push_back(p.value.is_string() ? p.value.get<std::string>() : "?");
      out.push_back(std::move(handles));
    }
    return out;
  }
};

// The first poll of a server with 3,000 cached plans the agent has never seen: their texts
// cost a few statements, each handle is asked for once and within what the server takes
// (a refused statement would leave its hashes without ids), and the second poll's points
// reach the sink with the ids each text gets when read alone.
TEST_F(StatementCountsE2E, APollOfThousandsOfNewHashesFetchesTheirTextsInFewStatements) {
  constexpr int kStatements = 3000;
  UseScenario("mssql-busy.json", [](tdssim::Scenario& s) {
    for (tdssim::Rule& rule : s.rules) {
      if (rule.name == "querystats-rows") {
        const auto columns = rule.responses.at(0).results.at(0).columns;
        rule.cycle = false;  // the second response repeats: the same rows, grown by one execution
        rule.responses.clear();
        for (int poll = 0; poll < 2; ++poll) {
          tdssim::ResultSet rs;
          rs.columns = columns;
          for (int i = 0; i < kStatements; ++i) {
            rs.rows.push_back({Handle(i), 0, -1, fmt::format("{:016X}", 0x1000000000000000ull + uint64_t(i) * 7919),
                               "2024-05-06 09:00:00.000", "2024-05-06 10:00:10.000", 10 + poll, 1000 + 100 * poll});
          }
          tdssim::Response r;
          r.results.push_back(std::move(rs));
          rule.responses.push_back(std::move(r));
        }
      } else if (rule.name == "querystats-text") {
        // Whichever form asks: one handle at a time, or many.
        rule.match = "sys.dm_exec_sql_text(";
        rule.sql_texts.emplace();
        for (int i = 0; i < kStatements; ++i) (*rule.sql_texts)[Handle(i)] = Text(i);
      }
    }
  });
  // The sink's Unix stream socket loses none of the poll's 6,000 points.
  const std::string socket = dir_ + "/aggr.sock";
  auto sink = aggrsink::Sink::Start({"", socket});
  ASSERT_TRUE(sink.ok());
  sink_ = std::move(*sink);
  aggr_uri_ = socket;
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--enable-offhost=query-cache"});

  std::set<uint64_t> want;
  for (int i = 0; i < kStatements; ++i) want.insert(IdOf(i));
  ASSERT_EQ(want.size(), size_t(kStatements));
  auto at_sink = [&] {
    std::set<uint64_t> ids;
    for (const auto& p : sink_->Points()) {
      if (p.name.rfind("host.queries.q.", 0) == 0 && p.name.ends_with(".tput"))
        ids.insert(std::stoull(p.name.substr(15, 16), nullptr, 16));
    }
    return ids;
  };
  EXPECT_TRUE(WaitFor([&] { return at_sink().size() >= want.size(); }, 60s))
      << at_sink().size() << " ids at the sink\n"
      << agent.Output().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(8s), std::optional<int>(0)) << agent.Output().substr(0, 4000);
  EXPECT_EQ(at_sink(), want);

  const auto statements = TextStatements();
  std::map<std::string, int> asked;
  for (const auto& handles : statements) {
    EXPECT_LE(handles.size(), 1000u);  // rows of one VALUES list
    for (const auto& h : handles) ++asked[h];
  }
  // 3,000 texts at a hundred or more a statement.
  EXPECT_LE(statements.size(), size_t(kStatements / 100)) << statements.size() << " text statements";
  EXPECT_EQ(asked.size(), size_t(kStatements));
  for (const auto& [h, n] : asked) EXPECT_EQ(n, 1) << h << " asked for " << n << " times";
  std::printf("%zu new hashes: %zu text statements\n", size_t(kStatements), statements.size());
}

}  // namespace
}  // namespace qz::e2e
