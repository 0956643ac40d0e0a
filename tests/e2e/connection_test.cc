// The real agent binary's connection loop as the peers see it: the feature states and the
// check-in task states the fake API received, the simulator's logins and the agent's log of
// where its credentials came from.
#include <nlohmann/json.hpp>

#include "fixture.h"

namespace qz::e2e {
namespace {

class ConnectionE2E : public AgentE2E {
 protected:
  // The bodies the API received on a route ending in `suffix`, in order.
  std::vector<nlohmann::json> Bodies(const std::string& method, const std::string& suffix) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : api_->Requests()) {
      if (r.method == method && r.route.ends_with(suffix)) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    }
    return out;
  }

  // The "DB Connection" entry of every feature publication: state, severity, extra.
  std::vector<std::string> DbConnectionStates() const {
    std::vector<std::string> out;
    for (const auto& list : Bodies("POST", "/agents/qz-mssql-metrics/features")) {
      if (!list.is_array()) continue;
      for (const auto& f : list) {
        if (f.value("name", "") == "DB Connection") {
          out.push_back(f.value("state", "") + "/" + f.value("severity", "") + "/" + f.value("extra", ""));
        }
      }
    }
    return out;
  }

  static size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

// The credentials file names the server but holds no password, and the API has no
// credentials for two cycles: both cycles' logins are refused. The third cycle's fetch gets
// the password from the API (slowly, so that the first feature publication falls before
// the connection) and connects.
TEST_F(ConnectionE2E, FeatureAndTaskStatesFollowTheLoopToItsConnection) {
  std::ofstream(dir_ + "/creds.json") << R"({"host":"127.0.0.1","port":")" << db_->port()
                                      << R"(","user":"monitor"})";
  api_->Script("GET", "/hosts/42/credentials", fakeapi::Answer(404, R"({"error":"not found"})"), 2);
  api_->Script("GET", "/hosts/42/credentials",
               fakeapi::Answer(200, std::string(R"({"pass":")") + kSentinel + R"("})")
                   .WithHeader("X-Qz-Meta-Credential-Type", "mssql")
                   .WithDelay(2s));
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});

  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > 0; },
                      kStateWait))
      << agent.Output();
  ASSERT_TRUE(WaitFor(
      [&] {
        auto s = DbConnectionStates();
        return !s.empty() && s.back().rfind("Ok/", 0) == 0;
      },
      kStateWait))
      << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();

  // The feature: published first while the loop still fails, then once it connected.
  EXPECT_EQ(DbConnectionStates(),
            (std::vector<std::string>{"SetupRequired/error/Can't connect to DB; check credentials", "Ok/info/"}));

  // The sources line: once for the two cycles without API credentials, once more when the
  // API answered.
  const std::string out = agent.Output();
  EXPECT_EQ(Occurrences(out, "credentials sources:"), 2u) << out;
  EXPECT_EQ(Occurrences(out, "credentials sources: [file] 1 credentials, [file] using catch-all (host,port,user), "
                             "[api] no creds\n"),
            1u)
      << out;
  EXPECT_EQ(Occurrences(out, "credentials sources: [file] 1 credentials, [file] using catch-all (host,port,user), "
                             "[api] mssql (pass)\n"),
            1u)
      << out;

  // The server refused the logins without a password and took the one with it.
  std::vector<std::pair<bool, bool>> logins;  // (password given, accepted)
  for (const auto& l : db_->recorder().logins()) logins.emplace_back(!l.password.empty(), l.accepted);
  ASSERT_GE(logins.size(), 3u);
  EXPECT_EQ(logins[0], std::make_pair(false, false));
  EXPECT_EQ(logins[1], std::make_pair(false, false));
  EXPECT_EQ(logins[2], std::make_pair(true, true));

  // The asserts: each refused cycle alerts, the connection clears it.
  std::vector<std::string> asserts;
  for (const auto& list : Bodies("POST", "/asserts/asserts")) {
    ASSERT_TRUE(list.is_array() && list.size() == 1) << list.dump();
    const auto& a = list[0];
    EXPECT_EQ(a.value("condition", ""), "agent.db.connection");
    EXPECT_EQ(a.value("host", 0), kHost);
    asserts.push_back(std::string(a.value("passed", false) ? "passed" : "failed") + "/" + a.value("severity", "") +
                      "/" + a.value("message", ""));
  }
  const std::string refused =
      "failed/crit/Could not connect to database using provided file credentials: mssql: Login failed for user "
      "'monitor'. (error 18456)";
  EXPECT_EQ(asserts,
            (std::vector<std::string>{refused, refused, "passed/warn/Connected to the database successfully."}));

  // The check-ins: the connection loop's task is never OK before it connected; the check-in
  // sent at once on the connection shows it ended well.
  std::vector<std::string> words;
  for (const auto& body : Bodies("POST", "/agents/qz-mssql-metrics/checkin")) {
    std::string word = "-";
    for (const auto& t : body.value("tasks", nlohmann::json::array())) {
      if (t.value("name", "") == "connectToDB") word = t.value("status", "") + "/" + t.value("event", "");
    }
    words.push_back(word);
  }
  auto done = std::find(words.begin(), words.end(), "ExitedOK/");
  ASSERT_NE(done, words.end());
  EXPECT_NE(done, words.begin()) << "no check-in before the connection";
  for (auto w = words.begin(); w != words.end(); ++w) {
    if (w < done) EXPECT_TRUE(*w == "-" || *w == "Started/" || *w == "Unfinished/") << *w;
    else EXPECT_EQ(*w, "ExitedOK/");
  }
  EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
}

