// What the real agent binary costs the server in statements, counted from the simulator's
// record: the statement texts of a poll with thousands of new query hashes, fetched a batch
// at a time; and the statements that only set a connection's text size, which stay a small
// share of everything the agent sends with every collector on.
#include <algorithm>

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

  // The busy scenario with n cached statements of its own, read by polls whose rows grow by
  // one execution from one poll to the next (`polls` responses, the last repeated: its rows
  // then stale), the texts of their handles answered whichever form asks (one handle at a
  // time, or many); `edit` changes the result further. Points reach the sink by its Unix
  // stream socket, which loses none of a poll's thousands.
  void UseStatements(int n, int polls, const std::function<void(tdssim::Scenario&)>& edit = {}) {
    UseScenario("mssql-busy.json", [&](tdssim::Scenario& s) {
      for (tdssim::Rule& rule : s.rules) {
        if (rule.name == "querystats-rows") {
          const auto columns = rule.responses.at(0).results.at(0).columns;
          rule.cycle = false;
          rule.responses.clear();
          for (int poll = 0; poll < polls; ++poll) {
            tdssim::ResultSet rs;
            rs.columns = columns;
            for (int i = 0; i < n; ++i) {
              rs.rows.push_back({Handle(i), 0, -1, fmt::format("{:016X}", 0x1000000000000000ull + uint64_t(i) * 7919),
                                 "2024-05-06 09:00:00.000", "2024-05-06 10:00:10.000", 10 + poll, 1000 + 100 * poll});
            }
            tdssim::Response r;
            r.results.push_back(std::move(rs));
            rule.responses.push_back(std::move(r));
          }
        } else if (rule.name == "querystats-text") {
          rule.match = "sys.dm_exec_sql_text(";
          rule.sql_texts.emplace();
          for (int i = 0; i < n; ++i) (*rule.sql_texts)[Handle(i)] = Text(i);
        }
      }
      if (edit) edit(s);
    });
    const std::string socket = dir_ + "/aggr.sock";
    auto sink = aggrsink::Sink::Start({"", socket});
    ASSERT_TRUE(sink.ok());
    sink_ = std::move(*sink);
    aggr_uri_ = socket;
    WriteCredsFile();
  }

  // The query ids of the per-query points at the sink.
  std::set<uint64_t> IdsAtSink() const {
    std::set<uint64_t> ids;
    for (const auto& p : sink_->Points()) {
      if (p.name.rfind("host.queries.q.", 0) == 0 && p.name.ends_with(".tput"))
        ids.insert(std::stoull(p.name.substr(15, 16), nullptr, 16));
    }
    return ids;
  }

  static std::set<uint64_t> IdsOf(int n) {
    std::set<uint64_t> ids;
    for (int i = 0; i < n; ++i) ids.insert(IdOf(i));
    return ids;
  }
};

