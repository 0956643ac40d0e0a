#include "agents/qz-mssql-metrics/driver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <mutex>

#include "agents/common/variations.h"
#include "log/log.h"
#include "platform/sql/dsn.h"
#include "tdssim/pki.h"
#include "tdssim/server.h"
#include "support/log_capture.h"

namespace qz::qz_mssql_metrics {
namespace {

using common::Credentials;

// Keeps every line the logger writes, to check what reached the log.
using Capture = test_support::LogCapture;

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<Capture>();
    log::SetOutput(capture);
    log::SetLevel(log::DEBUG);
  }
  void TearDown() override {
    log::SetOutput(nullptr);
    log::SetLevel(log::INFO);
  }
  std::shared_ptr<Capture> capture;
};

// A loopback port with nothing listening on it.
int RefusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

TEST(ConnectionURL, SettingsTable) {
  auto url = [](Credentials c, bool ro = true) {
    auto u = ConnectionURL(c, ro);
    return u.substr(u.find('?') + 1);
  };
  Credentials base = {{"host", "db.example"}, {"port", "1433"}, {"user", "u"}, {"pass", "p"}};

  EXPECT_EQ(ConnectionURL(base, true), "sqlserver://u:p@db.example:1433?app+name=JQX&dial+timeout=15");
  EXPECT_EQ(ConnectionURL(common::Variation(base, {{"host", "fe80::1"}}), true),
            "sqlserver://u:p@[fe80::1]:1433?app+name=JQX&dial+timeout=15");
  EXPECT_EQ(url(common::Variation(base, {{"db", "my db&x=1"}})),
            "ApplicationIntent=ReadOnly&app+name=JQX&database=my+db%26x%3D1&dial+timeout=15");
  EXPECT_EQ(url(common::Variation(base, {{"db", "d"}}), false), "app+name=JQX&database=d&dial+timeout=15");

  struct Tls {
    std::string enabled, mode, ca, want;
  } cases[] = {
      {"TRUE", "require", "", ""},
      {"1", "require", "", ""},
      {"true", "", "", ""},
      {"true", "disable", "", ""},
      {"true", "require", "", "&encrypt=true&TrustServerCertificate=true"},
      {"true", "verify-ca", "", "&encrypt=true&TrustServerCertificate=true"},
      {"true", "verify-ca", "/ca.pem", "&certificate=%2Fca.pem&encrypt=true"},
      // Never trusts any certificate: system roots without sslCA.
      {"true", "verify-full", "", "&encrypt=true"},
      {"true", "verify-full", "/ca.pem", "&certificate=%2Fca.pem&encrypt=true"},
  };
  for (const auto& t : cases) {
    auto c = common::Variation(base, {{"sslEnabled", t.enabled}, {"sslMode", t.mode}, {"sslCA", t.ca}});
    auto got = url(c);
    // Sorted names: TrustServerCertificate < app name < certificate < dial timeout < encrypt.
    std::string want = "app+name=JQX&dial+timeout=15" + t.want;
    if (t.want.find("TrustServerCertificate") != std::string::npos) {
      want = "TrustServerCertificate=true&app+name=JQX&dial+timeout=15&encrypt=true";
    } else if (t.want.find("certificate") != std::string::npos) {
      want = "app+name=JQX&certificate=%2Fca.pem&dial+timeout=15&encrypt=true";
    }
    EXPECT_EQ(got, want) << t.enabled << " " << t.mode << " " << t.ca;
  }

  // Escaped user information reads back exactly; nothing in it can add a setting.
  auto odd = common::Variation(base, {{"user", "a@b:c"}, {"pass", "p@ss:w/rd?&database=x#"}});
  auto parsed = sql::ParseDSN(ConnectionURL(odd, true));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->user, "a@b:c");
  EXPECT_EQ(parsed->password, "p@ss:w/rd?&database=x#");
  EXPECT_EQ(parsed->database, "");
}

TEST(Driver, SetupUserUnsupported) {
  driver d;
  EXPECT_EQ(d.HostType(), "mssql");
  auto [creds, err] = d.SetupUser({}, "");
  EXPECT_FALSE(creds);
  EXPECT_EQ(err.message(), "SetupUser unsupported");
}

TEST(Driver, GoSyntaxMap) {
  EXPECT_EQ(GoSyntaxMap({{"pass", "****"}, {"host", "h\"x"}}), R"(map[string]string{"host":"h\"x", "pass":"****"})");
}

TEST_F(DriverTest, EmptyListGivesEOF) {
  driver d;
  auto r = d.TryConnecting({}, "");
  EXPECT_FALSE(r.pool);
  EXPECT_EQ(r.error.message(), "EOF");
}

