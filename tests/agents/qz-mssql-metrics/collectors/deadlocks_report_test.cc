// Ring-buffer walking and report rewriting, on buffers built here, with a retriever and a
// digest queue that record what they are asked.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents/qz-mssql-metrics/collectors/deadlocks.h"
#include "fixture.h"
#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "platform/http/gzip.h"

namespace qz::qz_mssql_metrics::testing {
namespace {

using SysClock = std::chrono::system_clock;

// The tick of these tests: 2024-05-06T07:08:09Z.
const SysClock::time_point kTick = SysClock::time_point(std::chrono::seconds(1714979289));

struct Frame {
  std::string handle;  // the sqlhandle attribute; empty: none
  std::string text;    // the frame's own text
};

struct Ev {
  std::string timestamp;
  std::string sequence;
  std::vector<std::string> victims;
  std::vector<Frame> frames;
  std::string inputbuf = "  UPDATE t SET a = 1 WHERE id = 7  ";
};

std::string EventXml(const Ev& e) {
  std::string victims, frames;
  for (const auto& v : e.victims) victims += fmt::format("<victimProcess id=\"{}\"/>", v);
  for (const auto& f : e.frames) {
    std::string h = f.handle.empty() ? "" : fmt::format(" sqlhandle=\"{}\"", f.handle);
    frames += fmt::format("<frame procname=\"adhoc\" line=\"1\"{}>\n{}   </frame>", h, f.text);
  }
  return fmt::format(
      "<event name=\"xml_deadlock_report\" package=\"sqlserver\" timestamp=\"{}\">"
      "<data name=\"xml_report\"><type name=\"xml\" package=\"package0\"/><value>"
      "<deadlock><victim-list>{}</victim-list><process-list><process id=\"p1\" spid=\"55\">"
      "<executionStack>{}</executionStack><inputbuf>{}</inputbuf></process></process-list>"
      "<resource-list><keylock dbid=\"5\" mode=\"X\"/></resource-list></deadlock></value></data>"
      "<action name=\"event_sequence\" package=\"package0\"><type name=\"uint64\" package=\"package0\"/>"
      "<value>{}</value></action></event>",
      e.timestamp, victims, frames, e.inputbuf, e.sequence);
}

std::string Buffer(const std::vector<Ev>& events, std::string total = "") {
  if (total.empty()) total = std::to_string(events.size());
  std::string s = fmt::format("<RingBufferTarget truncated=\"0\" totalEventsProcessed=\"{}\" eventCount=\"{}\">",
                              total, events.size());
  for (const auto& e : events) s += EventXml(e);
  return s + "</RingBufferTarget>";
}

class FakeRetriever final : public sqlTextRetriever {
 public:
  std::map<std::string, std::string> texts;
  kit::Error fail;
  std::vector<std::vector<std::string>> calls;
  kit::Error Retrieve(const std::vector<std::string>& handles, std::vector<std::string>* out) override {
    calls.push_back(handles);
    out->clear();
    if (fail) return fail;
    for (const auto& h : handles) out->push_back(texts.count(h) ? texts[h] : "");
    return {};
  }
};

class FakeDigestor final : public queryDigestor {
 public:
  std::vector<api_client::Query> offered;
  void QueueQueryDigest(const api_client::Query& q) override { offered.push_back(q); }
};

class DeadlockReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<LogCapture>();
    log::SetOutput(logs_, false);
    sinks_.digestor = &digestor_;
    sinks_.deadlocks = &channel_;
    sinks_.retriever = &retriever_;
    sinks_.host_id = kHost;
  }
  void TearDown() override { log::SetOutput(std::shared_ptr<log::Output>()); }

  ProcessResult Run(const std::string& xml, int64_t last_total = 0, uint64_t last_seq = 0) {
    return processBuffer(sinks_, last_total, last_seq, "SQL Server", "15.0.2000.5", kTick, xml);
  }
  std::vector<Deadlock> Records() {
    std::vector<Deadlock> out;
    while (auto d = channel_.try_recv()) out.push_back(std::move(*d));
    return out;
  }
  static std::string Details(const Deadlock& d) {
    auto x = http::Gunzip(d.Details);
    EXPECT_TRUE(x.ok());
    return x.ok() ? *x : "";
  }
  static std::string Dig(const std::string& s) { return mssql::Digest(s).digest; }