// The first poll of a server with 3,000 cached plans the agent has never seen: their texts
// cost a few statements, each handle is asked for once and within what the server takes
// (a refused statement would leave its hashes without ids), and the second poll's points
// reach the sink with the ids each text gets when read alone.
TEST_F(StatementCountsE2E, APollOfThousandsOfNewHashesFetchesTheirTextsInFewStatements) {
  constexpr int kStatements = 3000;
  // The second response repeats: the same rows, grown by one execution.
  UseStatements(kStatements, 2);
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--enable-offhost=query-cache"});

  const std::set<uint64_t> want = IdsOf(kStatements);
  ASSERT_EQ(want.size(), size_t(kStatements));
  auto at_sink = [&] { return IdsAtSink(); };
  EXPECT_TRUE(WaitFor([&] { return at_sink().size() >= want.size(); }, 2 * kStateWait))
      << at_sink().size() << " ids at the sink\n"
      << agent.Output().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output().substr(0, 4000);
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

// With every collector on, deadlocks polled each second, the query statistics and samples
// with their plans, statements of different text bounds take turns on the pools. Once each
// connection has set the text size of the statements it serves (and the driver its own at
// the login), statements that only set a text size stay below 2 % of what the agent sends.
TEST_F(StatementCountsE2E, TextSizeStatementsStayBelowTwoPercent) {
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--enable-offhost=query-cache",
                       "--get-deadlocks-secs=1", "--sample-interval=1"});
  auto deadlock_polls = [&] { return db_->rule_hits("deadlock-status") + db_->rule_hits("deadlock-unchanged"); };
  // The start: every kind of statement has run a few times.
  ASSERT_TRUE(WaitFor(
      [&] {
        return deadlock_polls() >= 3 && db_->rule_hits("querystats-rows") >= 3 && db_->rule_hits("query-plan") >= 1 &&
               db_->rule_hits("processlist-sampling") >= 3;
      },
      kStateWait))
      << agent.Output().substr(0, 4000);
  const size_t started = db_->recorder().events().size();
  const int polls_then = deadlock_polls();
  // Then twenty seconds of polls: the deadlock status is read once a second.
  EXPECT_TRUE(WaitFor([&] { return deadlock_polls() >= polls_then + 20; }, 120s)) << agent.Output().substr(0, 4000);
  const size_t ended = db_->recorder().events().size();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output().substr(0, 4000);

  struct Count {
    size_t all = 0, sizes = 0;
    std::map<std::string, int> what;  // the text-size statements, for the message
    double share() const { return all == 0 ? 100 : 100.0 * double(sizes) / double(all); }
  } run, window;
  const auto events = db_->recorder().events();
  for (size_t i = 0; i < ended; ++i) {
    const auto& e = events[i];
    if (e.kind != tdssim::EventKind::Batch && e.kind != tdssim::EventKind::Rpc) continue;
    for (Count* c : {&run, i >= started ? &window : nullptr}) {
      if (c == nullptr) continue;
      ++c->all;
      if (tdssim::Engine::text_size_of(e.text)) {
        ++c->sizes;
        ++c->what[e.text.substr(std::min(e.text.find("*/") + 2, e.text.size()))];
      }
    }
  }
  std::printf("from the start: %zu statements, %zu text sizes (%.2f %%); then over 20 s: %zu statements, %zu text "
              "sizes (%.2f %%)\n",
              run.all, run.sizes, run.share(), window.all, window.sizes, window.share());
  EXPECT_LT(window.share(), 2.0) << window.sizes << " of " << window.all << " statements set a text size: "
                                 << ::testing::PrintToString(window.what);
}

// One text statement the server refuses (a lock time-out) costs none of its batch's ids:
// the 200 new hashes of the first poll, read in one statement, all have their points at the
// sink from the second poll, the only one whose rows grew.
TEST_F(StatementCountsE2E, ARefusedTextStatementCostsNoIdOfItsBatch) {
  constexpr int kStatements = 200;
  UseStatements(kStatements, 2, [](tdssim::Scenario& s) {
    tdssim::Rule refused{.name = "text-refused",
                         .match = "OUTER APPLY sys.dm_exec_sql_text(h.sqlhandle)",
                         .kind = tdssim::StatementKind::Rpc,
                         .responses = {tdssim::Response::fail(1222, 16, "Lock request time out period exceeded.")},
                         .times = 1};
    auto at = std::find_if(s.rules.begin(), s.rules.end(), [](const auto& r) { return r.name == "querystats-text"; });
    s.rules.insert(at, refused);
  });
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--enable-offhost=query-cache"});
  const std::set<uint64_t> want = IdsOf(kStatements);
  EXPECT_TRUE(WaitFor([&] { return IdsAtSink().size() >= want.size(); }, kStateWait))
      << IdsAtSink().size() << " ids at the sink\n"
      << agent.Output().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output().substr(0, 4000);
  EXPECT_EQ(IdsAtSink(), want);
  EXPECT_EQ(db_->rule_hits("text-refused"), 1);
  EXPECT_EQ(TextStatements().front().size(), size_t(kStatements)) << "the 200 in one statement";
}

// A text that digests to nothing fails for good: its handle is asked for once, and not again
// at the later polls that still list it, while the other hashes' ids reach the sink.
TEST_F(StatementCountsE2E, ATextThatFailedForGoodIsNotAskedForAgain) {
  constexpr int kStatements = 3;
  UseStatements(kStatements, 2, [](tdssim::Scenario& s) {
    for (auto& rule : s.rules) {
      if (rule.name == "querystats-text") (*rule.sql_texts)[Handle(0)] = ";";
    }
  });
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--enable-offhost=query-cache"});
  const std::set<uint64_t> want{IdOf(1), IdOf(2)};
  EXPECT_TRUE(WaitFor([&] { return IdsAtSink() == want && db_->rule_hits("querystats-rows") >= 6; }, kStateWait))
      << IdsAtSink().size() << " ids at the sink\n"
      << agent.Output().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output().substr(0, 4000);
  std::map<std::string, int> asked;
  for (const auto& handles : TextStatements()) {
    for (const auto& h : handles) ++asked[h];
  }
  EXPECT_EQ(asked.size(), size_t(kStatements));
  for (const auto& [h, n] : asked) EXPECT_EQ(n, 1) << h << " asked for " << n << " times";
}

}  // namespace
}  // namespace qz::e2e