// Three TLS failures the driver reports with one text: a certificate the agent's checks
// refuse, a certificate for another host, and a server that offers no encryption. The log
// line of each says what the driver found (of the last, what the server answered when asked),
// and the three are told apart.
TEST_F(ConnectionE2E, TlsFailuresSayWhatTheDriverFound) {
  struct Case {
    const char* what;
    std::string host;
    tdssim::Encryption encryption;
    const char* mode;
    bool own_ca;  // the server's own CA (else another one)
    std::string reason;
    bool expired = false;  // a certificate of the fixture's CA, out of date
    bool down = false;     // nothing listens at the port
    bool no_ca = false;    // no sslCA: the system's CAs
  } cases[] = {
      {"another CA", "127.0.0.1", tdssim::Encryption::On, "verify-ca", false,
       "the driver logged: Certificate status: 66 (invalid, issuer not known) | handshake failed: Error in the "
       "certificate. | login packet rejected"},
      {"another host", "127.0.0.2", tdssim::Encryption::On, "verify-ca", true,
       "the driver logged: Certificate hostname does not match | handshake failed: Error in the certificate. | login "
       "packet rejected"},
      {"no encryption", "127.0.0.1", tdssim::Encryption::Off, "require", true, ""},
      {"expired", "127.0.0.1", tdssim::Encryption::On, "verify-ca", false,
       "the driver logged: Certificate status: 1026 (invalid, expired) | handshake failed: Error in the certificate. | "
       "login packet rejected",
       true},
      {"down", "127.0.0.1", tdssim::Encryption::On, "verify-ca", true,
       "the driver logged: getsockopt(2) reported: Connection refused | tds_open_socket() failed", false, true},
      {"verify-full without a CA", "127.0.0.1", tdssim::Encryption::On, "verify-full", true,
       "the driver logged: Certificate status: 66 (invalid, issuer not known) | handshake failed: Error in the "
       "certificate. | login packet rejected",
       false, false, true},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db_->stop();
    tdssim::ServerOptions so;
    so.host = c.host;
    so.scenario = tdssim::load_scenario_file(scenario_file_);
    so.scenario.server.encryption = c.encryption;
    so.scenario.logins.accounts = {{"monitor", kSentinel}};
    if (c.expired) {
      testca::CertSpec spec;
      spec.not_before = -48h;
      spec.not_after = -24h;
      auto cert = ca_->Issue(spec, "expired");
      ASSERT_TRUE(cert.ok());
      so.tls_cert_pem = cert->cert_pem;
      so.tls_key_pem = cert->key_pem;
    }
    db_ = std::make_unique<tdssim::Server>(std::move(so));
    db_->start();
    std::ofstream(dir_ + "/server-ca.pem") << db_->ca_pem();
    if (c.down) db_->stop();
    std::ofstream(dir_ + "/creds.json") << R"({"host":")" << c.host << R"(","port":")" << db_->port()
                                        << R"(","user":"monitor","pass":")" << kSentinel
                                        << R"(","sslEnabled":"true","sslMode":")" << c.mode << R"(","sslCA":")"
                                        << (c.no_ca ? "" : dir_ + (c.own_ca ? "/server-ca.pem" : "/ca.pem"))
                                        << R"("})";
    auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"}, {}, "agent" + std::to_string(run++) + ".out");
    ASSERT_TRUE(agent.WaitForOutput("will try up to", kStateWait)) << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
    const std::string out = agent.Output();
    const size_t at = out.find("connection failed for ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    const std::string address = c.host + ":" + std::to_string(db_->port());
    std::string error = c.down ? "net.OpError: dial tcp " + address + ": connection refused or unreachable"
                               : "sql.Error: mssql: Adaptive Server connection failed (" + address + ", state 01000)";
    // The server that has no encryption is asked, and said to have none.
    if (c.reason.empty()) {
      error = "sql.Error: the server at " + address +
              " does not offer the encryption that sslMode \"require\" requires; no login was sent";
      EXPECT_TRUE(db_->recorder().logins().empty());
    }
    EXPECT_NE(line.find("with " + error + (c.reason.empty() ? "" : "; " + c.reason) + "; will try up to"),
              std::string::npos)
        << line;
    EXPECT_TRUE(db_->recorder().logins().empty() || db_->recorder().logins().back().tls != "full");
    EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
  }
}