  FakeRetriever retriever_;
  FakeDigestor digestor_;
  DeadlockChannel channel_{kDeadlockChannelCapacity};
  ReportSinks sinks_;
  std::shared_ptr<LogCapture> logs_;
};

TEST_F(DeadlockReportTest, NewRecentEventsBecomeRecords) {
  const std::string h1 = "0x0200000011aa", h2 = "0x0200000022bb";
  retriever_.texts[h1] = "(@P1 int)SELECT name FROM users WHERE id = @P1";
  // h2's text is gone from the cache: the frame keeps its own.
  Ev kept{"2024-05-06T07:05:00.123Z", "12", {"process1", "process2"},
          {{h1, "SELECT name FROM users WHERE id = @P1"}, {h2, "DELETE FROM orders WHERE id = 3"}}};
  Ev old{"2024-05-06T06:58:08Z", "13", {"process9"}, {{"0x0200000033cc", "SELECT 1"}}};
  Ev seen{"2024-05-06T07:08:00Z", "4", {"process8"}, {{"0x0200000044dd", "SELECT 2"}}};
  Ev undated{"yesterday", "14", {"process7"}, {{"", "SELECT 3"}}};
  ProcessResult r = Run(Buffer({kept, old, seen, undated}), 0, 4);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.total, 4);
  EXPECT_EQ(r.handed_over, 2);
  EXPECT_EQ(r.last_sequence, 14u);
  // One retrieval for the frames of the kept events, in document order.
  ASSERT_EQ(retriever_.calls.size(), 1u);
  EXPECT_EQ(retriever_.calls[0], (std::vector<std::string>{h1, h2}));

  auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  const Deadlock& d = recs[0];
  EXPECT_EQ(d.Id, ident::IDFromString("2024-05-06T07:05:00.123Zprocess1process2"));
  EXPECT_EQ(d.Ts, 1714979100u);
  EXPECT_EQ(d.Host, kHost);
  EXPECT_EQ(d.HostType, "mssql");
  EXPECT_EQ(d.DatabaseName, "SQL Server");
  EXPECT_EQ(d.DatabaseVersion, "15.0.2000.5");
  const std::string sel = Dig("SELECT name FROM users WHERE id = @P1");
  const std::string del = Dig("DELETE FROM orders WHERE id = 3");
  EXPECT_EQ(d.Queries, (std::vector<uint64_t>{ident::IDFromString(sel), 0}));
  EXPECT_EQ(d.Samples, (std::vector<DeadlockSample>{{ident::IDFromString(sel), "SELECT name FROM users WHERE id = @P1"},
                                                    {0, "DELETE FROM orders WHERE id = 3"}}));
  // The stored report keeps its structure; statement texts are digests.
  std::string x = Details(d);
  EXPECT_EQ(x.rfind("<deadlock><victim-list><victimProcess id=\"process1\"></victimProcess>", 0), 0u) << x;
  EXPECT_NE(x.find("<frame procname=\"adhoc\" line=\"1\" sqlhandle=\"" + h1 + "\">" + sel + "</frame>"),
            std::string::npos)
      << x;
  EXPECT_NE(x.find(">" + del + "</frame>"), std::string::npos) << x;
  EXPECT_NE(x.find("<inputbuf>" + Dig("UPDATE t SET a = 1 WHERE id = 7") + "</inputbuf>"), std::string::npos) << x;
  EXPECT_EQ(x.find("users WHERE"), std::string::npos) << "raw text leaked into details";
  EXPECT_EQ(x.find("RingBufferTarget"), std::string::npos);
  // Only the retrieved statement's digest is offered, with its verb.
  ASSERT_EQ(digestor_.offered.size(), 1u);
  EXPECT_EQ(digestor_.offered[0].Id, ident::IDFromString(sel));
  EXPECT_EQ(digestor_.offered[0].Digest, sel);
  EXPECT_EQ(digestor_.offered[0].Type, "select");
  // An event whose time cannot be read is kept, stamped with the tick.
  EXPECT_EQ(recs[1].Ts, 1714979289u);
  EXPECT_EQ(recs[1].Queries, (std::vector<uint64_t>{0}));
}

