// The real agent binary against a database server that refuses it, and with credentials it
// cannot use, as the operator meets them: how often the server is asked while it refuses
// (what the simulator received), whether the first try after it heals connects, and the
// lines the operator reads about it.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fixture.h"

namespace qz::e2e {
namespace {

// How long the server refuses. Without pauses between attempts the collectors dial about
// nine times a second; with them, a handful of times a minute.
constexpr auto kRefusing = 60s;
constexpr size_t kMostAttempts = 24;

class RefusalsE2E : public AgentE2E {
 protected:
  // The server's logins take `pass` for "monitor" from now on. Its logins follow an
  // account-lockout policy: a few dozen refused passwords in a row lock the login for good.
  void SetPassword(const std::string& pass) {
    tdssim::LoginPolicy p = tdssim::load_scenario_file(scenario_file_).logins;
    p.accounts = {{"monitor", pass}};
    p.lockout_threshold = int(kMostAttempts) + 6;
    db_->set_login_policy(p);
  }

  // Waits until the collectors run on the agent's pool: several connections logged in and
  // points at the sink.
  void WaitForCollectors(AgentProcess& agent) {
    ASSERT_TRUE(WaitFor(
        [&] {
          size_t ok = 0;
          for (const auto& l : db_->recorder().logins()) ok += l.accepted;
          return ok >= 2 && !PointNames("mssql.").empty();
        },
        kStateWait))
        << agent.Output();
  }

  // The lines of the agent's output holding `part`.
  static std::vector<std::string> Lines(const std::string& out, const std::string& part) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(start, end - start);
      if (line.find(part) != std::string::npos) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  void Stop(AgentProcess& agent) {
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  }

  // What the operator reads of a refusal and of its end: one line as the pauses begin, one
  // as the connection is back, and no password.
  void ExpectOneLineEach(AgentProcess& agent) {
    const std::string out = agent.Output();
    const auto pausing = Lines(out, "the pause doubling up to 30s while they fail");
    ASSERT_EQ(pausing.size(), 1u) << out;
    EXPECT_NE(pausing[0].find("[WARN]"), std::string::npos) << pausing[0];
    EXPECT_NE(pausing[0].find("the next attempt in 1s"), std::string::npos) << pausing[0];
    const auto back = Lines(out, "database connection back after ");
    ASSERT_EQ(back.size(), 1u) << out;
    EXPECT_NE(back[0].find("[INFO]"), std::string::npos) << back[0];
    EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
  }
};

// The monitoring login's password is changed on the server and its sessions are killed:
// every new connection is refused (error 18456). Under an account-lockout policy each
// refusal counts, so the server sees a few attempts from the whole agent, not one per
// collector and tick. Once the password is back, the first attempt logs in and the points
// flow again.
TEST_F(RefusalsE2E, ARefusedLoginIsTriedAFewTimesAndTheFirstTryAfterTheMendConnects) {
  WriteCredsFile();
  SetPassword(kSentinel);
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
  WaitForCollectors(agent);

  SetPassword("changed-by-the-dba");
  db_->drop_connections();
  const size_t from = db_->recorder().logins().size();
  std::this_thread::sleep_for(kRefusing);
  size_t refused = 0;
  {
    const auto logins = db_->recorder().logins();
    for (size_t i = from; i < logins.size(); ++i) refused += !logins[i].accepted;
  }
  EXPECT_GE(refused, 3u) << agent.Output();
  EXPECT_LE(refused, kMostAttempts) << agent.Output();

  SetPassword(kSentinel);
  const size_t healed = db_->recorder().logins().size();
  const size_t points = sink_->Points().size();
  ASSERT_TRUE(WaitFor([&] { return db_->recorder().logins().size() > healed; }, 90s)) << agent.Output();
  EXPECT_TRUE(db_->recorder().logins()[healed].accepted) << agent.Output();
  // Points read after the mend reach the sink.
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto p = sink_->Points();
        for (size_t i = points; i < p.size(); ++i) {
          if (p[i].name.rfind("mssql.", 0) == 0) return true;
        }
        return false;
      },
      kStateWait))
      << agent.Output();
  ASSERT_TRUE(agent.WaitForOutput("database connection back after ", kStateWait)) << agent.Output();
  Stop(agent);
  ExpectOneLineEach(agent);
}

