// The connection loop with a fake driver and a scripted API: merging, pacing, asserts,
// stopping, the fatal exit without fetch-config, and the password never leaving.
#include "agents/metricagent/connect.h"

#include <unistd.h>

#include <deque>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/checkin/checkin.h"
#include "agents/features/features.h"
#include "agents/metricagent/features.h"

namespace qz::metricagent {
namespace {

using namespace std::chrono_literals;
// A password value that each test searches for in every alert and fatal message, to check it is
// always masked.
constexpr const char* kSentinel = "Sentinel-Pw-7f3a9c";

// Thrown by the fake fatal hook, so the fatal path unwinds out of ConnectToDBWith instead of
// ending the process, and EXPECT_THROW can catch it.
struct FatalCalled : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// SetupUser always fails, and failed connection attempts put the password into their error text,
// so the tests can check that the password is masked before any message leaves.
class FakeConnector : public Connector {
 public:
  std::string HostType() const override { return "mssql"; }
  std::pair<Credentials, kit::Error> SetupUser(const Credentials& c, const std::string&) override {
    ++setups;
    return {{}, kit::Error("SetupUser unsupported for " + common::Get(c, "pass"))};
  }
  Attempt TryConnecting(const Credentials& c, const std::string&) override {
    tried.push_back(c);
    Attempt a;
    // Fails until more than succeed_after attempts have been made: with 3, attempts one to three
    // fail and the fourth succeeds; 0 succeeds at once; -1 never succeeds.
    if (succeed_after >= 0 && static_cast<int>(tried.size()) > succeed_after) {
      // Any non-null pointer counts as a connection; its value is never used.
      a.connection = std::make_shared<int>(7);
      a.creds = c;
    } else {
      a.error = kit::Error("login failed for monitor with password " + common::Get(c, "pass"));
    }
    return a;
  }
  int succeed_after = 0;  // failures before success; -1: never
  int setups = 0;
  std::vector<Credentials> tried;
};

struct ApiReply {
  int status;
  kit::Error err;
  Credentials creds;
  std::string source;
};

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConnectCallsForTest();
    checkin::ResetForTest();
    features::ResetForTest();
    ResetFeaturesForTest();
    InitFeaturesWith({}, nullptr);
    // Records each host type asked for and answers 404 once the script is empty; the last scripted
    // reply is never popped, so it repeats for every later call.
    env.get_credentials = [this](int64_t, const std::string& type, Credentials* out, std::string* source) {
      types.push_back(type);
      if (replies.empty()) return std::pair<int, kit::Error>(404, kit::Error("HTTP Status Code: 404 Not Found"));
      ApiReply r = replies.front();
      if (replies.size() > 1) replies.pop_front();
      *out = r.creds;
      *source = r.source;
      return std::pair<int, kit::Error>(r.status, r.err);
    };
    env.set_credentials = [](int64_t, const std::string&, const Credentials&) {
      return std::pair<int, kit::Error>(200, kit::Error());
    };
    env.post_assert = [this](const std::string& json) {
      asserts.push_back(json);
      return kit::Error();
    };
    env.uptime = [this] { return uptime; };
    env.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
    // Records each pause in whole seconds; after stop_after+1 pauses it closes stop, and the
    // return value tells the loop to give up.
    env.pause = [this](std::chrono::nanoseconds d, kit::Channel<bool>& stop) {
      pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      if (stop_after >= 0 && static_cast<int>(pauses.size()) > stop_after) stop.close();
      return stop.closed();
    };
    env.fatal = [this](const std::string& m) {
      fatal = m;
      throw FatalCalled(m);
    };
    env.send_checkin = [](int64_t) {};
  }

  // Every run shares the same fake connector, hooks and stop channel, so attempts and alerts
  // accumulate across runs within one test.
  ConnectResult Run(const ConnectSettings& s, std::optional<Credentials> defaults = std::nullopt) {
    return ConnectToDBWith(conn, defaults, stop, s, env);
  }

  // The path is unique to the process and is removed in TearDown; only the last file written is
  // removed.
  std::string WriteFile(const std::string& text) {
    std::string path = ::testing::TempDir() + "/creds-" + std::to_string(::getpid()) + ".json";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    written_ = path;
    return path;
  }
  void TearDown() override {
    if (!written_.empty()) ::unlink(written_.c_str());
  }
  std::string written_;