// The age limit at its edge and for stamps of any four-digit year, far beyond the range of
// the clock's nanosecond time points (1678 to 2262), which once overflowed.
TEST_F(DeadlockReportTest, EventAgeForStampsOfAnyYear) {
  struct Case {
    std::string timestamp;
    bool kept;
    uint32_t ts;  // the record's Ts when kept: the stamp's Unix second, low 32 bits
  } cases[] = {
      {"2024-05-06T06:58:09Z", true, 1714978689u},          // exactly 600 s before the tick
      {"2024-05-06T06:58:08.999Z", false, 0},               // 600.001 s
      {"2024-05-06T09:08:09.5+02:00", true, 1714979289u},   // in the future by half a second
      {"2500-01-01T00:00:00Z", true, 3840323712u},          // 16725225600
      {"9999-12-31T23:59:59Z", true, static_cast<uint32_t>(253402300799ull)},
      {"1500-01-01T00:00:00Z", false, 0},
      {"0000-01-01T00:00:00Z", false, 0},
  };
  uint64_t seq = 1;
  for (const Case& c : cases) {
    ProcessResult r = Run(Buffer({Ev{c.timestamp, std::to_string(seq), {"p"}, {{"", "SELECT 1"}}}}), 0, seq - 1);
    ASSERT_FALSE(r.error) << c.timestamp << ": " << r.error.message();
    auto recs = Records();
    EXPECT_EQ(recs.size(), c.kept ? 1u : 0u) << c.timestamp;
    if (c.kept && recs.size() == 1) EXPECT_EQ(recs[0].Ts, c.ts) << c.timestamp;
    ++seq;
  }
}

TEST_F(DeadlockReportTest, UnchangedTotalSkipsTheBuffer) {
  ProcessResult r = Run(Buffer({Ev{"2024-05-06T07:08:00Z", "20", {"p"}, {{"0x01", "SELECT 1"}}}}, "9"), 9, 3);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.total, 9);
  EXPECT_EQ(r.last_sequence, 3u);
  EXPECT_EQ(r.handed_over, 0);
  EXPECT_TRUE(retriever_.calls.empty());
  EXPECT_TRUE(Records().empty());
}

TEST_F(DeadlockReportTest, BadBuffersFailWithoutHandingOver) {
  Ev ok{"2024-05-06T07:08:00Z", "20", {"p"}, {{"0x01", "SELECT 1"}}};
  Ev bad_seq = ok;
  bad_seq.sequence = "twenty";
  std::string good = Buffer({ok});
  struct Case {
    const char* what;
    std::string xml;
    std::string error;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "xml: "},
      {"total not a number", Buffer({ok}, "many"), "strconv.ParseInt: parsing \"many\": invalid syntax"},
      {"sequence not a number", Buffer({bad_seq}), "strconv.ParseUint: parsing \"twenty\": invalid syntax"},
      {"document type", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + good, "xml: "},
      {"not xml", "\x01\x02garbage", "xml: "},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.xml, 0, 0);
    ASSERT_TRUE(r.error) << c.what;
    EXPECT_EQ(r.error.message().rfind(c.error, 0), 0u) << c.what << ": " << r.error.message();
    EXPECT_EQ(r.handed_over, 0) << c.what;
    EXPECT_EQ(r.last_sequence, 0u) << c.what;
  }
  EXPECT_TRUE(Records().empty());
}

TEST_F(DeadlockReportTest, FailedRetrievalFallsBackToFrameTexts) {
  retriever_.fail = kit::Error("connection reset", -20004);
  Ev e{"2024-05-06T07:08:00Z", "20", {"p"}, {{"0x01", "SELECT a FROM b"}, {"0x02", "SELECT c FROM d"}}};
  ProcessResult r = Run(Buffer({e}));
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.handed_over, 1);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Queries, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(recs[0].Samples, (std::vector<DeadlockSample>{{0, "SELECT a FROM b"}, {0, "SELECT c FROM d"}}));
  EXPECT_EQ(logs_->Count("deadlocks: error getting sql texts: connection reset"), 1u);
}

TEST_F(DeadlockReportTest, FramesPairWithTheirOwnHandles) {
  // A frame without a handle between two with handles must not shift the texts.
  retriever_.texts["0x0a"] = "SELECT x FROM first";
  retriever_.texts["0x0b"] = "SELECT y FROM second";
  Ev e{"2024-05-06T07:08:00Z", "20", {"p"},
       {{"0x0a", "unknown"}, {"", "SELECT own FROM frame"}, {"0xZZ", "SELECT bad FROM handle"}, {"0x0b", "unknown"}}};
  ASSERT_FALSE(Run(Buffer({e})).error);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  std::vector<std::string> texts;
  for (const auto& s : recs[0].Samples) texts.push_back(s.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"SELECT x FROM first", "SELECT own FROM frame", "SELECT bad FROM handle",
                                             "SELECT y FROM second"}));
  EXPECT_EQ(retriever_.calls[0], (std::vector<std::string>{"0x0a", "0x0b"}));
}