// Credentials that ask for a checked certificate but get none (an sslMode no one knows, or
// verify-ca without a CA file) connect as before, trusting any certificate, here one of a CA
// the agent was never given: one WARN for the server says so and why. Where the check is
// made, or none was asked for ("require"), nothing is said.
TEST_F(ConnectionE2E, AnUncheckedCertificateIsSaidOncePerServer) {
  struct Case {
    const char* mode;
    bool ca;             // sslCA given: the fixture's CA for the unknown mode, the server's own otherwise
    std::string reason;  // of the WARN, or "" for none
  } cases[] = {
      {"verify_full", true, "sslMode \"verify_full\" is none of disable, require, verify-ca and verify-full"},
      {"verify-ca", false, "sslMode \"verify-ca\" is given without sslCA"},
      {"require", false, ""},
      {"verify-ca", true, ""},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + std::string(c.ca ? " with sslCA" : ""));
    api_->ClearRequests();
    db_->stop();
    tdssim::ServerOptions so;
    so.scenario = tdssim::load_scenario_file(scenario_file_);
    so.scenario.server.encryption = tdssim::Encryption::On;
    so.scenario.logins.accounts = {{"monitor", kSentinel}};
    db_ = std::make_unique<tdssim::Server>(std::move(so));
    db_->start();
    std::ofstream(dir_ + "/server-ca.pem") << db_->ca_pem();
    const std::string known = std::string(c.mode) == "verify-ca" ? "/server-ca.pem" : "/ca.pem";
    std::ofstream(dir_ + "/creds.json") << R"({"host":"127.0.0.1","port":")" << db_->port()
                                        << R"(","user":"monitor","pass":")" << kSentinel
                                        << R"(","sslEnabled":"true","sslMode":")" << c.mode << R"(","sslCA":")"
                                        << (c.ca ? dir_ + known : "") << R"("})";
    auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"}, {}, "tls" + std::to_string(run++) + ".out");
    ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database") > 0; }, kStateWait))
        << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
    ASSERT_FALSE(db_->recorder().logins().empty());
    EXPECT_EQ(db_->recorder().logins().back().tls, "full");
    const std::string out = agent.Output();
    const std::string text = "the certificate of the server at 127.0.0.1:" + std::to_string(db_->port()) +
                             " is not checked, so any certificate is accepted: ";
    if (c.reason.empty()) {
      EXPECT_EQ(out.find(text), std::string::npos) << out;
      continue;
    }
    const std::string line = "[WARN] pid[" + std::to_string(agent.pid()) + "] " + text + c.reason + "\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(text), out.rfind(text)) << "said once: " << out;
  }
}

}  // namespace
}  // namespace qz::e2e
