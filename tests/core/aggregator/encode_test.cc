#include "core/aggregator/encode.h"

#include <gtest/gtest.h>

#include "core/aggregator/sender.h"
#include "kit/panic.h"
#include "peers/aggrsink/aggrsink.h"

namespace qz::aggregator {
namespace {

using telemetry::Observation;
using telemetry::Sample;

// Records every Write; optionally fails or writes short.
class FakeClient final : public Client {
 public:
  explicit FakeClient(bool packet) : packet_(packet) {}
  std::string Addr() override { return "fake"; }
  kit::Error Close() override { return {}; }
  bool IsPacketOriented() override { return packet_; }
  void Reset() override { ++resets; }
  WriteResult Write(std::string_view b) override {
    writes.emplace_back(b);
    if (fail) return {0, kit::Error("boom")};
    return {short_by ? b.size() - short_by : b.size(), {}};
  }
  std::vector<std::string> writes;
  int resets = 0;
  bool fail = false;
  size_t short_by = 0;

 private:
  bool packet_;
};

std::string Hex(std::string_view b) {
  std::string s;
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

TEST(Binary, TheFortyEightByteRecord) {
  Sample s{7, 300, {}};
  s.Add({"mssql.io_pending.count", 2, 'g'});
  MetricsSentPoint("").AddTo(s);  // an empty agent name adds nothing
  FakeClient c(false);
  Binbuf buf(kStreamRecordCapacity);
  Counters ctr;
  SendSampleBinary(s, c, buf, ctr);
  ASSERT_EQ(c.writes.size(), 1u);
  EXPECT_EQ(Hex(c.writes[0]),
            "0030"
            "0001"
            "0000000000000007"
            "0000012c"
            "4000000000000000"
            "67"
            "16" +
                Hex("mssql.io_pending.count"));
  EXPECT_EQ(c.writes[0].size(), 48u);
  EXPECT_EQ(ctr.metrics, 1u);
  EXPECT_EQ(ctr.bytes, 48u);
  EXPECT_EQ(ctr.writes, 1u);
}

Sample ThirtyPoints() {
  Sample s{1, 2, {}};
  for (int i = 0; i < 30; ++i) s.Add({fmt::format("m.{:038d}", i), static_cast<double>(i), 'c'});  // 40 bytes
  return s;
}

TEST(Binary, DatagramAndStreamSplit) {
  Sample s = ThirtyPoints();
  {
    FakeClient c(true);
    Binbuf buf(kDatagramRecordCapacity);
    Counters ctr;
    SendSampleBinary(s, c, buf, ctr);
    ASSERT_EQ(c.writes.size(), 4u);
    std::vector<size_t> sizes, entries;
    size_t total = 0;
    for (const auto& w : c.writes) {
      auto pts = aggrsink::DecodeRecord(w);
      ASSERT_TRUE(pts) << pts.error().message();
      sizes.push_back(w.size());
      entries.push_back(pts->size());
      total += pts->size();
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{466, 466, 466, 166}));
    EXPECT_EQ(entries, (std::vector<size_t>{9, 9, 9, 3}));
    EXPECT_EQ(total, 30u);
    EXPECT_EQ(ctr.metrics, 30u);
    EXPECT_EQ(ctr.writes, 4u);
  }
  {
    FakeClient c(false);
    Binbuf buf(kStreamRecordCapacity);
    Counters ctr;
    SendSampleBinary(s, c, buf, ctr);
    ASSERT_EQ(c.writes.size(), 1u);
    EXPECT_EQ(c.writes[0].size(), 1516u);
  }
}

TEST(Binary, OverlongNameIsLeftOutAndTheRestSent) {
  Sample s{3, 4, {}};
  s.Add({"ok.one", 1, 'g'});
  s.Add({std::string(256, 'x'), 2, 'g'});
  s.Add({std::string(255, 'y'), 3, 'g'});  // the longest that fits an entry
  s.Add({"ok.two", 4, 'g'});
  for (size_t cap : {kDatagramRecordCapacity, kStreamRecordCapacity}) {
    FakeClient c(cap == kDatagramRecordCapacity);
    Binbuf buf(cap);
    Counters ctr;
    SendSampleBinary(s, c, buf, ctr);
    std::set<std::string> names;
    for (const auto& w : c.writes) {
      auto pts = aggrsink::DecodeRecord(w);
      ASSERT_TRUE(pts) << pts.error().message();
      for (const auto& p : *pts) names.insert(p.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"ok.one", "ok.two", std::string(255, 'y')}));
    EXPECT_EQ(ctr.skipped, 1u);
    EXPECT_EQ(ctr.metrics, 3u);
    EXPECT_EQ(ctr.write_errors, 0u);
    EXPECT_NE(ctr.last_error.message().find("left out"), std::string::npos);
    EXPECT_NE(StatsLine("x", "a", ctr, false).find("cntSkippedNames=1"), std::string::npos);
  }
  // A sample made only of overlong names writes nothing at all.
  Sample bad{3, 4, {}};
  bad.Add({std::string(300, 'z'), 1, 'g'});
  FakeClient c(true);
  Binbuf buf(kDatagramRecordCapacity);
  Counters ctr;
  SendSampleBinary(bad, c, buf, ctr);
  EXPECT_TRUE(c.writes.empty());
  EXPECT_EQ(ctr.skipped, 1u);
}

TEST(Binary, RecordsNeverExceedTheBuffer) {
  std::vector<Observation> obs;
  for (int i = 0; i < 100; ++i) obs.push_back({9, std::string(static_cast<size_t>(i * 37 % 256), 'n'), 1, 'g', 5, 0});
  Binbuf buf(kDatagramRecordCapacity);
  std::span<const Observation> rest(obs);
  size_t entries = 0;
  while (!rest.empty()) {
    auto r = EncodeObservationsBinbuf(rest, buf);
    ASSERT_GT(r.taken, 0u);
    if (r.entries) {
      EXPECT_LE(buf.size(), kDatagramRecordCapacity);
      auto pts = aggrsink::DecodeRecord(buf.bytes());
      ASSERT_TRUE(pts) << pts.error().message();
      entries += pts->size();
    }
    entries += r.skipped;
    rest = rest.subspan(r.taken);
  }
  EXPECT_EQ(entries, obs.size());
  // Too small a buffer for even the first entry takes nothing.
  Binbuf tiny(20);
  EXPECT_EQ(EncodeObservationsBinbuf(obs, tiny).taken, 0u);
}

TEST(Binary, WriteFailuresAreCountedAndReset) {
  Sample s = ThirtyPoints();
  FakeClient c(true);
  c.fail = true;
  Binbuf buf(kDatagramRecordCapacity);
  Counters ctr;
  SendSampleBinary(s, c, buf, ctr);
  EXPECT_EQ(c.writes.size(), 4u);  // the sample goes on after each failure
  EXPECT_EQ(ctr.write_errors, 4u);
  EXPECT_EQ(c.resets, 4);
  EXPECT_EQ(ctr.last_error.message(), "boom");

  FakeClient shortc(false);
  shortc.short_by = 16;
  Binbuf sbuf(kStreamRecordCapacity);
  Counters sc;
  SendSampleBinary(s, shortc, sbuf, sc);
  EXPECT_EQ(sc.last_error.message(), "error sending gob (30 obs 1516 bytes) to aggregator: sent 1500 bytes");
  EXPECT_EQ(shortc.resets, 1);
}

TEST(Text, Lines) {
  struct Case {
    uint64_t host;
    double v;
    char type;
    const char* want;
  } cases[] = {
      {0, 0.5, 'g', "a.b 0.5 g"},
      {12, 1500, 't', "12 a.b 1.5us t"},
      {0, 1e21, 'c', "a.b 1000000000000000000000 c"},
      {0, 0.25, 'd', "a.b 0.25 d"},
      {0, 3, 'g', "a.b 3 g"},
      {5, -0.000001, 'g', "5 a.b -0.000001 g"},
      {0, 0.1 + 0.2, 'g', "a.b 0.30000000000000004 g"},
      {0, 1e-7, 'g', "a.b 0.0000001 g"},
      // From 2^53 up a double's exact value has more digits than it needs: the line
      // carries the shortest digits, padded with zeros.
      {0, 9007199254740992.0, 'c', "a.b 9007199254740992 c"},
      {0, 18446744073709551616.0, 'c', "a.b 18446744073709552000 c"},
      {0, 5.000000000000001e16, 'g', "a.b 50000000000000010 g"},
      {0, 1e23, 'g', "a.b 100000000000000000000000 g"},
      {3, -1e23, 'd', "3 a.b -100000000000000000000000 d"},
      {0, 18446744073709551616000.0, 't', "a.b 18446744073709552000us t"},
  };
  for (const auto& c : cases) {
    std::string out;
    EncodeObservation({c.host, "a.b", c.v, c.type, 0, 0}, out);
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  EXPECT_THROW(EncodeObservation({0, "a.b", 1, 'x', 0, 0}, out), kit::Panic);
}

TEST(Text, DatagramsHoldWholeLines) {
  Sample s{12, 0, {}};
  for (int i = 0; i < 40; ++i) s.Add({fmt::format("metric.{:02d}", i), 1.5, 'g'});  // 19-byte lines
  auto got = NewClient("auto", "STA_test_dummy");
  ASSERT_TRUE(got);
  FakeClient c(true);
  std::string buf;
  Counters ctr;
  SendSampleText(s, c, buf, ctr);
  ASSERT_EQ(ctr.metrics, 40u);
  size_t lines = 0;
  for (size_t i = 0; i < c.writes.size(); ++i) {
    const auto& w = c.writes[i];
    auto a = aggrsink::DecodeDatagram(w);
    ASSERT_TRUE(a) << a.error().message();
    lines += a->points.size();
    // A datagram that reached 508 bytes goes without a trailing newline; the last one of
    // the sample ends in one.
    if (w.back() != '\n') {
      EXPECT_GE(w.size(), kDatagramRecordCapacity);
    }
    EXPECT_LT(w.size(), kDatagramRecordCapacity + 20);
  }
  EXPECT_EQ(lines, 40u);
  EXPECT_EQ(c.writes.back().back(), '\n');
  EXPECT_EQ(ctr.writes, c.writes.size());
}

TEST(Stats, Line) {
  Counters c{5, 100, 2, 1, 0, kit::Error("x failed")};
  EXPECT_EQ(StatsLine("sendGobsToAggregatorStream", "/run/ipc.gob", c, true),
            "sendGobsToAggregatorStream(/run/ipc.gob) (exiting): cntMetrics=5  cntBytes=100  cntWrites=2  "
            "cntWriteErrors=1 (last error: x failed)");
  EXPECT_EQ(StatsLine("SendToAggregator", "127.0.0.1:8034", Counters{}, false),
            "SendToAggregator(127.0.0.1:8034): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 (last error: <nil>)");
}

TEST(MetricsSent, AddedOnlyToNonEmptySamples) {
  MetricsSentPoint p("qz-mssql-metrics");
  Sample empty;
  p.AddTo(empty);
  EXPECT_TRUE(empty.Points.empty());
  Sample s;
  s.Add({"a", 1, 'g'});
  s.Add({"b", 1, 'g'});
  p.AddTo(s);
  ASSERT_TRUE(s.Has("agents.qz_mssql_metrics.metrics_sent.count"));
  EXPECT_EQ(s.Points.at("agents.qz_mssql_metrics.metrics_sent.count").Value, 2);
  EXPECT_EQ(s.Points.at("agents.qz_mssql_metrics.metrics_sent.count").Type, 'c');
}

}  // namespace
}  // namespace qz::aggregator
