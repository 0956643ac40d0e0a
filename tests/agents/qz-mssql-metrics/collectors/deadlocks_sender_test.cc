// The deadlock sender (batches, the keeping of what the API did not take, its back-off and
// bounds), the delivery ledger that bounds the saved position, and the final save that waits
// for the sender.

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "agents/qz-mssql-metrics/collectors/deadlocks_state.h"
#include "api-client/services.h"
#include "fakeapi/harness.h"
#include "fixture.h"
#include "state_storage.h"
#include "platform/http/client.h"

namespace qz::qz_mssql_metrics::testing {
namespace {

using SysClock = std::chrono::system_clock;
using std::chrono::seconds;

SysClock::time_point At(int64_t s) { return SysClock::time_point(seconds(s)); }

// The sender on the test's own thread: channels are filled first, then closed; or the
// sender's state driven tick by tick.
class SenderTest : public ::testing::Test {
 public:
  static constexpr int kNoAnswer = -1;
  void SetUp() override {
    logs_ = std::make_shared<LogCapture>();
    log::SetOutput(logs_, false);
  }
  void TearDown() override { log::SetOutput(std::shared_ptr<log::Output>()); }
  static Deadlock Rec(uint64_t id, std::string session = "0x01") {
    Deadlock d;
    d.Id = id;
    d.Session = std::move(session);
    d.Sequence = id;
    return d;
  }
  // As the API client answers: no answer, a redirect it refused to follow, or a status.
  static api_client::Reply Answer(int status) {
    api_client::Reply r;
    if (status == kNoAnswer) {
      r.error = kit::Error("Put \"https://api/v2/queries/deadlocks\": dial tcp: connection refused");
      return r;
    }
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      r.error = kit::Error(fmt::format("Put \"https://api/v2/queries/deadlocks\": api-client does not follow HTTP "
                                       "redirects ({} Moved, Location \"https://elsewhere/v2/queries/deadlocks\")",
                                       status),
                           http::kErrRedirect);
      return r;
    }
    r.response = api_client::ApiResponse{std::to_string(status), status, {}};
    if (status > 299) r.error = kit::Error(fmt::format("HTTP Status Code: {} [sending 99 bytes]", status));
    return r;
  }
  // Answers the next posts with answers_ in turn, then with 200.
  DeadlockPoster Poster() {
    return [this](const std::vector<Deadlock>& list) {
      std::vector<uint64_t> ids;
      for (const auto& d : list) ids.push_back(d.Id);
      batches_.push_back(ids);
      int status = 200;
      if (!answers_.empty()) {
        status = answers_.front();
        answers_.pop_front();
      }
      return Answer(status);
    };
  }
  // The monotonic clock the sender counts its waits on, moved by the test.
  api_client::MonoNow Mono() {
    return [this] { return mono_; };
  }
  // A tick at kT0 + t on the wall clock, t seconds after the start on the monotonic one.
  void Tick(DeadlockSender& s, int64_t t) {
    mono_ = api_client::Mono::time_point(seconds(1000 + t));
    s.OnTick(At(kT0 + t));
  }
  static constexpr int64_t kT0 = 1700000000;
  api_client::Mono::time_point mono_{seconds(1000)};
  std::vector<std::vector<uint64_t>> batches_;
  std::deque<int> answers_;
  std::shared_ptr<LogCapture> logs_;
  StateStub state_;
};

TEST_F(SenderTest, BatchesAtSixtyFourAndOnTicks) {
  DeadlockChannel ch(kDeadlockChannelCapacity);
  polytick::TickChannel ticks(8);
  for (uint64_t i = 1; i <= 70; ++i) ch.send(Rec(i));
  std::thread feeder([&] {
    // Ticks arrive once the records have been taken.
    while (ch.size() > 0) std::this_thread::yield();
    ticks.send(TickAt(1));
    ticks.close();
  });
  sendDeadlocksToAPI(ch, Poster(), ticks, state_);
  feeder.join();
  ASSERT_EQ(batches_.size(), 2u);
  EXPECT_EQ(batches_[0].size(), 64u);
  EXPECT_EQ(batches_[0].front(), 1u);
  EXPECT_EQ(batches_[1], (std::vector<uint64_t>{65, 66, 67, 68, 69, 70}));
  EXPECT_EQ(state_.Words(), (std::vector<std::string>{"OK", "OK"}));
}

TEST_F(SenderTest, ReportsOncePerMinuteOnlyWhenSomethingWasSent) {
  struct Case {
    int records;
    size_t lines;
  } cases[] = {{1, 1}, {0, 0}};
  for (const Case& c : cases) {
    logs_ = std::make_shared<LogCapture>();
    log::SetOutput(logs_, false);
    DeadlockChannel ch(kDeadlockChannelCapacity);  // stays open
    polytick::TickChannel ticks(64);
    // Records are taken before ticks, so the first tick sends them.
    for (int i = 0; i < c.records; ++i) ch.send(Rec(uint64_t(i + 1)));
    for (int i = 0; i < 60; ++i) ticks.send(TickAt(i));
    ticks.close();
    sendDeadlocksToAPI(ch, Poster(), ticks, state_);
    EXPECT_EQ(logs_->Count("sent 1 deadlocks (1 bundles) to API"), c.lines) << c.records;
    EXPECT_EQ(logs_->Lines().size(), c.lines) << c.records;
  }
}

// A batch the API failed with 500 is kept, the record that came after it goes behind it,
// and the shutdown's flush sends them together, past the back-off.
TEST_F(SenderTest, FailedBatchIsKeptAndShutdownFlushes) {
  DeadlockChannel ch(kDeadlockChannelCapacity);
  polytick::TickChannel ticks(8);
  ch.send(Rec(1));
  ch.send(Rec(2));
  answers_ = {500};
  std::thread feeder([&] {
    while (ch.size() > 0) std::this_thread::yield();
    ticks.send(TickAt(1));  // fails: the two records are kept
    while (ticks.size() > 0) std::this_thread::yield();
    ch.send(Rec(3));
    ch.close();     // pending left: the sender keeps waiting for ticks
    ticks.close();  // shutdown: send what is pending and end
  });
  sendDeadlocksToAPI(ch, Poster(), ticks, state_);
  feeder.join();
  EXPECT_EQ(batches_, (std::vector<std::vector<uint64_t>>{{1, 2}, {1, 2, 3}}));
  EXPECT_EQ(logs_->Count("error sending 2 deadlocks to API: HTTP Status Code: 500 [sending 99 bytes]"), 1u);
  EXPECT_EQ(logs_->Count("sent 3 deadlocks (1 bundles) to API"), 1u);
  EXPECT_EQ(logs_->Count("could not be sent"), 0u);
  EXPECT_EQ(state_.Words(), (std::vector<std::string>{"Error", "OK"}));
}

// At shutdown the capture may hand over the reports of its last read after the ticks have
// stopped: the sender leaves the ticker, so that the shutdown can go on, and sends them once
// the deadlock channel is closed.
TEST_F(SenderTest, ShutdownTakesWhatTheCaptureStillHandsOver) {
  DeadlockChannel ch(kDeadlockChannelCapacity);
  polytick::TickChannel ticks(8);
  ch.send(Rec(1));
  kit::Channel<bool> left(1);
  std::thread capture([&] {
    while (ch.size() > 0) std::this_thread::yield();
    ticks.close();
    left.recv_until(kit::SteadyClock::now() + std::chrono::seconds(5));  // the sender left the ticker
    ch.send(Rec(2));
    ch.send(Rec(3));
    ch.close();
  });
  bool left_before_end = false;
  sendDeadlocksToAPI(ch, Poster(), ticks, state_, [&] {
    left_before_end = true;
    left.close();
  });
  capture.join();
  EXPECT_TRUE(left_before_end);
  EXPECT_EQ(batches_, (std::vector<std::vector<uint64_t>>{{1, 2, 3}}));
  EXPECT_EQ(logs_->Count("sent 3 deadlocks (1 bundles) to API"), 1u);
}

TEST_F(SenderTest, ClosedChannelWithNothingPendingEnds) {
  DeadlockChannel ch(kDeadlockChannelCapacity);
  polytick::TickChannel ticks(8);  // never closed: the sender must end on the channel alone
  ch.close();
  sendDeadlocksToAPI(ch, Poster(), ticks, state_);
  EXPECT_TRUE(batches_.empty());
}

TEST(DeadlockSenderApi, PutsTheBody) {
  auto h = fakeapi::Harness::Start();
  Deadlock d;
  d.Id = 5;
  d.HostType = "mssql";
  d.Details = "x";
  ASSERT_TRUE(ApiDeadlockPoster(*h->client)({d}).ok());
  auto reqs = h->server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].route, "/queries/deadlocks");
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].body, DeadlocksToJson({d}));
}