  FakeConnector conn;
  ConnectEnv env;
  kit::Channel<bool> stop{0};
  std::deque<ApiReply> replies;
  std::vector<std::string> types, asserts;
  std::vector<std::chrono::seconds> pauses;
  uint32_t uptime = 10;
  int stop_after = -1;
  std::string fatal;
};

// The schedule: -1 means no pause before the first try, then 5 s, and from index 3 onward it stays
// at 61 s.
TEST(RetryDelay, Schedule) {
  const auto& p = RetryPauses();
  EXPECT_EQ(NextRetryDelay(p, -1), 0s);
  EXPECT_EQ(NextRetryDelay(p, 0), 5s);
  EXPECT_EQ(NextRetryDelay(p, 3), 61s);
  EXPECT_EQ(NextRetryDelay(p, 50), 61s);
}

TEST(KeyListAndAssert, Forms) {
  // Keys come out sorted and without values; the mark on pass is what the function gives for that
  // entry.
  EXPECT_EQ(KeyList({{"user", "u"}, {"pass", ""}, {"db", "x"}}), "(db,pass*,user)");
  EXPECT_EQ(AssertJSON(42, 1700000000, false, "crit", "m"),
            R"([{"id":0,"host":42,"assertType":0,"checkTs":1700000000,"lastSeen":0,"passed":false,)"
            R"("suppressed":0,"userSuppressed":0,"condition":"agent.db.connection","message":"m","severity":"crit"}])");
  // Every occurrence of the password is replaced, not just the first.
  EXPECT_EQ(ScrubPassword("a pw b pw", "pw"), "a **** b ****");
}

// Three 500s, then credentials: the first cycle pauses 0 s and the others follow the schedule,
// giving 0, 5, 10 and 30.
TEST_F(ConnectTest, ApiFailuresArePacedThenCredentialsConnect) {
  replies = {{500, kit::Error("boom"), {}, ""},
             {500, kit::Error("boom"), {}, ""},
             {500, kit::Error("boom"), {}, ""},
             {200, {}, {{"host", "h"}, {"port", "1433"}, {"user", "u"}, {"db", "d"}}, "mssql"}};
  auto r = Run({"", "", true, 42});
  ASSERT_TRUE(r.connection);
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{0s, 5s, 10s, 30s}));
  EXPECT_EQ(types, std::vector<std::string>(4, "mssql"));
  ASSERT_EQ(conn.tried.size(), 1u);
  // The reply's source and its db value are copied into the credentials as source and source_db.
  EXPECT_EQ(common::Get(conn.tried[0], "source"), "mssql");
  EXPECT_EQ(common::Get(conn.tried[0], "source_db"), "d");
  // No failure alert is posted while the API gives no credentials; only the success is reported.
  ASSERT_EQ(asserts.size(), 1u);
  auto j = nlohmann::json::parse(asserts[0]);
  EXPECT_EQ(j[0]["passed"], true);
  EXPECT_EQ(j[0]["message"], "Connected to the database successfully.");
}

TEST_F(ConnectTest, FileKeysWinOverTheApiAndMatchedEntriesJoin) {
  // The "*:*" entry applies to any host and the "h:1433" entry to the host and port the API named;
  // both join the API credentials, file keys replace API keys, and source becomes file.
  std::string path = WriteFile(R"({"*:*":{"user":"fileuser"},"h:1433":{"pass":"filepass"}})");
  replies = {{200, {}, {{"host", "h"}, {"port", "1433"}, {"user", "apiuser"}}, "mssql"}};
  auto r = Run({path, "", true, 42});
  ASSERT_TRUE(r.connection);
  const auto& c = conn.tried.at(0);
  EXPECT_EQ(common::Get(c, "user"), "fileuser");
  EXPECT_EQ(common::Get(c, "host"), "h");
  EXPECT_EQ(common::Get(c, "pass"), "filepass");
  EXPECT_EQ(common::Get(c, "source"), "file");
}

TEST_F(ConnectTest, FailingCyclesGrowPausesAndAlertOnlyWithCredentials) {
  conn.succeed_after = 3;
  // Three failed attempts give four cycles with pauses 0, 5, 10 and 30.
  auto r = Run({"", "", true, 42});  // API 404, no file: nothing to alert about early
  ASSERT_TRUE(r.connection);
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{0s, 5s, 10s, 30s}));
  EXPECT_EQ(asserts.size(), 1u);  // only the success
  auto f = DBConnectionFeature();
  ASSERT_TRUE(f);
}