// The server's certificate no longer chains to the CA the credentials name (the operator's
// CA file was replaced): every TLS handshake fails on the agent's side, after the server has
// accepted the connection and done its part. The server sees a few of them; once the CA file
// is right again, the first connection logs in.
TEST_F(RefusalsE2E, ARefusedCertificateIsTriedAFewTimesAndTheFirstTryAfterTheMendConnects) {
  const std::string ca = dir_ + "/server-ca.pem";
  std::ofstream(ca) << db_->ca_pem();
  std::ofstream(dir_ + "/creds.json") << R"({"host":"127.0.0.1","port":")" << db_->port()
                                      << R"(","user":"monitor","pass":")" << kSentinel
                                      << R"(","sslEnabled":"true","sslMode":"verify-ca","sslCA":")" << ca << R"("})";
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
  WaitForCollectors(agent);
  for (const auto& l : db_->recorder().logins()) EXPECT_EQ(l.tls, "full");

  std::ofstream(ca, std::ios::trunc) << ca_->ca_pem();  // another CA
  const uint64_t from = db_->connections_accepted();
  db_->drop_connections();
  std::this_thread::sleep_for(kRefusing);
  const uint64_t dialled = db_->connections_accepted() - from;
  EXPECT_GE(dialled, 3u) << agent.Output();
  EXPECT_LE(dialled, kMostAttempts) << agent.Output();

  std::ofstream(ca, std::ios::trunc) << db_->ca_pem();
  const uint64_t healed = db_->connections_accepted();
  const size_t logins_before = db_->recorder().logins().size();
  ASSERT_TRUE(WaitFor([&] { return db_->recorder().logins().size() > logins_before; }, 90s)) << agent.Output();
  // The first connection after the mend is the one that logged in.
  uint64_t first = 0;
  for (const auto& e : db_->recorder().events()) {
    if (e.kind == tdssim::EventKind::Login && e.connection > healed && (first == 0 || e.connection < first)) {
      first = e.connection;
      EXPECT_TRUE(e.login.accepted);
      EXPECT_EQ(e.login.tls, "full");
    }
  }
  EXPECT_EQ(first, healed + 1) << agent.Output();
  ASSERT_TRUE(agent.WaitForOutput("database connection back after ", kStateWait)) << agent.Output();
  Stop(agent);
  ExpectOneLineEach(agent);
}

// A credentials file the operator named and the agent cannot use, or uses only in part, is
// said at WARN, naming the file and what is wrong with it; the API's credentials remain the
// fallback, and the agent connects with them.
TEST_F(RefusalsE2E, ACredentialsFileThatCannotBeUsedIsSaidAtWarn) {
  const std::string port = std::to_string(db_->port());
  const std::string path = dir_ + "/creds.json";
  struct Case {
    const char* what;
    std::string text;
    std::string line;  // the WARN line's text after the level and pid
    mode_t mode = 0600;
  } cases[] = {
      {"a numeric port", R"({"host":"127.0.0.1","port":)" + port + R"(,"user":"monitor","pass":")" + kSentinel + R"("})",
       "credentials file not used: " + path + R"(: "port" is a number; write it as ")" + port + R"(")"},
      {"JSON true", R"({"host":"127.0.0.1","port":")" + port + R"(","sslEnabled":true,"sslMode":"verify-ca"})",
       "credentials file not used: " + path + R"(: "sslEnabled" is a JSON boolean; write it as "true")"},
      {"a trailing comma", R"({"host":"127.0.0.1","port":")" + port + R"(",})",
       "credentials file not used: " + path + ": parse error at line 1, column "},
      {"unknown keys", R"({"host":"127.0.0.1","port":")" + port + R"(","username":"monitor","password":")" + kSentinel +
                           R"("})",
       "credentials file " + path +
           R"(: the agent reads no key "password", "username" (it reads host, port, user, pass, db, sslEnabled, sslMode, sslCA, root, awsRDSInstanceId and awsRegion))"},
      {"entries for other servers", R"({"10.9.9.9:1433":{"user":"monitor","pass":"other"}})",
       "credentials file " + path + ": none of its 1 entries matches the server (looked up by the API's 127.0.0.1:" +
           port + "); its credentials are not used"},
      {"readable by the group", R"({"user":"monitor"})",
       "credentials file " + path + " is readable by others (mode 0640), and it holds a password", 0640},
  };
  api_->Script("GET", "/hosts/42/credentials",
               fakeapi::Answer(200, R"({"host":"127.0.0.1","port":")" + port + R"(","user":"monitor","pass":")" +
                                        kSentinel + R"("})")
                   .WithHeader("X-Qz-Meta-Credential-Type", "mssql"),
               -1);
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path, std::ios::trunc) << c.text;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const size_t logins = db_->recorder().logins().size();
    auto& agent = Start({"--credentials-file=" + path}, {}, "agent" + std::to_string(run++) + ".out");
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto l = db_->recorder().logins();
          return l.size() > logins && l.back().accepted;
        },
        kStateWait))
        << agent.Output();
    Stop(agent);
    const std::string out = agent.Output();
    const auto lines = Lines(out, c.line);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_NE(lines[0].find("[WARN] pid["), std::string::npos) << lines[0];
    EXPECT_EQ(out.find(kSentinel), std::string::npos) << out;
  }
}

// Neither a credentials file nor the API has credentials: nothing can be monitored, and one
// line says so and where to set them, however many cycles fail.
TEST_F(RefusalsE2E, NoCredentialsAnywhereIsSaidOnceWithWhereToSetThem) {
  api_->Script("GET", "/hosts/42/credentials", fakeapi::Answer(404, R"({"error":"not found"})"), -1);
  auto& agent = Start({});
  ASSERT_TRUE(agent.WaitForOutput("no database credentials", kStateWait)) << agent.Output();
  // Two more cycles (5 and 10 s apart) fail the same way.
  ASSERT_TRUE(WaitFor([&] { return Count("GET", "/hosts/42/credentials") >= 3; }, kStateWait)) << agent.Output();
  Stop(agent);
  const auto lines = Lines(agent.Output(), "no database credentials");
  ASSERT_EQ(lines.size(), 1u) << agent.Output();
  EXPECT_NE(lines[0].find("[WARN] pid["), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("no database credentials: no credentials file is set; set \"host\", \"port\", \"user\" and "
                          "\"pass\" in a JSON file named by -credentials-file, or the host's database credentials in "
                          "the API (host 42)"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace qz::e2e