constexpr int64_t kT0 = SenderTest::kT0;

deadlocksPersistedState Position(std::string address, int64_t count, uint64_t sequence, bool dirty = false) {
  deadlocksPersistedState s;
  s.EventSessionAddress = std::move(address);
  s.BufferProcessedCount = count;
  s.LastEventSequenceID = sequence;
  s.dirty = dirty;
  return s;
}

// The stored fields, to compare.
std::tuple<std::string, int64_t, uint64_t> Stored(const deadlocksPersistedState& s) {
  return {s.EventSessionAddress, s.BufferProcessedCount, s.LastEventSequenceID};
}

// Every answer that may succeed later keeps the batch: tried again at 1, 3 and 7 s (the
// back-off doubles from 1 s), with the record that came meanwhile behind it, until the API
// takes them, once; then nothing of them is left before the position. Each failed try is
// logged, a redirect once for the spell, with its status and Location.
TEST_F(SenderTest, WhatMaySucceedLaterIsKeptAndTriedAgainWithBackOff) {
  struct Case {
    int status;
    size_t lines;
  };
  for (const Case c : {Case{kNoAnswer, 3}, Case{408, 3}, Case{429, 3}, Case{500, 3}, Case{503, 3}, Case{301, 1},
                       Case{302, 1}, Case{307, 1}, Case{308, 1}}) {
    SCOPED_TRACE(c.status);
    logs_->Clear();
    batches_.clear();
    DeadlockDelivery delivery;
    DeadlockSender s(Poster(), state_, &delivery, {}, Mono());
    answers_ = {c.status, c.status, c.status};
    auto hand = [&](uint64_t id) {
      delivery.Handed(Rec(id));
      s.OnRecord(Rec(id));
    };
    hand(1);
    hand(2);
    std::vector<int> tried_at;
    for (int t = 0; t <= 20; ++t) {
      if (t == 2) hand(3);
      const size_t before = batches_.size();
      Tick(s, t);
      if (batches_.size() > before) tried_at.push_back(t);
      // While kept, no save passes them.
      if (t == 0) {
        EXPECT_EQ(Stored(delivery.Bounded(Position("0x01", 5, 2), false)), Stored(Position("0x01", kRereadCount, 0)));
      }
    }
    EXPECT_EQ(tried_at, (std::vector<int>{0, 1, 3, 7}));
    EXPECT_EQ(batches_, (std::vector<std::vector<uint64_t>>{{1, 2}, {1, 2}, {1, 2, 3}, {1, 2, 3}}));
    EXPECT_FALSE(s.Pending());
    EXPECT_EQ(logs_->Count("error sending"), c.lines) << logs_->Text();
    if (c.lines == 1) {
      EXPECT_EQ(logs_->Count(fmt::format("error sending 2 deadlocks to API: Put \"https://api/v2/queries/deadlocks\": "
                                         "api-client does not follow HTTP redirects ({} Moved, Location "
                                         "\"https://elsewhere/v2/queries/deadlocks\")",
                                         c.status)),
                1u)
          << logs_->Text();
    }
    EXPECT_EQ(logs_->Count("dropped"), 0u);
    EXPECT_EQ(Stored(delivery.Bounded(Position("0x01", 5, 3), true)), Stored(Position("0x01", 5, 3)));
  }
}