// A statement text split by a comment or a CDATA section is one statement: every piece of
// it, in order, as the frame's sample and under one digest; the same for an input buffer.
TEST_F(DeadlockReportTest, SplitTextsAreJoined) {
  const std::string stmt = "SELECT a  FROM t WHERE b = 1 AND c = 2";
  Ev e{"2024-05-06T07:08:00Z", "20", {"p"}, {{"", "SELECT a <!-- why --> FROM t WHERE <![CDATA[b = 1]]> AND c = 2"}}};
  e.inputbuf = "UPDATE t <!-- x --> SET a = 1";
  ASSERT_FALSE(Run(Buffer({e})).error);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Samples, (std::vector<DeadlockSample>{{0, stmt}}));
  std::string x = Details(recs[0]);
  EXPECT_NE(x.find(Dig(stmt) + "</frame>"), std::string::npos) << x;
  EXPECT_NE(x.find(Dig("UPDATE t  SET a = 1") + "</inputbuf>"), std::string::npos) << x;

  // A report handed over as it is, CDATA sections and all.
  Deadlock d;
  d.Details = "<deadlock><frame>SELECT x <![CDATA[FROM t]]> WHERE y = 1</frame><inputbuf><![CDATA[EXEC p]]> 1</inputbuf></deadlock>";
  size_t index = 0;
  ASSERT_FALSE(processDeadlock(nullptr, {}, &index, d, false));
  EXPECT_EQ(d.Samples, (std::vector<DeadlockSample>{{0, "SELECT x FROM t WHERE y = 1"}}));
  x = Details(d);
  EXPECT_EQ(x, "<deadlock><frame>" + Dig("SELECT x FROM t WHERE y = 1") + "</frame><inputbuf>" + Dig("EXEC p 1") +
                   "</inputbuf></deadlock>");
}

TEST_F(DeadlockReportTest, SamplingOffAndFullChannel) {
  sinks_.disable_sampling = true;
  retriever_.texts["0x01"] = "SELECT 1";
  DeadlockChannel small(1);
  sinks_.deadlocks = &small;
  Ev a{"2024-05-06T07:08:00Z", "20", {"p"}, {{"0x01", "x"}}};
  Ev b = a, c = a;
  b.sequence = "21";
  c.sequence = "22";
  ProcessResult r = Run(Buffer({a, b, c}));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.handed_over, 3);
  EXPECT_EQ(r.last_sequence, 22u);
  EXPECT_EQ(logs_->Count("deadlocks: can't write deadlock because the queue is full"), 2u);
  auto d = small.try_recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Queries, (std::vector<uint64_t>{ident::IDFromString(Dig("SELECT 1"))}));
  EXPECT_TRUE(d->Samples.empty());
}

// A channel closed by a shutdown that went on without the capture takes nothing more, and
// the position stays before the first report it did not take.
TEST_F(DeadlockReportTest, AClosedChannelKeepsThePositionBeforeTheReport) {
  retriever_.texts["0x01"] = "SELECT 1";
  DeadlockChannel closed(4);
  closed.close();
  sinks_.deadlocks = &closed;
  Ev a{"2024-05-06T07:08:00Z", "20", {"p"}, {{"0x01", "x"}}};
  Ev b = a;
  b.sequence = "21";
  ProcessResult r = Run(Buffer({a, b}));
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.handed_over, 0);
  EXPECT_EQ(r.last_sequence, 0u);
  EXPECT_EQ(logs_->Count("deadlocks: can't write deadlock because the queue is full"), 0u);
}

