// The deadlock body, and the persisted position and its saves.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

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

// A directory of the test's own, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qz-deadlocks-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

deadlocksPersistedState At3(std::string address, int64_t count, uint64_t sequence) {
  deadlocksPersistedState s;
  s.EventSessionAddress = std::move(address);
  s.BufferProcessedCount = count;
  s.LastEventSequenceID = sequence;
  return s;
}

std::tuple<std::string, int64_t, uint64_t> Fields(const deadlocksPersistedState& s) {
  return {s.EventSessionAddress, s.BufferProcessedCount, s.LastEventSequenceID};
}

// The local file: made with its directory, the user's alone, written whole (no temporary
// file left beside it), read back; no file is the empty state; a file another could have
// written, or one that is no position, is refused with its path.
TEST(DeadlockLocalState, RoundTripAndTheTrustedFileRules) {
  TempDir tmp;
  const std::string run = tmp.path() + "/run/quenzar";
  deadlockStateLocalStorage local(run + "/", "qz-mssql-metrics", kHost);
  EXPECT_EQ(local.Path(), run + "/qz-mssql-metrics_4242.deadlocks.buffer.state");
  deadlocksPersistedState s = At3("0xAB", 7, 9);
  ASSERT_FALSE(local.Load(&s)) << "no file: the empty state";
  EXPECT_EQ(Fields(s), Fields(deadlocksPersistedState{}));

  ::umask(0);  // the file's mode is its own, whatever the umask
  ASSERT_FALSE(local.Save(At3("0xAB", 7, 9)));
  ASSERT_FALSE(local.Save(At3("0xAB", 8, 12)));
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat(local.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  size_t names = 0;
  for (const auto& e : std::filesystem::directory_iterator(run)) names += !e.path().empty();
  EXPECT_EQ(names, 1u);
  ASSERT_FALSE(local.Load(&s));
  EXPECT_EQ(Fields(s), Fields(At3("0xAB", 8, 12)));

  ASSERT_EQ(::chmod(local.Path().c_str(), 0666), 0);
  kit::Error e = local.Load(&s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind(local.Path() + ": ", 0), 0u) << e.message();
  EXPECT_EQ(Fields(s), Fields(deadlocksPersistedState{}));
  // A save replaces such a file with one of the user's alone.
  ASSERT_FALSE(local.Save(At3("0xAB", 9, 13)));
  ASSERT_FALSE(local.Load(&s));
  EXPECT_EQ(Fields(s), Fields(At3("0xAB", 9, 13)));

  { std::ofstream(local.Path()) << "{broken"; }
  ASSERT_EQ(::chmod(local.Path().c_str(), 0600), 0);
  e = local.Load(&s);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find(local.Path()), std::string::npos) << e.message();

  // A directory others may write (without the sticky bit) is not used.
  const std::string open_dir = tmp.path() + "/open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  deadlockStateLocalStorage untrusted(open_dir, "qz-mssql-metrics", kHost);
  EXPECT_TRUE(untrusted.Save(At3("0xAB", 1, 1)));
  EXPECT_FALSE(std::filesystem::exists(untrusted.Path()));
}

