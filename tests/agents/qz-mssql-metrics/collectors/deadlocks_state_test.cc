// The deadlock body, and the persisted position and its saves.

#include <gtest/gtest.h>

#include "agents/qz-mssql-metrics/collectors/deadlocks_state.h"
#include "api-client/services.h"
#include "fakeapi/harness.h"
#include "fixture.h"
#include "state_storage.h"

namespace qz::qz_mssql_metrics::testing {
namespace {

using SysClock = std::chrono::system_clock;

SysClock::time_point At(int64_t s) { return SysClock::time_point(std::chrono::seconds(s)); }

TEST(DeadlockJson, BodyKeysAndOmissions) {
  Deadlock full;
  full.Id = 18446744073709551615ull;
  full.Host = 7;
  full.Ts = 1700000000;
  full.HostType = "mssql";
  full.DatabaseName = "SQL Server";
  full.DatabaseVersion = "15.0.2000.5";
  full.Details = "gz<&>";
  full.Queries = {1, 0};
  full.Samples = {{1, "SELECT 1"}};
  Deadlock bare;
  bare.HostType = "mssql";
  EXPECT_EQ(DeadlocksToJson({full, bare}),
            R"([{"id":18446744073709551615,"host":7,"ts":1700000000,"hostType":"mssql","databaseName":"SQL Server",)"
            R"("databaseVersion":"15.0.2000.5","details":"Z3o8Jj4=","queries":[1,0],)"
            R"("samples":[{"query":1,"text":"U0VMRUNUIDE="}]},)"
            R"({"id":0,"host":0,"ts":0,"hostType":"mssql","details":""}])");
}

TEST(DeadlockPersistedState, StoredForm) {
  deadlocksPersistedState s;
  s.EventSessionAddress = "0x<&>";
  s.BufferProcessedCount = 42;
  s.LastEventSequenceID = 18446744073709551615ull;
  s.dirty = true;
  const std::string text = EncodePersistedState(s);
  EXPECT_EQ(text,
            "{\"eventSessionAddress\":\"0x\\u003c\\u0026\\u003e\",\"bufferProcessedCount\":42,"
            "\"lastEventSequenceID\":18446744073709551615}\n");
  auto back = DecodePersistedState(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->EventSessionAddress, "0x<&>");
  EXPECT_EQ(back->BufferProcessedCount, 42);
  EXPECT_EQ(back->LastEventSequenceID, 18446744073709551615ull);
  EXPECT_FALSE(back->dirty);

  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {R"({"other":1,"bufferProcessedCount":3})", true},
      {"not json", false},
      {"[1]", false},
      {R"({"eventSessionAddress":5})", false},
      {R"({"lastEventSequenceID":-1})", false},
      {R"({"bufferProcessedCount":"7"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodePersistedState(c.text).ok(), c.ok) << c.text;
}

TEST(DeadlockPersistedState, PeriodicSave) {
  auto logs = std::make_shared<LogCapture>();
  log::SetOutput(logs, false);
  MemoryStateStorage storage;
  deadlocksPersistedState s;
  const int64_t t0 = 1700000015;

  periodicSave(s, storage, At(t0), kHost);  // clean: nothing to save
  EXPECT_TRUE(storage.saves.empty());

  s.dirty = true;
  s.saveNextAfter = {};
  periodicSave(s, storage, At(t0), kHost);  // first change after start: at once
  ASSERT_EQ(storage.saves.size(), 1u);
  EXPECT_FALSE(s.dirty);
  // At least 30 s later, at the second of a minute fixed by the host.
  EXPECT_GE(s.saveNextAfter, At(t0 + 30));
  EXPECT_LE(s.saveNextAfter, At(t0 + 149));
  const auto next = s.saveNextAfter;

  s.dirty = true;
  periodicSave(s, storage, next, kHost);  // not later than saveNextAfter: waits
  EXPECT_EQ(storage.saves.size(), 1u);
  EXPECT_TRUE(s.dirty);

  storage.fail = kit::Error("503 Service Unavailable");
  periodicSave(s, storage, next + std::chrono::seconds(1), kHost);
  EXPECT_TRUE(s.dirty);
  EXPECT_EQ(logs->Count("deadlocks: error saving state: 503 Service Unavailable"), 1u);

  storage.fail = {};
  s.saveNextAfter = At(t0 + 3600);
  periodicSave(s, storage, kFinalSave, kHost);  // the final save ignores saveNextAfter
  EXPECT_EQ(storage.saves.size(), 2u);
  EXPECT_FALSE(s.dirty);
  log::SetOutput(std::shared_ptr<log::Output>());
}

// A state made dirty at every tick for hours, on hosts whose second falls early, late or
// anywhere in the minute: saves at least 30 s apart, never two for one minute's second, so
// about one a minute. The minute nearest to t alone gave a second already past for up to
// half of some minutes, and a save at every tick of it.
TEST(DeadlockPersistedState, SavesAtMostAboutOnceAMinuteWhileDeadlocksComeIn) {
  for (uint64_t host : {uint64_t(kHost), uint64_t(1), uint64_t(77), uint64_t(123456789), uint64_t(4000000000)}) {
    SCOPED_TRACE(host);
    MemoryStateStorage storage;
    deadlocksPersistedState s;
    std::vector<int64_t> saved_at;
    const int64_t t0 = 1700000000;
    for (int64_t t = t0; t < t0 + 4 * 3600; ++t) {
      s.dirty = true;
      const size_t before = storage.saves.size();
      periodicSave(s, storage, At(t), host);
      if (storage.saves.size() > before) saved_at.push_back(t);
    }
    ASSERT_GE(saved_at.size(), 2u);
    for (size_t i = 1; i < saved_at.size(); ++i) {
      EXPECT_GE(saved_at[i] - saved_at[i - 1], 30) << saved_at[i];
      EXPECT_LE(saved_at[i] - saved_at[i - 1], 150) << saved_at[i];
    }
    EXPECT_LE(saved_at.size(), 4u * 60 + 1);
    EXPECT_GE(saved_at.size(), 4u * 60 / 2);
  }
}

TEST(DeadlockPersistedState, RemoteStorageRoundTrip) {
  auto h = fakeapi::Harness::Start();
  deadlockStateRemoteStorage storage(h->client.get(), "qz-mssql-metrics", kHost, [] { return At(1700000000); });
  EXPECT_EQ(storage.expires(), 1700000000u + 28 * 86400);

  deadlocksPersistedState s;
  h->server->Script("GET", "/hosts/4242/agents/qz-mssql-metrics/storage/deadlocks.buffer.state",
                    fakeapi::Answer(200, "").WithType("application/octet-stream"));
  EXPECT_FALSE(storage.Load(&s)) << "an empty value is the empty state";
  EXPECT_EQ(s.EventSessionAddress, "");

  s.EventSessionAddress = "0x00000001";
  s.BufferProcessedCount = 9;
  s.LastEventSequenceID = 31;
  ASSERT_FALSE(storage.Save(s));
  auto reqs = h->server->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().method, "PUT");
  EXPECT_EQ(reqs.back().route, "/hosts/4242/agents/qz-mssql-metrics/storage/deadlocks.buffer.state");
  EXPECT_EQ(reqs.back().query, "expires=" + std::to_string(1700000000 + 28 * 86400));
  EXPECT_EQ(reqs.back().body, EncodePersistedState(s));

  deadlocksPersistedState back;
  ASSERT_FALSE(storage.Load(&back));
  EXPECT_EQ(back.EventSessionAddress, "0x00000001");
  EXPECT_EQ(back.BufferProcessedCount, 9);
  EXPECT_EQ(back.LastEventSequenceID, 31u);

  h->server->Script("GET", "/hosts/4242/agents/qz-mssql-metrics/storage/deadlocks.buffer.state",
                    fakeapi::Answer(200, "{broken").WithType("application/octet-stream"));
  EXPECT_TRUE(storage.Load(&back));
}

}  // namespace
}  // namespace qz::qz_mssql_metrics::testing