TEST_F(DriverTest, FirstFailsSecondPrunedThirdOpens) {
  const std::string sentinel = "Sentinel@Pw:/9f3k";
  tdssim::ServerOptions o;
  o.scenario.logins.accounts = {{"mon", sentinel}};
  tdssim::Server sim(std::move(o));
  sim.start();
  const int refused = RefusedPort();

  // Without a configured port, each binding adds its own port to every local spelling that
  // reaches the server, and the configured host once more with that port: 127.0.0.1:R,
  // localhost:R (where localhost stands for 127.0.0.1 alone; never ::1:R, where the server
  // does not listen), 127.0.0.1:R, 127.0.0.1:S. As a file set the three 127.0.0.1 entries
  // rank first (equal scores keep their order): the first is refused, the second is its copy
  // and is pruned, the third is the simulator.
  const std::string R = std::to_string(refused), S = std::to_string(sim.port());
  Credentials c = {{"host", "127.0.0.1"}, {"user", "mon"}, {"pass", sentinel}, {"db", "master"}, {"source", "file"}};
  std::string bindings = "127.0.0.1:" + R + ",127.0.0.1:" + S;
  auto list = common::PrioritizedEndpointVariations(c, bindings, {}, {});
  ASSERT_GE(list.size(), 3u);
  ASSERT_LE(list.size(), 4u);
  for (const auto& v : list) EXPECT_NE(common::Get(v, "host"), "::1");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(common::Get(list[i], "host"), "127.0.0.1");
  ASSERT_EQ(common::Get(list[0], "port"), R);
  ASSERT_EQ(common::Get(list[1], "port"), R);
  ASSERT_EQ(common::Get(list[2], "port"), S);

  driver d;
  auto r = d.TryConnecting(c, bindings);
  ASSERT_TRUE(r.pool) << r.error.message() << "\n" << capture->Text();
  ASSERT_TRUE(r.creds);
  EXPECT_EQ(common::Get(*r.creds, "port"), std::to_string(sim.port()));
  EXPECT_EQ(r.error.code(), sql::kConnectFailed);  // the first variation's error

  auto text = capture->Text();
  EXPECT_NE(text.find("connection failed for mon:****@127.0.0.1:" + R + "/master with net.OpError: "), std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("; will try up to {} variations to find usable connection parameters", list.size() - 1)),
            std::string::npos);
  EXPECT_NE(text.find("Connection refused trying to connect to 127.0.0.1:" + R), std::string::npos);
  EXPECT_EQ(text.find("(variation 1)"), std::string::npos) << "the pruned variation is never tried";
  EXPECT_NE(text.find("(variation 2) authenticated with creds mon:****@127.0.0.1:" + S + "/master"), std::string::npos)
      << text;
  EXPECT_NE(text.find("trying credentials: map[string]string{"), std::string::npos);
  EXPECT_EQ(text.find(sentinel), std::string::npos) << text;
  r.pool->Close();
}

// What the server saw of each login: the application name "JQX" and, as the server name,
// the host dialled, whatever the user name, password and database hold.
TEST_F(DriverTest, LoginsNameTheApplicationAndTheHostDialled) {
  struct Case {
    std::string user, pass, db;
  } cases[] = {
      {"mon1", "pw", ""},
      {"mon2", "pw", "master"},
      {"mo}n3", "p{w}", ""},
      {"m;o=n4", "p;w=x{", "my db"},
      {"mon5", "Sentinel}Pw{;=@x}", "d}b;e=f"},
  };
  tdssim::ServerOptions o;
  for (const auto& c : cases) o.scenario.logins.accounts[c.user] = c.pass;
  tdssim::Server sim(std::move(o));
  sim.start();
  driver d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Credentials creds = {{"host", "127.0.0.1"}, {"port", std::to_string(sim.port())}, {"user", c.user},
                         {"pass", c.pass},      {"db", c.db},                         {"source", "file"}};
    auto r = d.TryConnecting(creds, "");
    ASSERT_TRUE(r.pool) << r.error.message();
    r.pool->Close();
    auto login = sim.recorder().logins().back();
    EXPECT_TRUE(login.accepted);
    EXPECT_EQ(login.app, "JQX");
    EXPECT_EQ(login.server_name, "127.0.0.1");
    EXPECT_EQ(login.user, c.user);
    EXPECT_EQ(login.password, c.pass);
    EXPECT_EQ(login.database, c.db);
    EXPECT_EQ(login.read_only_intent, !c.db.empty());
  }
}

// A gateway that routes on the login's server name refuses every variation but the one
// that names a host it knows; that one logs in, naming it.
TEST_F(DriverTest, GatewayLetsInTheVariationNamingItsHost) {
  tdssim::ServerOptions o;
  o.scenario.logins.server_names = {"localhost"};
  tdssim::Server sim(std::move(o));
  sim.start();
  Credentials creds = {{"host", "127.0.0.1"}, {"port", std::to_string(sim.port())}, {"user", "mon"},
                       {"pass", "pw"},        {"source", "file"}};
  // The server's binding adds the other spelling of the loopback host that reaches it:
  // localhost, where it stands for 127.0.0.1 alone.
  auto localhost = common::SystemResolver()("localhost");
  if (localhost != std::vector<std::string>{"127.0.0.1"}) {
    GTEST_SKIP() << "localhost stands for more than 127.0.0.1 here, so it is no variation of it";
  }
  driver d;
  auto r = d.TryConnecting(creds, "127.0.0.1:" + std::to_string(sim.port()));
  ASSERT_TRUE(r.pool) << r.error.message() << "\n" << capture->Text();
  ASSERT_TRUE(r.creds);
  EXPECT_EQ(common::Get(*r.creds, "host"), "localhost");
  EXPECT_EQ(r.error.code(), 40532);  // the first variation's error
  EXPECT_FALSE(r.pool->Ping());
  r.pool->Close();

  auto logins = sim.recorder().logins();
  ASSERT_GE(logins.size(), 2u);
  EXPECT_EQ(logins.front().server_name, "127.0.0.1");
  EXPECT_FALSE(logins.front().accepted);
  for (const auto& l : logins) {
    EXPECT_EQ(l.accepted, l.server_name == "localhost") << l.server_name;
    EXPECT_EQ(l.app, "JQX");
  }
}

}  // namespace
}  // namespace qz::qz_mssql_metrics