// Each record that goes on the channel carries its session and sequence and is open in the
// ledger until the sender settles it; one the channel did not take (full, or closed by the
// shutdown) is not, since it was never handed over (the closed channel's own rule keeps the
// position before it).
TEST_F(DeadlockReportTest, WhatGoesOnTheChannelIsOpenInTheLedger) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed);
    DeadlockDelivery delivery;
    DeadlockChannel small(1);
    if (closed) small.close();
    sinks_.deadlocks = &small;
    sinks_.delivery = &delivery;
    sinks_.session = "0x00007F3A1C2B0040";
    Ev a{"2024-05-06T07:08:00Z", "20", {"p"}, {{"", "SELECT 1"}}};
    Ev b = a, c = a;
    b.sequence = "21";
    c.sequence = "22";
    ProcessResult r = Run(Buffer({a, b, c}));
    ASSERT_FALSE(r.error);
    deadlocksPersistedState s;
    s.EventSessionAddress = "0x00007F3A1C2B0040";
    s.BufferProcessedCount = 3;
    s.LastEventSequenceID = 22;
    // Only handed over, not yet tried: a periodic save may pass it, the final one not.
    EXPECT_EQ(delivery.Bounded(s, false).LastEventSequenceID, 22u);
    const deadlocksPersistedState bounded = delivery.Bounded(s, true);
    if (closed) {
      EXPECT_EQ(bounded.LastEventSequenceID, 22u);
      EXPECT_EQ(bounded.BufferProcessedCount, 3);
      continue;
    }
    EXPECT_EQ(bounded.LastEventSequenceID, 19u);
    EXPECT_EQ(bounded.BufferProcessedCount, kRereadCount);
    auto d = small.try_recv();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Session, "0x00007F3A1C2B0040");
    EXPECT_EQ(d->Sequence, 20u);
    delivery.Settled(*d);
    EXPECT_EQ(delivery.Bounded(s, true).LastEventSequenceID, 22u);
  }
}

TEST_F(SimTest, RetrieverFetchesAllHandlesInOneStatement) {
  Start();
  sim_->put_rule({.name = "texts",
                  .match = "OUTER APPLY sys.dm_exec_sql_text(h.sqlhandle)",
                  .responses = {tdssim::Response::rows({tdssim::column("text", "nvarchar(max)")},
                                                       {{"SELECT 1"}, {""}})}});
  auto sent = [&] {
    std::vector<std::string> out;
    for (const auto& t : sim_->recorder().statements()) {
      if (t.find("sys.dm_exec_sql_text") != std::string::npos) out.push_back(t);
    }
    return out;
  };
  dbSQLTextRetriever r(env_);
  std::vector<std::string> texts;
  ASSERT_FALSE(r.Retrieve({}, &texts));  // nothing asked, nothing sent
  EXPECT_TRUE(sent().empty());
  ASSERT_FALSE(r.Retrieve({"0x01", "0xAB", "0x02"}, &texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"SELECT 1", "", ""}));
  auto st = sent();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0], std::string(kMarker) +
                       "SELECT COALESCE(s.text, N'') FROM (VALUES (0,0x01),(1,0xAB),(2,0x02)) AS h(seq, sqlhandle) "
                       "OUTER APPLY sys.dm_exec_sql_text(h.sqlhandle) AS s ORDER BY h.seq");
  EXPECT_EQ(logs_->Count("getSQLText: expected 3 rows got 2"), 1u);
  // A handle that is not a binary literal never reaches a statement.
  EXPECT_TRUE(r.Retrieve({"0x01); DROP TABLE x; --"}, &texts));
  EXPECT_EQ(sent().size(), 1u);
}

// Statement texts are read no further than the SQL tasks' bound.
TEST_F(SimTest, RetrieverReadsTextsNoFurtherThanTheBound) {
  Start();
  sim_->put_rule({.name = "texts",
                  .match = "OUTER APPLY sys.dm_exec_sql_text(h.sqlhandle)",
                  .responses = {tdssim::Response::rows(
                      {tdssim::column("text", "nvarchar(max)")},
                      {{nlohmann::json{{"repeat", "SELECT 1 UNION ALL "}, {"count", 1000000}}}, {"SELECT 2"}})}});
  env_.max_text_bytes = 1000;
  dbSQLTextRetriever r(env_);
  std::vector<std::string> texts;
  ASSERT_FALSE(r.Retrieve({"0x01", "0x02"}, &texts));
  std::string head;
  while (head.size() < 1000) head += "SELECT 1 UNION ALL ";
  EXPECT_EQ(texts, (std::vector<std::string>{head.substr(0, 1000), "SELECT 2"}));
  auto st = sim_->recorder().statements();
  ASSERT_GE(st.size(), 2u);
  EXPECT_EQ(st[st.size() - 2], std::string(kMarker) + "SET TEXTSIZE 2008");
}

}  // namespace
}  // namespace qz::qz_mssql_metrics::testing
