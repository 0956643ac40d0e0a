#include "agents/qz-mssql-metrics/querycache/idprovider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agents/checkin/checkin.h"
#include "agents/queries/digestqueue.h"
#include "agents/qz-mssql-metrics/util/util.h"
#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "fixture.h"
#include "kit/scope.h"
#include "support/waits.h"

namespace qz::querycache {
namespace {

using qz_mssql_metrics::testing::SimTest;
using tdssim::column;
using tdssim::Response;

uint64_t IdOf(std::string_view text) { return ident::IDFromString(mssql::Digest(std::string(text)).digest); }

dm_exec_query_stats_row Statement(uint64_t hash, std::string handle = "\x02\x01") {
  dm_exec_query_stats_row r;
  r.pk.query_hash = hash;
  r.payload.sql_handle = std::move(handle);
  r.payload.statement_end_offset = -1;
  return r;
}
dm_exec_query_stats_row Procedure(std::string key) {
  dm_exec_query_stats_row r;
  r.pk.exec_sp = std::move(key);
  return r;
}

class IDProviderTest : public SimTest {
 protected:
  void Make(std::vector<Response> texts, size_t max_text_bytes = 0) {
    Start();
    sim_->put_rule({.name = "text", .match = "sys.dm_exec_sql_text(", .responses = std::move(texts)});
    ProviderOptions o;
    o.marker = qz_mssql_metrics::testing::kMarker;
    o.uptime = [this] { return uptime_.load(); };
    o.max_text_bytes = max_text_bytes;
    o.max_held = max_held_;
    o.max_held_bytes = max_held_bytes_;
    o.offer_held_every = std::chrono::hours(1);  // only the test's own OfferHeld calls
    // Answers as the queue does: full, known (taken before and not given up) or taken.
    o.notify = [this](uint64_t id, const std::string& digest, queries::DigestQueue::OfferInfo* info) {
      std::lock_guard<std::mutex> l(mu_);
      notified_.emplace_back(id, digest);
      queries::DigestQueue::OfferInfo unused;
      if (info == nullptr) info = &unused;
      *info = {};
      if (known_.count(id) != 0) {
        info->unsent = unsent_.count(id) != 0;
        return queries::QueueStatusKnown;
      }
      info->given_up = given_up_.count(id) != 0;
      if (full_) return queries::QueueStatusFull;
      known_.insert(id);
      given_up_.erase(id);
      return queries::QueueStatusQueued;
    };
    p_ = std::make_unique<queryIDProvider>(pool_.get(), nullptr, std::move(o));
    p_->Start();
  }
  void TearDown() override {
    p_.reset();
    SimTest::TearDown();
  }
  static Response Text(std::string t) { return Response::rows({column("text", "nvarchar(max)")}, {{t}}); }
  // A provider of the options in `o` with the fixture's marker and clock, offering to a
  // queue that takes every digest.
  void MakeTakingAll(ProviderOptions o) {
    o.marker = qz_mssql_metrics::testing::kMarker;
    o.uptime = [this] { return uptime_.load(); };
    o.notify = [](uint64_t, const std::string&, queries::DigestQueue::OfferInfo*) { return queries::QueueStatusQueued; };
    p_ = std::make_unique<queryIDProvider>(pool_.get(), nullptr, std::move(o));
    p_->Start();
  }
  // The text of the i-th statement of LetteredStatements.
  static std::string LetteredText(int i) { return fmt::format("SELECT c{} FROM t", char('a' + i)); }
  // n statements of the handles 0x0241, 0x0242, ..., whose texts LetteredText gives: a rule
  // "texts" of the simulator answers each handle with its own.
  std::vector<dm_exec_query_stats_row> LetteredStatements(int n) {
    std::map<std::string, std::string> texts;
    std::vector<dm_exec_query_stats_row> rows;
    for (int i = 0; i < n; ++i) {
      texts[fmt::format("0x02{:02X}", 'A' + i)] = LetteredText(i);
      rows.push_back(Statement(100 + i, fmt::format("\x02{}", char('A' + i))));
    }
    sim_->put_rule({.name = "texts", .match = "sys.dm_exec_sql_text(", .sql_texts = texts});
    return rows;
  }
  // The rows of LetteredStatements prefetched as one poll: each gets the id of its text.
  void PrefetchExpectingLetteredIds(const std::vector<dm_exec_query_stats_row>& rows) {
    std::vector<const dm_exec_query_stats_row*> ptrs;
    for (const auto& r : rows) ptrs.push_back(&r);
    p_->Prefetch(ptrs);
    for (int i = 0; i < int(rows.size()); ++i) EXPECT_EQ(p_->ID(rows[i]).first, IdOf(LetteredText(i))) << i;
  }
  // A hit is offered by the provider's task after the caller got its answer.
  void WaitNotified(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kStateWait;
    while (Notified().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Until n digests offered are kept as taken: the provider offers a digest before it notes
  // when it was taken, so a test that moves the clock waits for that first.
  void WaitTaken(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kStateWait;
    while (p_->GetSizes().taken < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::vector<std::pair<uint64_t, std::string>> Notified() {
    std::lock_guard<std::mutex> l(mu_);
    return notified_;
  }

  void SetFull(bool full) {
    std::lock_guard<std::mutex> l(mu_);
    full_ = full;
  }
  // The queue forgets the digest after sending it (its memory of ids is full).
  void Forget(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    known_.erase(id);
    unsent_.erase(id);
  }
  // The queue gives the digest up, as after a failed send.
  void GiveUp(uint64_t id) {
    Forget(id);
    std::lock_guard<std::mutex> l(mu_);
    given_up_.insert(id);
  }
  // The queue holds the digest it took without having sent it yet, or has sent it.
  void SetUnsent(uint64_t id, bool unsent) {
    std::lock_guard<std::mutex> l(mu_);
    if (unsent) {
      unsent_.insert(id);
    } else {
      unsent_.erase(id);
    }
  }

  std::unique_ptr<queryIDProvider> p_;
  std::vector<std::pair<uint64_t, std::string>> notified_;
  bool full_ = false;           // guarded by mu_
  std::set<uint64_t> known_;    // guarded by mu_
  std::set<uint64_t> unsent_;   // of known_, those still waiting to be sent; guarded by mu_
  std::set<uint64_t> given_up_; // not known_ since a failed send; guarded by mu_
  size_t max_held_ = 100000, max_held_bytes_ = size_t{64} << 20;
};

// A hit is fetched once, with the handle as its parameter and the parameter list cut.
TEST_F(IDProviderTest, FetchesATextOnceAndRemembersIt) {
  Make({Text("(@P1 int)SELECT * FROM t WHERE a = @P1")});
  const uint64_t want = IdOf("SELECT * FROM t WHERE a = @P1");
  EXPECT_EQ(p_->ID(Statement(7)), std::make_pair(want, std::string("select")));
  uptime_ = 500;
  EXPECT_EQ(p_->ID(Statement(7)), std::make_pair(want, std::string("select")));
  EXPECT_EQ(sim_->rule_hits("text"), 1);
  WaitNotified(1);
  ASSERT_EQ(Notified().size(), 1u);
  EXPECT_EQ(Notified()[0].first, want);
  EXPECT_EQ(Notified()[0].second, mssql::Digest("SELECT * FROM t WHERE a = @P1").digest);

  auto events = sim_->recorder().events();
  const auto& e = events.back();
  EXPECT_EQ(e.text, std::string(qz_mssql_metrics::testing::kMarker) +
                        "SELECT COALESCE(s.text, N'') FROM (VALUES (0,@P1)) AS h(seq, sqlhandle) "
                        "OUTER APPLY sys.dm_exec_sql_text(h.sqlhandle) AS s ORDER BY h.seq");
  ASSERT_EQ(e.params.size(), 1u);
  EXPECT_EQ(e.params[0].value, "0x0201");

  // Used at 500, the answer survives a sweep at 5000 (fewer than 20,000 answers anyway).
  uptime_ = 5000;
  p_->Sweep();
  EXPECT_EQ(p_->GetSizes().ready, 1u);
  EXPECT_EQ(logs_->Count("IDProvider discarded"), 0u);
}

// Callers asking for the same hash at once share one fetch.
// A text of many megabytes is read only as far as its digest reads, and gets the id of the
// whole text.
TEST_F(IDProviderTest, ALongTextIsReadOnlyAsFarAsItsDigestReads) {
  const int64_t max_digest = digest::MaxDigestLength();
  digest::SetMaxDigestLength(2048);
  QZ_DEFER(digest::SetMaxDigestLength(max_digest));
  const size_t bound = util::StatementTextBound(2048, 4096, 16384);
  const std::string unit = "SELECT a FROM t UNION ALL ";
  Make({Response::rows({column("text", "nvarchar(max)")}, {{nlohmann::json{{"repeat", unit}, {"count", 400000}}}})},
       bound);
  std::string whole;
  for (int i = 0; i < 400000; ++i) whole += unit;
  EXPECT_EQ(p_->ID(Statement(7)), std::make_pair(IdOf(whole), std::string("select")));
  std::vector<std::string> sent;
  for (const auto& e : sim_->recorder().events()) sent.push_back(e.text);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2], std::string(qz_mssql_metrics::testing::kMarker) + "SET TEXTSIZE " +
                                       std::to_string(2 * bound + 8));
}

TEST_F(IDProviderTest, ConcurrentCallersShareOneFetch) {
  Response slow = Text("SELECT 1");
  slow.delay_ms = 200;
  Make({slow});
  std::pair<uint64_t, std::string> a, b;
  std::thread t1([&] { a = p_->ID(Statement(9)); });
  std::thread t2([&] { b = p_->ID(Statement(9)); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.first, IdOf("SELECT 1"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(sim_->rule_hits("text"), 1);
}

// An unreadable text is a miss, asked for again after each expiry, and after the fourth
// expired miss never again.
TEST_F(IDProviderTest, MissesExpireAndTurnPermanentAfterFour) {
  Make({Response::fail(229, 14, "The SELECT permission was denied.")});
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(p_->ID(Statement(11)), std::make_pair(uint64_t(0), std::string()));
    EXPECT_EQ(p_->ID(Statement(11)).first, 0u);  // the miss is remembered
    EXPECT_EQ(sim_->rule_hits("text"), round);
    uptime_ = uptime_ + 601;
    p_->Sweep();
  }
  EXPECT_EQ(p_->ID(Statement(11)).first, 0u);
  EXPECT_EQ(sim_->rule_hits("text"), 4);
  EXPECT_EQ(logs_->Count("IDProvider discarded 0+1=1 items [0+1=1 -> 0+0=0]; 0 perma-errors [0 new]"), 3u);
  EXPECT_EQ(logs_->Count("IDProvider discarded 0+1=1 items [0+1=1 -> 0+0=0]; 1 perma-errors [1 new]"), 1u);
  EXPECT_TRUE(Notified().empty());
}

// Texts that give no id at once: an empty digest is permanent, no row or an empty text a miss.
TEST_F(IDProviderTest, TextsWithoutADigest) {
  ASSERT_TRUE(mssql::Digest(";").digest.empty());
  Make({Text(";"), Response::rows({column("text", "nvarchar(max)")}, {}), Text("")});
  EXPECT_EQ(p_->ID(Statement(1)).first, 0u);
  EXPECT_EQ(p_->ID(Statement(2)).first, 0u);
  EXPECT_EQ(p_->ID(Statement(3)).first, 0u);
  auto sizes = p_->GetSizes();
  EXPECT_EQ(sizes.ready, 2u);   // the two misses
  EXPECT_EQ(sizes.failed, 1u);  // the permanent failure
  uptime_ = 700;
  p_->Sweep();
  EXPECT_EQ(p_->ID(Statement(1)).first, 0u);
  EXPECT_EQ(p_->ID(Statement(2)).first, 0u);  // expired: asked again
  EXPECT_EQ(sim_->rule_hits("text"), 4);
}

TEST_F(IDProviderTest, ProcedureKeys) {
  Make({});
  struct Case {
    const char* key;
    uint64_t id;
    const char* verb;
  };
  const Case cases[] = {
      {"17|5|usp_report", IdOf("exec usp_report"), "exec"},
      {"17||usp_report", 0, ""},
      {"17|5|", 0, ""},
      {"17|5", 0, ""},
      {"17|5|a|b", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(p_->ID(Procedure(c.key)), std::make_pair(c.id, std::string(c.verb)));
  }
  EXPECT_EQ(p_->GetSizes().ready, 1u);
  ASSERT_EQ(Notified().size(), 1u);
  EXPECT_EQ(Notified()[0].first, IdOf("exec usp_report"));
  // A row that is neither a statement nor a procedure.
  auto odd = Procedure("17|5|usp_report");
  odd.payload.statement_start_offset = 4;
  EXPECT_EQ(p_->ID(odd).first, 0u);
  EXPECT_EQ(sim_->rule_hits("text"), 0);
}

// Ids expire only from 20,000 answers on and only when unused for 4200 s.
TEST_F(IDProviderTest, IdsExpireOnlyWhenManyAndOld) {
  Make({});
  for (int i = 0; i < 20000; ++i) p_->ID(Procedure("1|1|p" + std::to_string(i)));
  uptime_ = 4200;
  p_->Sweep();
  EXPECT_EQ(p_->GetSizes().ready, 20000u);
  uptime_ = 4202;
  p_->ID(Procedure("1|1|p7"));  // used: stays
  p_->Sweep();
  EXPECT_EQ(p_->GetSizes().ready, 1u);
  EXPECT_EQ(logs_->Count("IDProvider discarded 19999+0=19999 items [20000+0=20000 -> 1+0=1]"), 1u);
  EXPECT_EQ(logs_->Count("perma-errors"), 0u);
}

// A digest that the queue refuses as full is offered again, oldest first, each time
// OfferHeld runs, until the queue takes it; digests past the bounds are dropped.
TEST_F(IDProviderTest, DigestsRefusedAsFullAreOfferedAgainUntilTaken) {
  max_held_ = 3;
  max_held_bytes_ = 64;
  const std::string texts[] = {"SELECT a FROM t", "SELECT b FROM t", "SELECT c FROM t", "SELECT d FROM t",
                               "SELECT e FROM t"};
  std::vector<Response> rs;
  for (const auto& t : texts) rs.push_back(Text(t));
  Make(rs);
  SetFull(true);
  for (uint64_t h = 1; h <= 5; ++h) EXPECT_EQ(p_->ID(Statement(h)).first, IdOf(texts[h - 1]));
  EXPECT_EQ(p_->ID(Procedure("1|1|usp_x")).first, IdOf("exec usp_x"));
  WaitNotified(6);
  // Kept: the first three; the last two and the procedure found no room.
  EXPECT_EQ(p_->GetSizes().held, 3u);
  EXPECT_FALSE(p_->Idle());
  EXPECT_EQ(logs_->Count("IDProvider: the digest queue is full and 3 digests wait for it; newer ones are dropped"), 1u);

  // Still full: one offer (the oldest) per call, nothing taken.
  p_->OfferHeld();
  ASSERT_EQ(Notified().size(), 7u);
  EXPECT_EQ(Notified()[6].first, IdOf(texts[0]));
  EXPECT_EQ(p_->GetSizes().held, 3u);

  SetFull(false);
  p_->OfferHeld();
  auto n = Notified();
  ASSERT_EQ(n.size(), 10u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(n[7 + i].first, IdOf(texts[i]));
    EXPECT_EQ(n[7 + i].second, mssql::Digest(texts[i]).digest);
  }
  EXPECT_EQ(p_->GetSizes().held, 0u);
  EXPECT_EQ(p_->GetSizes().taken, 3u);
  EXPECT_FALSE(p_->Idle()) << "digests still to be checked";
  p_->OfferHeld();
  EXPECT_EQ(Notified().size(), 10u);  // nothing waits, no check is due: nothing offered

  // 10 s after they were taken each is offered once more: the queue knows two (they went
  // out), and takes the one it forgot after sending it again, to be checked 20 s on.
  Forget(IdOf(texts[1]));
  uptime_ = uptime_ + 11;
  p_->OfferHeld();
  n = Notified();
  ASSERT_EQ(n.size(), 13u);
  EXPECT_EQ(p_->GetSizes().taken, 1u);
  uptime_ = uptime_ + 11;
  p_->OfferHeld();
  EXPECT_EQ(Notified().size(), 13u);
  uptime_ = uptime_ + 10;
  p_->OfferHeld();
  ASSERT_EQ(Notified().size(), 14u);
  EXPECT_EQ(Notified()[13].first, IdOf(texts[1]));
  EXPECT_EQ(p_->GetSizes().taken, 0u);
  EXPECT_TRUE(p_->Idle());
  EXPECT_EQ(sim_->rule_hits("text"), 5);  // no text fetched twice
}

// A digest that the queue forgets again and again after sending it (its memory of ids too
// small) is offered from 10 s to 5 min apart, six times at most, so that it is not sent for
// ever. One that failed sends give up again and again (an API down for an hour) is offered
// every 10 s for as long as that goes on.
TEST_F(IDProviderTest, ADigestForgottenOrGivenUpAgainAndAgain) {
  Make({Text("SELECT a FROM t"), Text("SELECT b FROM t")});
  const uint64_t forgotten = IdOf("SELECT a FROM t"), given_up = IdOf("SELECT b FROM t");
  EXPECT_EQ(p_->ID(Statement(1)).first, forgotten);
  EXPECT_EQ(p_->ID(Statement(2)).first, given_up);
  WaitNotified(2);
  WaitTaken(2);
  std::map<uint64_t, std::vector<uint32_t>> at;
  for (int s = 0; s < 3600; ++s) {
    Forget(forgotten);
    GiveUp(given_up);
    const size_t before = Notified().size();
    uptime_ = uptime_ + 1;
    p_->OfferHeld();
    const auto n = Notified();
    for (size_t i = before; i < n.size(); ++i) at[n[i].first].push_back(uptime_.load());
  }
  ASSERT_EQ(at[forgotten].size(), 6u);
  const uint32_t start = at[forgotten][0] - 10;
  EXPECT_EQ(at[forgotten],
            (std::vector<uint32_t>{start + 10, start + 30, start + 70, start + 150, start + 310, start + 630}));
  ASSERT_GE(at[given_up].size(), 300u);
  for (size_t i = 1; i < at[given_up].size(); ++i) EXPECT_LE(at[given_up][i] - at[given_up][i - 1], 10u);
  EXPECT_GE(at[given_up].back(), start + 3590);
  EXPECT_EQ(p_->GetSizes().taken + p_->GetSizes().held, 1u);  // the given-up one, still kept
}

// A digest the queue still holds unsent when its check comes (a slow API, a long backlog)
// may yet be given up by a failed send: it is looked at every 10 s until the queue has sent
// it, and offered again once given up.
TEST_F(IDProviderTest, ADigestStillUnsentAtItsCheckIsLookedAtUntilSent) {
  Make({Text("SELECT a FROM t")});
  const uint64_t id = IdOf("SELECT a FROM t");
  EXPECT_EQ(p_->ID(Statement(1)).first, id);
  WaitNotified(1);
  WaitTaken(1);
  SetUnsent(id, true);
  for (int look = 0; look < 30; ++look) {
    uptime_ = uptime_ + 11;
    p_->OfferHeld();
    ASSERT_EQ(Notified().size(), size_t(2 + look));
    EXPECT_EQ(p_->GetSizes().taken, 1u);
  }
  // Given up (the send failed): taken again at its next look, and checked 10 s on.
  GiveUp(id);
  uptime_ = uptime_ + 11;
  p_->OfferHeld();
  ASSERT_EQ(Notified().size(), 32u);
  EXPECT_EQ(Notified().back().first, id);
  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(known_.count(id), 1u);  // taken again
  }
  // Sent this time: its check confirms it, and nothing is offered after that.
  uptime_ = uptime_ + 21;
  p_->OfferHeld();
  EXPECT_EQ(Notified().size(), 33u);
  EXPECT_EQ(p_->GetSizes().taken + p_->GetSizes().held, 0u);
  uptime_ = uptime_ + 1000;
  p_->OfferHeld();
  EXPECT_EQ(Notified().size(), 33u);
}

// Through the real digest queue (500 places) to what its client sends: with more new
// statements than the queue holds, every digest reaches the client once, because the
// provider's task offers the refused ones again between the sender's ticks. Also when the
// client fails once with the queue full: the queue gives up what it held, and the checks
// 10 s on find those digests unknown and offer them again. Also when the client fails for
// a quarter of an hour: however often the queue gives a digest up, it is offered again.
TEST_F(IDProviderTest, EveryDigestReachesTheQueuesClient) {
  enum Mode { kTakes, kFailsOnce, kOutage };
  for (Mode mode : {kTakes, kFailsOnce, kOutage}) {
    SCOPED_TRACE(mode == kTakes ? "the client takes every batch" : mode == kFailsOnce ? "the client fails once"
                                                                                      : "a long outage");
    checkin::ResetForTest();
    class Recorder final : public queries::ApiClient {
     public:
      explicit Recorder(bool fail) : fail(fail) {}
      kit::Error BulkCreate(const std::vector<queries::Query>& qs) override {
        std::lock_guard<std::mutex> l(m);
        if (down || fail) {
          fail = false;
          return kit::Error("HTTP Status Code: 503 Service Unavailable");
        }
        for (const auto& q : qs) sent.emplace_back(q.Id, q.Digest);
        return {};
      }
      bool fail;
      bool down = false;
      std::mutex m;
      std::vector<std::pair<uint64_t, std::string>> sent;
    };
    auto api = std::make_shared<Recorder>(mode == kFailsOnce);
    api->down = mode == kOutage;
    queries::TickChannel ticks(0);
    auto queue = queries::DigestQueue::New(500, 20000, 0, api, ticks, nullptr);

    // Names of letters only, so that no two digests fold into one.
    auto text = [](int i) {
      std::string name;
      for (int k = 0; k < 3; ++k, i /= 20) name.push_back(static_cast<char>('g' + i % 20));
      return "SELECT col_" + name + " FROM t";
    };
    constexpr int kStatements = 1200;
    std::vector<Response> rs;
    for (int i = 0; i < kStatements; ++i) rs.push_back(Text(text(i)));
    Start();
    sim_->put_rule({.name = "text", .match = "sys.dm_exec_sql_text(", .responses = std::move(rs)});
    ProviderOptions o;
    o.marker = qz_mssql_metrics::testing::kMarker;
    o.uptime = [this] { return uptime_.load(); };
    o.offer_held_every = std::chrono::milliseconds(5);
    p_ = std::make_unique<queryIDProvider>(pool_.get(), queue.get(), std::move(o));
    p_->Start();

    std::set<uint64_t> want;
    for (int i = 0; i < kStatements; ++i) {
      EXPECT_EQ(p_->ID(Statement(1000 + i)).first, IdOf(text(i)));
      want.insert(IdOf(text(i)));
    }
    ASSERT_EQ(want.size(), size_t{kStatements});
    // A hit is offered just after its caller got the answer: wait until all are placed.
    for (int i = 0; i < 2000; ++i) {
      if (p_->GetSizes().held == kStatements - 500) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(p_->GetSizes().held, size_t{kStatements - 500});
    // Nothing is offered by a poll here: ticks of the sender, a little apart, while the
    // task offers what waits, and every 100 ticks 11 s of uptime for the checks.
    auto delivered = [&] {
      std::lock_guard<std::mutex> l(api->m);
      std::set<uint64_t> ids;
      for (const auto& [id, d] : api->sent) ids.insert(id);
      return ids.size();
    };
    if (mode == kOutage) {
      // 15 minutes of failed sends, 11 s of uptime every 10 ticks.
      const uint32_t until = uptime_ + 900;
      for (int tick = 0; uptime_ < until; ++tick) {
        ASSERT_TRUE(ticks.send(std::chrono::system_clock::now()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (tick % 10 == 9) uptime_ = uptime_ + 11;
      }
      std::lock_guard<std::mutex> l(api->m);
      EXPECT_TRUE(api->sent.empty());
      api->down = false;
    }
    for (int tick = 0; tick < 1000 && delivered() < want.size(); ++tick) {
      ASSERT_TRUE(ticks.send(std::chrono::system_clock::now()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (tick % 100 == 99) uptime_ = uptime_ + 11;
    }
    ticks.close();
    EXPECT_FALSE(queue->Done().recv_until(kit::SteadyClock::now() + std::chrono::seconds(10)).has_value());
    p_.reset();

    std::lock_guard<std::mutex> l(api->m);
    std::map<uint64_t, std::string> got;
    for (const auto& [id, d] : api->sent) EXPECT_TRUE(got.emplace(id, d).second) << "sent twice: " << id;
    EXPECT_EQ(got.size(), want.size());
    for (int i = 0; i < kStatements; ++i) EXPECT_EQ(got[IdOf(text(i))], mssql::Digest(text(i)).digest);
    EXPECT_EQ(sim_->rule_hits("text"), kStatements);
  }
}

// The handles the text statements asked for, one list per statement; fails the test on a
// text statement the server refused.
std::vector<std::vector<std::string>> AskedHandles(tdssim::Server& sim) {
  std::vector<std::vector<std::string>> out;
  for (const auto& e : sim.recorder().events()) {
    if (e.text.find("sys.dm_exec_sql_text(") == std::string::npos) continue;
    std::vector<std::string> handles;
    for (const auto& p : e.params) handles.push_back(p.value.get<std::string>());
    out.push_back(std::move(handles));
  }
  return out;
}

// A poll's new hashes are fetched a batch at a time: each hash once, in as few statements as
// the batch size allows, every id as a fetch of that text alone gives it; a handle the
// server has no text for is a miss, a text without a digest a permanent failure, and hashes
// already answered, failed for good or asked twice in the poll are not asked again.
TEST_F(IDProviderTest, PrefetchReadsTheTextsOfAPollInBatches) {
  Start();
  constexpr int kRows = 25;
  std::map<std::string, std::string> texts;
  auto handle = [](int i) { return fmt::format("\x02{}", char('A' + i)); };
  auto hex = [](int i) { return fmt::format("0x02{:02X}", 'A' + i); };
  auto text = [](int i) { return fmt::format("(@P1 int)SELECT c{} FROM t WHERE a = @P1", char('a' + i)); };
  for (int i = 0; i < kRows; ++i) {
    if (i != 7) texts[hex(i)] = text(i);  // no text for row 7
  }
  texts[hex(9)] = ";";  // a text with no digest
  sim_->put_rule({.name = "texts", .match = "sys.dm_exec_sql_text(", .sql_texts = texts});
  ProviderOptions o;
  o.marker = qz_mssql_metrics::testing::kMarker;
  o.uptime = [this] { return uptime_.load(); };
  o.texts_per_statement = 10;
  o.notify = [this](uint64_t id, const std::string& digest, queries::DigestQueue::OfferInfo*) {
    std::lock_guard<std::mutex> l(mu_);
    notified_.emplace_back(id, digest);
    return queries::QueueStatusQueued;
  };
  p_ = std::make_unique<queryIDProvider>(pool_.get(), nullptr, std::move(o));
  p_->Start();

  // Answered before the poll: hash 100.
  EXPECT_EQ(p_->ID(Statement(100, handle(0))).first, IdOf("SELECT ca FROM t WHERE a = @P1"));
  std::vector<dm_exec_query_stats_row> rows;
  for (int i = 0; i < kRows; ++i) rows.push_back(Statement(100 + i, handle(i)));
  rows.push_back(Statement(103, handle(3)));  // the same hash again
  rows.push_back(Procedure("17|5|usp_report"));
  std::vector<const dm_exec_query_stats_row*> ptrs;
  for (const auto& r : rows) ptrs.push_back(&r);
  p_->Prefetch(ptrs);
  for (int i = 0; i < kRows; ++i) {
    SCOPED_TRACE(i);
    const uint64_t want = i == 7 || i == 9 ? 0 : IdOf(fmt::format("SELECT c{} FROM t WHERE a = @P1", char('a' + i)));
    EXPECT_EQ(p_->ID(rows[i]).first, want);
  }
  auto sizes = p_->GetSizes();
  EXPECT_EQ(sizes.pending, 0u);
  EXPECT_EQ(sizes.failed, 1u);      // row 9, for good
  EXPECT_EQ(sizes.ready, kRows - 1u);  // every other one, row 7 as a miss
  p_->Prefetch(ptrs);  // all answered: nothing asked
  EXPECT_EQ(p_->ID(rows[9]).first, 0u);

  std::vector<std::vector<std::string>> want{{hex(0)}, {}, {}, {}};
  for (int i = 1; i < kRows; ++i) want[1 + (i - 1) / 10].push_back(hex(i));
  // The batches of one request go two at a time, in either order.
  auto asked = AskedHandles(*sim_);
  std::sort(asked.begin(), asked.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(asked, want);
  WaitNotified(kRows - 2);
  EXPECT_EQ(Notified().size(), kRows - 2u);  // the hits, each once
}

// A batch the server refuses is asked for again once, as two halves; the hashes of a half
// it refuses too are misses, asked for again once the miss expired; the other batches stand.
TEST_F(IDProviderTest, ARefusedBatchIsAskedAgainInHalvesOnce) {
  Make({Text("SELECT a FROM t"), Response::fail(1205, 13, "Transaction was deadlocked.")});
  std::vector<dm_exec_query_stats_row> rows{Statement(1, "\x01"), Statement(2, "\x02"), Statement(3, "\x03")};
  std::vector<const dm_exec_query_stats_row*> ptrs;
  for (const auto& r : rows) ptrs.push_back(&r);
  EXPECT_EQ(p_->ID(rows[0]).first, IdOf("SELECT a FROM t"));
  p_->Prefetch(ptrs);
  EXPECT_EQ(p_->ID(rows[1]).first, 0u);
  EXPECT_EQ(p_->ID(rows[2]).first, 0u);
  EXPECT_EQ(p_->GetSizes().ready, 3u);
  EXPECT_EQ(sim_->rule_hits("text"), 4);
  const std::vector<std::vector<std::string>> once{{"0x01"}, {"0x02", "0x03"}, {"0x02"}, {"0x03"}};
  EXPECT_EQ(AskedHandles(*sim_), once);
  uptime_ = 700;
  p_->Sweep();
  p_->Prefetch(ptrs);
  EXPECT_EQ(p_->ID(rows[2]).first, 0u);  // the server still refuses
  EXPECT_EQ(sim_->rule_hits("text"), 7);
  ASSERT_EQ(AskedHandles(*sim_).size(), 7u);
  EXPECT_EQ(AskedHandles(*sim_)[4], (std::vector<std::string>{"0x02", "0x03"}));
}

// One refused statement costs no text: with the batch's halves answered, every hash of it
// gets its id, the server asked for each handle once more, in two statements.
TEST_F(IDProviderTest, OneRefusedStatementCostsNoId) {
  Start();
  const auto rows = LetteredStatements(9);
  // The first statement refused (a rule put later comes first), then every one answered.
  sim_->put_rule({.name = "refused",
                  .match = "sys.dm_exec_sql_text(",
                  .responses = {Response::fail(1222, 16, "Lock request time out period exceeded.")},
                  .times = 1});
  MakeTakingAll({});
  PrefetchExpectingLetteredIds(rows);
  EXPECT_EQ(sim_->rule_hits("refused"), 1);
  EXPECT_EQ(sim_->rule_hits("texts"), 2);
  EXPECT_EQ(p_->GetSizes().failed, 0u);
}

// However large the text bound, a statement reads at least one text: with a bound above
// the 16 MiB one reply of texts may hold, each text has a statement of its own, and every
// hash of the poll gets its id.
TEST_F(IDProviderTest, ATextBoundAbove16MiBReadsOneTextAStatement) {
  for (size_t bound : {size_t{16} << 20, (size_t{16} << 20) + 1, size_t{1} << 30, SIZE_MAX / 2}) {
    SCOPED_TRACE(bound);
    EXPECT_EQ(TextsPerStatement(bound), 1u);
  }
  Start();
  constexpr int kRows = 4;
  const auto rows = LetteredStatements(kRows);
  ProviderOptions o;
  o.max_text_bytes = (size_t{16} << 20) + 4096;
  MakeTakingAll(std::move(o));
  PrefetchExpectingLetteredIds(rows);
  const auto asked = AskedHandles(*sim_);
  EXPECT_EQ(asked.size(), size_t(kRows));
  for (const auto& handles : asked) EXPECT_EQ(handles.size(), 1u);
}

// After Close nothing waits for a fetch that will never run.
TEST_F(IDProviderTest, CloseReleasesCallers) {
  Make({Text("SELECT 1")});
  p_->Close();
  EXPECT_EQ(p_->ID(Statement(5)).first, 0u);
  std::vector<dm_exec_query_stats_row> rows{Statement(6), Statement(7)};
  p_->Prefetch({&rows[0], &rows[1]});
  EXPECT_EQ(p_->ID(rows[1]).first, 0u);
  EXPECT_EQ(p_->GetSizes().pending, 0u);
}

// Closed while a poll's batches are fetched: the two batches under way side by side end, the
// rest are never asked for, and every caller gets its answer.
TEST_F(IDProviderTest, CloseDuringTheBatchesOfAPoll) {
  Response slow = Text("SELECT 1");
  slow.delay_ms = 300;
  Start();
  sim_->put_rule({.name = "text", .match = "sys.dm_exec_sql_text(", .responses = {slow}});
  ProviderOptions o;
  o.marker = qz_mssql_metrics::testing::kMarker;
  o.texts_per_statement = 1;
  o.notify = [](uint64_t, const std::string&, queries::DigestQueue::OfferInfo*) { return queries::QueueStatusQueued; };
  p_ = std::make_unique<queryIDProvider>(pool_.get(), nullptr, std::move(o));
  p_->Start();
  std::vector<dm_exec_query_stats_row> rows{Statement(1), Statement(2), Statement(3)};
  p_->Prefetch({&rows[0], &rows[1], &rows[2]});
  ASSERT_TRUE(sim_->recorder().wait_for(
      [](const auto& ev) {
        return std::count_if(ev.begin(), ev.end(),
                             [](const auto& e) { return e.text.find("sql_text(") != std::string::npos; }) >= 2;
      },
      std::chrono::seconds(30)));
  p_->Close();
  EXPECT_EQ(p_->ID(rows[0]).first, IdOf("SELECT 1"));
  EXPECT_EQ(p_->ID(rows[1]).first, IdOf("SELECT 1"));
  EXPECT_EQ(p_->ID(rows[2]).first, 0u);
  EXPECT_EQ(p_->GetSizes().pending, 0u);
  p_.reset();
  EXPECT_EQ(sim_->rule_hits("text"), 2);
}

}  // namespace
}  // namespace qz::querycache