// The wall clock steps back an hour (or forward one) during the back-off, while the
// monotonic clock runs on: the tries keep their spacing on it, nothing kept ages or drops for
// the step, and the reports go at the first due tick once the API is back.
TEST_F(SenderTest, AWallClockStepDuringTheBackOffDelaysNothing) {
  for (int64_t step : {-3600, 3600}) {
    SCOPED_TRACE(step);
    batches_.clear();
    logs_->Clear();
    DeadlockDelivery delivery;
    DeadlockSender s(Poster(), state_, &delivery, {}, Mono());
    answers_ = {500, 500};
    std::vector<int> tried_at;
    for (int t = 0; t <= 12; ++t) {
      delivery.Handed(Rec(uint64_t(t + 1)));
      s.OnRecord(Rec(uint64_t(t + 1)));
      mono_ = api_client::Mono::time_point(seconds(1000 + t));
      const size_t before = batches_.size();
      s.OnTick(At(kT0 + (t == 0 ? 0 : step) + t));
      if (batches_.size() > before) tried_at.push_back(t);
    }
    EXPECT_EQ(tried_at, (std::vector<int>{0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    std::vector<uint64_t> taken;
    for (size_t b = 2; b < batches_.size(); ++b) taken.insert(taken.end(), batches_[b].begin(), batches_[b].end());
    std::vector<uint64_t> want;
    for (uint64_t id = 1; id <= 13; ++id) want.push_back(id);
    EXPECT_EQ(taken, want);
    EXPECT_EQ(logs_->Count("dropped"), 0u) << logs_->Text();
  }
}

// Any other status is the API's final answer: the batch is tried once, one warning says it
// is dropped, the next record goes at the next tick without a back-off, and the position may
// pass the dropped ones.
TEST_F(SenderTest, ARefusedBatchIsDroppedWithOneWarning) {
  for (int status : {400, 401, 403, 404, 409, 413, 422, 300, 304}) {
    SCOPED_TRACE(status);
    logs_->Clear();
    batches_.clear();
    DeadlockDelivery delivery;
    DeadlockSender s(Poster(), state_, &delivery, {}, Mono());
    answers_ = {status};
    for (uint64_t id : {1, 2}) {
      delivery.Handed(Rec(id));
      s.OnRecord(Rec(id));
    }
    Tick(s, 0);
    delivery.Handed(Rec(3));
    s.OnRecord(Rec(3));
    Tick(s, 1);
    for (int t = 2; t < 10; ++t) Tick(s, t);
    EXPECT_EQ(batches_, (std::vector<std::vector<uint64_t>>{{1, 2}, {3}}));
    EXPECT_EQ(logs_->Count(fmt::format("error sending 2 deadlocks to API: HTTP Status Code: {} [sending 99 bytes]; "
                                       "the API refuses them, they are dropped",
                                       status)),
              1u)
        << logs_->Text();
    EXPECT_EQ(logs_->Count("error sending"), 1u);
    EXPECT_EQ(Stored(delivery.Bounded(Position("0x01", 5, 3), true)), Stored(Position("0x01", 5, 3)));
  }
}

// A two-minute outage with one report of some 400 bytes a second: every report is kept (no
// bound of count), tried again with the back-off, and goes once after the outage, in order,
// without a warning of drops.
TEST_F(SenderTest, AnOutageOfMinutesKeepsEveryReport) {
  DeadlockDelivery delivery;
  DeadlockSender s(Poster(), state_, &delivery, {}, Mono());
  answers_.assign(1000, 500);
  for (int64_t t = 0; t < 120; ++t) {
    Deadlock d = Rec(uint64_t(t + 1));
    d.Details = std::string(400, 'x');
    delivery.Handed(d);
    s.OnRecord(std::move(d));
    Tick(s, t);
  }
  const size_t tries = batches_.size();
  EXPECT_LE(tries, 12u) << "tries back off during the outage";
  answers_.clear();
  for (int64_t t = 120; t < 160; ++t) Tick(s, t);
  std::vector<uint64_t> taken;
  for (size_t b = tries; b < batches_.size(); ++b) taken.insert(taken.end(), batches_[b].begin(), batches_[b].end());
  std::vector<uint64_t> want;
  for (uint64_t id = 1; id <= 120; ++id) want.push_back(id);
  EXPECT_EQ(taken, want);
  EXPECT_FALSE(s.Pending());
  EXPECT_EQ(logs_->Count("dropped"), 0u) << logs_->Text();
  EXPECT_EQ(Stored(delivery.Bounded(Position("0x01", 5, 120), true)), Stored(Position("0x01", 5, 120)));
}

// Past the bytes bound, or the age bound of ten minutes, the oldest reports go (the position
// may pass them: they are given up); the run of drops is told in one warning that says how
// many, once the API takes reports again, not at every tick.
TEST_F(SenderTest, KeptRecordsAreBoundedAndARunOfDropsIsToldOnce) {
  {
    // The bytes bound: reports of about 1 kB each, at most 4 kB kept.
    DeadlockSender s(Poster(), state_, nullptr, DeadlockKeepLimits{4000, std::chrono::seconds(600)}, Mono());
    answers_ = {kNoAnswer};
    Tick(s, 0);
    for (uint64_t id = 1; id <= 5; ++id) {
      Deadlock d = Rec(id);
      d.Details = std::string(1000, 'x');
      s.OnRecord(std::move(d));  // the fourth fills the bound: sent at once, and fails
    }
    EXPECT_EQ(logs_->Count("dropped"), 0u) << "told when the run ends";
    Tick(s, 1);
    EXPECT_EQ(batches_, (std::vector<std::vector<uint64_t>>{{1, 2, 3, 4}, {3, 4, 5}}));
    EXPECT_EQ(logs_->Count("dropped the 2 oldest unsent deadlocks: more than 4000 bytes, or reports older than 10m0s, "
                           "were waiting for the API"),
              1u)
        << logs_->Text();
  }
  {
    // The age bound: an outage of twelve minutes at one report a second.
    batches_.clear();
    logs_->Clear();
    DeadlockDelivery delivery;
    DeadlockSender s(Poster(), state_, &delivery, {}, Mono());
    answers_.assign(1000, 503);
    for (int64_t t = 0; t < 720; ++t) {
      delivery.Handed(Rec(uint64_t(t + 1)));
      s.OnRecord(Rec(uint64_t(t + 1)));
      Tick(s, t);
    }
    EXPECT_EQ(logs_->Count("dropped"), 0u) << logs_->Text();
    const size_t tries = batches_.size();
    answers_.clear();
    for (int64_t t = 720; t < 800 && s.Pending(); ++t) Tick(s, t);
    EXPECT_FALSE(s.Pending());
    // What went after the outage is the newest reports, each once; the oldest were given up,
    // as many as the one warning says.
    std::vector<uint64_t> taken;
    for (size_t b = tries; b < batches_.size(); ++b) taken.insert(taken.end(), batches_[b].begin(), batches_[b].end());
    ASSERT_FALSE(taken.empty());
    const size_t dropped = 720 - taken.size();
    EXPECT_GE(dropped, 100u);
    EXPECT_LE(dropped, 160u);
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], dropped + 1 + i);
    EXPECT_EQ(logs_->Count("dropped the "), 1u) << logs_->Text();
    EXPECT_EQ(logs_->Count(fmt::format("dropped the {} oldest unsent deadlocks", dropped)), 1u) << logs_->Text();
    // Given up or taken, none stays before the position.
    EXPECT_EQ(Stored(delivery.Bounded(Position("0x01", 5, 720), true)), Stored(Position("0x01", 5, 720)));
  }
}

// The shutdown's flush tries once, whatever the back-off; what it could not send is told
// and stays unsettled, so the position stays before it.
TEST_F(SenderTest, TheFinalFlushTriesOnceAndLeavesWhatFailedBeforeThePosition) {
  DeadlockDelivery delivery;
  DeadlockSender s(Poster(), state_, &delivery, {}, Mono());
  answers_ = {503, 503};
  for (uint64_t id : {4, 5}) {
    delivery.Handed(Rec(id));
    s.OnRecord(Rec(id));
  }
  Tick(s, 0);  // fails: resting until kT0 + 1
  s.Flush();
  EXPECT_EQ(batches_, (std::vector<std::vector<uint64_t>>{{4, 5}, {4, 5}}));
  EXPECT_EQ(logs_->Count("2 deadlocks could not be sent to the API before the end"), 1u) << logs_->Text();
  for (bool final_save : {false, true}) {
    EXPECT_EQ(Stored(delivery.Bounded(Position("0x01", 9, 5), final_save)), Stored(Position("0x01", kRereadCount, 3)));
  }
}

// A periodic save stays before the first report kept after a failed try; the final save,
// after the sender's last try, before the first one not settled at all.
TEST(DeadlockDelivery, TheSavedPositionStaysBeforeWhatIsNotDelivered) {
  DeadlockDelivery d;
  d.Handed(SenderTest::Rec(3, "0xA"));
  d.Handed(SenderTest::Rec(4, "0xA"));
  d.Kept(SenderTest::Rec(4, "0xA"));
  d.Handed(SenderTest::Rec(9, "0xB"));
  d.Kept(SenderTest::Rec(9, "0xB"));
  struct Case {
    deadlocksPersistedState in;
    deadlocksPersistedState periodic, final_save;
  } cases[] = {
      {Position("0xA", 7, 4), Position("0xA", kRereadCount, 3), Position("0xA", kRereadCount, 2)},
      {Position("0xA", 7, 3), Position("0xA", 7, 3), Position("0xA", kRereadCount, 2)},
      {Position("0xA", 7, 2), Position("0xA", 7, 2), Position("0xA", 7, 2)},  // not passed yet
      // Another session: its buffer is gone, no start could read them again.
      {Position("0xC", 7, 40), Position("0xC", 7, 40), Position("0xC", 7, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.LastEventSequenceID);
    EXPECT_EQ(Stored(d.Bounded(c.in, false)), Stored(c.periodic));
    EXPECT_EQ(Stored(d.Bounded(c.in, true)), Stored(c.final_save));
  }
  d.Settled(SenderTest::Rec(3, "0xA"));
  EXPECT_EQ(Stored(d.Bounded(Position("0xA", 7, 4), true)), Stored(Position("0xA", kRereadCount, 3)));
  d.Settled(SenderTest::Rec(4, "0xA"));
  EXPECT_EQ(Stored(d.Bounded(Position("0xA", 7, 4), true)), Stored(Position("0xA", 7, 4)));
  EXPECT_EQ(Stored(d.Bounded(Position("0xB", 1, 9), false)), Stored(Position("0xB", kRereadCount, 8)));
  d.Withdrawn(SenderTest::Rec(9, "0xB"));
  EXPECT_EQ(Stored(d.Bounded(Position("0xB", 1, 9), true)), Stored(Position("0xB", 1, 9)));
}

// The final save is made by whichever of the capture and the sender ends last: after the
// sender's last try it passes what that try delivered and stays before what it did not.
TEST(DeadlockDelivery, TheFinalSaveWaitsForTheSender) {
  {
    // The shutdown's usual order: the capture ends, then the sender's flush delivers.
    MemoryStateStorage storage;
    DeadlockDelivery d;
    d.Handed(SenderTest::Rec(1, "0xA"));
    d.CaptureEnded(Position("0xA", 2, 1, true), storage, kHost);
    EXPECT_TRUE(storage.saves.empty());
    d.Settled(SenderTest::Rec(1, "0xA"));
    d.SenderEnded();
    ASSERT_EQ(storage.saves.size(), 1u);
    EXPECT_EQ(Stored(storage.saves[0]), Stored(Position("0xA", 2, 1)));
  }
  {
    // The sender could not wait for a capture held up by its server; what it did not deliver
    // stays after the position the capture saves as it ends.
    MemoryStateStorage storage;
    DeadlockDelivery d;
    d.Handed(SenderTest::Rec(1, "0xA"));
    d.Handed(SenderTest::Rec(2, "0xA"));
    d.Settled(SenderTest::Rec(1, "0xA"));
    d.SenderEnded();
    EXPECT_TRUE(storage.saves.empty());
    d.CaptureEnded(Position("0xA", 3, 2, true), storage, kHost);
    ASSERT_EQ(storage.saves.size(), 1u);
    EXPECT_EQ(Stored(storage.saves[0]), Stored(Position("0xA", kRereadCount, 1)));
  }
  {
    // A clean state has nothing to save.
    MemoryStateStorage storage;
    DeadlockDelivery d;
    d.CaptureEnded(Position("0xA", 3, 2), storage, kHost);
    d.SenderEnded();
    EXPECT_TRUE(storage.saves.empty());
  }
}

// A periodic save may pass a report only handed over; once the sender keeps it after a
// failed try, the next due save stores the position before it (even when nothing else
// changed) and the state stays dirty, so that the whole position is stored once the report
// went. Failed saves are each logged, a redirect once for its spell.
TEST(DeadlockDelivery, APeriodicSaveStaysBeforeAKeptReport) {
  auto logs = std::make_shared<LogCapture>();
  log::SetOutput(logs, false);
  MemoryStateStorage storage;
  DeadlockDelivery d;
  d.Handed(SenderTest::Rec(5, "0xA"));
  deadlocksPersistedState s = Position("0xA", 8, 5, true);
  periodicSave(s, storage, At(kT0), kHost, &d);
  ASSERT_EQ(storage.saves.size(), 1u);
  EXPECT_EQ(Stored(storage.saves[0]), Stored(Position("0xA", 8, 5)));
  EXPECT_FALSE(s.dirty);

  d.Kept(SenderTest::Rec(5, "0xA"));
  SysClock::time_point t = s.saveNextAfter + seconds(1);
  periodicSave(s, storage, t, kHost, &d);
  ASSERT_EQ(storage.saves.size(), 2u);
  EXPECT_EQ(Stored(storage.saves[1]), Stored(Position("0xA", kRereadCount, 4)));
  EXPECT_TRUE(s.dirty);

  storage.fail = kit::Error(
      "Put \"https://api/v2/hosts/4242/agents/a/storage/deadlocks.buffer.state\": api-client does not follow HTTP "
      "redirects (302 Found, Location \"https://elsewhere/\")",
      http::kErrRedirect);
  for (int i = 0; i < 3; ++i) {
    t = std::max(t, s.saveNextAfter) + seconds(1);
    periodicSave(s, storage, t, kHost, &d);
  }
  storage.fail = kit::Error("HTTP Status Code: 503 Service Unavailable [sending 90 bytes]");
  for (int i = 0; i < 2; ++i) {
    t = std::max(t, s.saveNextAfter) + seconds(1);
    periodicSave(s, storage, t, kHost, &d);
  }
  EXPECT_EQ(logs->Count("deadlocks: error saving state: "), 3u) << logs->Text();
  EXPECT_EQ(logs->Count("302 Found, Location \"https://elsewhere/\""), 1u);
  EXPECT_EQ(storage.saves.size(), 2u);

  storage.fail = {};
  d.Settled(SenderTest::Rec(5, "0xA"));
  t = std::max(t, s.saveNextAfter) + seconds(1);
  periodicSave(s, storage, t, kHost, &d);
  ASSERT_EQ(storage.saves.size(), 3u);
  EXPECT_EQ(Stored(storage.saves[2]), Stored(Position("0xA", 8, 5)));
  EXPECT_FALSE(s.dirty);
  t = std::max(t, s.saveNextAfter) + seconds(1);
  periodicSave(s, storage, t, kHost, &d);
  EXPECT_EQ(storage.saves.size(), 3u);
  log::SetOutput(std::shared_ptr<log::Output>());
}

}  // namespace
}  // namespace qz::qz_mssql_metrics::testing