// At start the newer position wins: for one session the one further on, for two sessions the
// local one; either alone when the other cannot be read.
TEST(DeadlockLocalState, TheNewerOfTheAPIsAndTheLocalPositionWins) {
  struct Case {
    deadlocksPersistedState api, local;
    deadlocksPersistedState want;
  } cases[] = {
      {At3("0xA", 5, 10), At3("0xA", kRereadCount, 30), At3("0xA", kRereadCount, 30)},
      {At3("0xA", 9, 40), At3("0xA", 5, 30), At3("0xA", 9, 40)},
      {At3("0xA", 9, 30), At3("0xA", kRereadCount, 30), At3("0xA", 9, 30)},
      {At3("0xA", 9, 30), At3("0xB", 2, 3), At3("0xB", 2, 3)},
      {At3("0xA", 9, 30), deadlocksPersistedState{}, At3("0xA", 9, 30)},
      {deadlocksPersistedState{}, At3("0xB", 2, 3), At3("0xB", 2, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::get<0>(Fields(c.api)) + "/" + std::get<0>(Fields(c.local)));
    EXPECT_EQ(Fields(NewerPosition(c.api, c.local)), Fields(c.want));
    MemoryStateStorage api, local;
    api.stored = c.api;
    local.stored = c.local;
    deadlockStateStorages both(&api, &local);
    deadlocksPersistedState got;
    ASSERT_FALSE(both.Load(&got));
    EXPECT_EQ(Fields(got), Fields(c.want));
    // Saves go to the API; the local file is the ledger's.
    ASSERT_FALSE(both.Save(c.want));
    EXPECT_EQ(api.saves.size(), 1u);
    EXPECT_TRUE(local.saves.empty());
  }

  auto logs = std::make_shared<LogCapture>();
  log::SetOutput(logs, false);
  class Failing final : public deadlocksStateStorage {
   public:
    kit::Error Load(deadlocksPersistedState* s) override {
      *s = {};
      return kit::Error("HTTP Status Code: 500 Internal Server Error");
    }
    kit::Error Save(const deadlocksPersistedState&) override { return kit::Error("no"); }
  } failing;
  MemoryStateStorage local;
  local.stored = At3("0xB", 2, 3);
  deadlocksPersistedState got;
  ASSERT_FALSE(deadlockStateStorages(&failing, &local).Load(&got)) << "the local position stands";
  EXPECT_EQ(Fields(got), Fields(At3("0xB", 2, 3)));
  EXPECT_TRUE(deadlockStateStorages(&failing, &failing).Load(&got));
  MemoryStateStorage api;
  api.stored = At3("0xA", 9, 30);
  ASSERT_FALSE(deadlockStateStorages(&api, &failing).Load(&got));
  EXPECT_EQ(Fields(got), Fields(At3("0xA", 9, 30)));
  // Nothing kept here: the API's answer goes back to the caller, which tells a new host's
  // 404 at INFO.
  MemoryStateStorage none;
  EXPECT_TRUE(deadlockStateStorages(&failing, &none).Load(&got));
  EXPECT_EQ(Fields(got), Fields(deadlocksPersistedState{}));
  EXPECT_EQ(logs->Count("deadlocks: error loading local state: "), 2u) << logs->Text();
  log::SetOutput(std::shared_ptr<log::Output>());
}

// The ledger keeps the local file at the capture's latest position, before every report not
// settled (tried or not): written as the capture advances and as the API takes batches, only
// when the position it would write changed; a failing file is told once for a run.
TEST(DeadlockLocalState, TheLedgerWritesTheLocalFileAsBatchesAreTaken) {
  auto logs = std::make_shared<LogCapture>();
  log::SetOutput(logs, false);
  MemoryStateStorage local;
  DeadlockDelivery d(&local);
  auto rec = [](uint64_t seq) {
    Deadlock r;
    r.Session = "0xA";
    r.Sequence = seq;
    return r;
  };
  d.Advanced(At3("0xA", 3, 10));  // as loaded
  ASSERT_EQ(local.saves.size(), 1u);
  for (uint64_t q : {11, 12, 13}) d.Handed(rec(q));
  d.Advanced(At3("0xA", 4, 13));
  ASSERT_EQ(local.saves.size(), 2u);
  EXPECT_EQ(Fields(local.saves[1]), Fields(At3("0xA", kRereadCount, 10)));
  d.Settled(rec(11));
  d.Settled(rec(12));
  d.BatchTaken();
  ASSERT_EQ(local.saves.size(), 3u);
  EXPECT_EQ(Fields(local.saves[2]), Fields(At3("0xA", kRereadCount, 12)));
  d.BatchTaken();  // nothing new to write
  EXPECT_EQ(local.saves.size(), 3u);
  local.fail = kit::Error("open /run/x: permission denied");
  d.Settled(rec(13));
  d.BatchTaken();
  d.Advanced(At3("0xA", 5, 13));
  EXPECT_EQ(logs->Count("deadlocks: error saving local state: open /run/x: permission denied"), 1u) << logs->Text();
  local.fail = {};
  d.BatchTaken();
  ASSERT_EQ(local.saves.size(), 4u);
  EXPECT_EQ(Fields(local.saves[3]), Fields(At3("0xA", 5, 13)));
  log::SetOutput(std::shared_ptr<log::Output>());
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