TEST_F(ConnectTest, StopDuringAPauseReturnsNothing) {
  conn.succeed_after = -1;
  // The third pause closes stop, so the loop ends without a connection and marks its check-in task
  // Exited.
  stop_after = 2;
  auto r = Run({"", "", true, 42});
  EXPECT_FALSE(r.connection);
  EXPECT_EQ(pauses.size(), 3u);
  auto snap = checkin::Snapshot();
  bool found = false;
  for (const auto& t : snap.tasks) {
    if (t.name == "connectToDB") {
      found = true;
      EXPECT_EQ(t.status, "Exited");
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ConnectTest, RootCredentialsWithoutFetchConfigArePacedAndStop) {
  // Root credentials make the loop set up a monitoring user first; that always fails here, so
  // connecting is never tried.
  std::string path = WriteFile(std::string(R"({"user":"sa","root":"true","pass":")") + kSentinel + R"("})");
  stop_after = 3;
  auto r = Run({path, "", false, 42});
  EXPECT_FALSE(r.connection);
  // One set-up per cycle, each cycle after the first waiting its turn: no tight loop.
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{5s, 10s, 30s, 61s}));
  // stop_after of 3 closes stop at the fourth pause, so four cycles ran, each calling SetupUser
  // once.
  EXPECT_EQ(conn.setups, 4);
  EXPECT_TRUE(conn.tried.empty());
  ASSERT_FALSE(asserts.empty());
  for (const auto& a : asserts) {
    EXPECT_NE(a.find("Could not setup monitoring-user using provided root credentials"), std::string::npos);
    EXPECT_EQ(a.find(kSentinel), std::string::npos) << a;
  }
}

TEST_F(ConnectTest, FirstFailureWithoutFetchConfigIsFatalAndMasked) {
  // Without fetch-config, the first failed connection is fatal at once, before any pause, and the
  // message shows the user, host and port with the password as ****.
  std::string path = WriteFile(std::string(R"({"host":"h","port":"1","user":"u","pass":")") + kSentinel + R"("})");
  conn.succeed_after = -1;
  EXPECT_THROW(Run({path, "", false, 42}), FatalCalled);
  // An rfind at position 0 tests that the message starts with this text.
  EXPECT_EQ(fatal.rfind("cannot connect to db @ {u:****@h:1/} + {} : login failed", 0), 0u) << fatal;
  EXPECT_EQ(fatal.find(kSentinel), std::string::npos);
  EXPECT_TRUE(pauses.empty());
}

// Environment credentials skip the monitoring user, and failed attempts raise a critical alert
// only once uptime passes 300 s.
TEST_F(ConnectTest, EnvironmentCredentialsAlertOnlyAfterFiveMinutes) {
  replies = {{200, {}, {{"host", "h"}, {"port", "1"}, {"root", "true"}}, "environment"}};
  conn.succeed_after = 2;
  uptime = 10;
  ASSERT_TRUE(Run({"", "", true, 42}).connection);
  EXPECT_EQ(conn.setups, 0);      // environment credentials skip the monitoring user
  EXPECT_EQ(asserts.size(), 1u);  // no alert before 300 s
  asserts.clear();
  conn.tried.clear();
  uptime = 301;
  ASSERT_TRUE(Run({"", "", true, 42}).connection);
  // Two failed attempts, each raising an alert, then the success makes three; tried was cleared,
  // so succeed_after counts from zero again.
  ASSERT_EQ(asserts.size(), 3u);
  EXPECT_NE(asserts[0].find("Could not connect to database using provided environment credentials"),
            std::string::npos);
  EXPECT_NE(asserts[0].find("\"crit\""), std::string::npos);
}

TEST_F(ConnectTest, BadCredentialsFileIsNotedAndTheLoopGoesOn) {
  // A JSON array is not a credentials object; the file is ignored and the API credentials are
  // used.
  std::string path = WriteFile("[1,2]");
  replies = {{200, {}, {{"host", "h"}, {"port", "1"}}, "mssql"}};
  ASSERT_TRUE(Run({path, "", true, 42}).connection);
  EXPECT_EQ(common::Get(conn.tried.at(0), "source"), "mssql");
}

}  // namespace
}  // namespace qz::metricagent
