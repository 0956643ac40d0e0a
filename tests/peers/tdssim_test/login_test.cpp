// Logins through the real FreeTDS ODBC driver: what the simulator records, the
// three encryption modes and certificate checks, refused logins and the
// connection limit.
#include <gtest/gtest.h>

#include "fixture.h"
#include "tdssim/pki.h"

namespace qz::tdssim::testing {
namespace {

using LoginTest = SimTest;

// The password holds ';' and a space, and conn_str wraps it in braces. The recorded password must
// come back byte for byte, which shows the quoting survives the trip.
TEST_F(LoginTest, PlainLoginIsRecordedAndAnswersBuiltins) {
  start();
  Conn c;
  ASSERT_TRUE(c.connect(cs("monitor", "pa;ss w0rd!", "Encryption=off;APP=qz-test;ApplicationIntent=ReadOnly;")))
      << c.diag().text;
  ASSERT_TRUE(c.exec("SELECT @@SPID AS spid, SERVERPROPERTY('ProductVersion') AS v, DB_NAME()")) << c.diag().text;
  ASSERT_EQ(c.rows().size(), 1u);
  // DB_NAME() has no alias, so the driver reports its column name as empty.
  EXPECT_EQ(c.column_names, (std::vector<std::string>{"spid", "v", ""}));
  EXPECT_EQ(c.rows()[0][1], "15.0.2000.5");
  EXPECT_EQ(c.rows()[0][2], "master");

  auto logins = server_->recorder().logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].user, "monitor");
  EXPECT_EQ(logins[0].password, "pa;ss w0rd!");
  EXPECT_EQ(logins[0].database, "master");
  EXPECT_EQ(logins[0].app, "qz-test");
  EXPECT_TRUE(logins[0].read_only_intent);
  EXPECT_EQ(logins[0].tls, "none");
  EXPECT_TRUE(logins[0].accepted);
}

TEST_F(LoginTest, UseChangesTheDatabase) {
  start();
  Conn c;
  ASSERT_TRUE(c.connect(cs())) << c.diag().text;
  ASSERT_TRUE(c.exec("USE [tempdb]")) << c.diag().text;
  ASSERT_TRUE(c.exec("select db_name()")) << c.diag().text;
  EXPECT_EQ(c.rows().at(0).at(0), "tempdb");
}

TEST_F(LoginTest, Ipv6Loopback) {
  ServerOptions o;
  o.host = "::1";
  start(std::move(o));
  Conn c;
  // Passes the IPv6 literal straight to conn_str, with the default Encryption=off.
  ASSERT_TRUE(c.connect(conn_str("::1", server_->port(), "u", "p"))) << c.diag().text;
  ASSERT_TRUE(c.exec("select @@servername"));
  EXPECT_EQ(c.rows().at(0).at(0), "TDSSIM");
}

// Only the listed account is accepted. A wrong password fails with native error 18456, and both
// attempts are recorded in order, first refused and then accepted.
TEST_F(LoginTest, RefusedLoginGives18456) {
  ServerOptions o;
  o.scenario.logins.accounts = {{"monitor", "right"}};
  start(std::move(o));
  Conn bad;
  EXPECT_FALSE(bad.connect(cs("monitor", "wrong")));
  EXPECT_EQ(bad.diag().native, 18456);
  EXPECT_NE(bad.diag().text.find("Login failed for user 'monitor'"), std::string::npos) << bad.diag().text;
  Conn good;
  EXPECT_TRUE(good.connect(cs("monitor", "right"))) << good.diag().text;
  auto logins = server_->recorder().logins();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_FALSE(logins[0].accepted);
  EXPECT_TRUE(logins[1].accepted);
}

// refuse_first = 2 turns away the first two logins with 18456 even for any credentials, and lets
// the third through.
TEST_F(LoginTest, RefuseFirstLogins) {
  ServerOptions o;
  o.scenario.logins.refuse_first = 2;
  start(std::move(o));
  for (int i = 0; i < 2; ++i) {
    Conn c;
    EXPECT_FALSE(c.connect(cs()));
    EXPECT_EQ(c.diag().native, 18456);
  }
  Conn c;
  EXPECT_TRUE(c.connect(cs())) << c.diag().text;
}

// With max_connections = 1 and the first connection still open, the second is refused with native
// error 17809.
TEST_F(LoginTest, ConnectionLimit) {
  ServerOptions o;
  o.scenario.server.max_connections = 1;
  start(std::move(o));
  Conn first, second;
  ASSERT_TRUE(first.connect(cs())) << first.diag().text;
  EXPECT_FALSE(second.connect(cs()));
  EXPECT_EQ(second.diag().native, 17809);
}

class TlsLoginTest : public SimTest {
 protected:
  // Writes the test PKI's CA and the CA of an unrelated PKI to the temp dir, so a test can point
  // FreeTDS at either one.
  void SetUp() override {
    SimTest::SetUp();
    pki_ = make_test_pki();
    write_text_file(dir_.file("ca.pem"), pki_.ca_cert_pem);
    TestPki other = make_test_pki({"localhost"}, "some other CA");
    write_text_file(dir_.file("other-ca.pem"), other.ca_cert_pem);
  }
  // A nullopt mode leaves the scenario's encryption setting at its default; only the certificate
  // and key are set.
  Server& start_tls(std::optional<Encryption> mode = std::nullopt) {
    ServerOptions o;
    o.tls_cert_pem = pki_.server_cert_pem;
    o.tls_key_pem = pki_.server_key_pem;
    o.scenario.server.encryption = mode;
    return start(std::move(o));
  }
  // Connects through the [tdssim] section holding these lines.
  bool login_and_query(const std::string& conf_lines, Diag* d = nullptr) {
    // The section needs the server's host and port, so this must run after start; use_freetds_conf
    // writes no [tdssim] section while server_ is unset.
    use_freetds_conf(conf_lines);
    Conn c;
    // Success needs the query too, so a login followed by a broken session still counts as
    // failure.
    bool ok = c.connect(section_cs("u", "secret")) && c.exec("select @@version");
    if (d) *d = c.diag();
    return ok;
  }
  TestPki pki_;
};

TEST_F(TlsLoginTest, LoginOnlyEncryption) {
  start_tls();
  Diag d;
  // "request" with no CA file encrypts only the login, and the recorder reports that as "login".
  ASSERT_TRUE(login_and_query("\tencryption = request\n", &d)) << d.text;
  auto logins = server_->recorder().logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].tls, "login");
  EXPECT_EQ(logins[0].password, "secret");
}

TEST_F(TlsLoginTest, FullEncryptionWithTheRightCa) {
  start_tls();
  Diag d;
  // "require" with the matching CA and a hostname check gives full encryption. The last recorded
  // statement shows the query reached the server over that link.
  ASSERT_TRUE(login_and_query("\tencryption = require\n\tca file = " + dir_.file("ca.pem") +
                              "\n\tcheck certificate hostname = yes\n",
                              &d))
      << d.text;
  auto logins = server_->recorder().logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].tls, "full");
  EXPECT_EQ(server_->recorder().statements().back(), "select @@version");
}

TEST_F(TlsLoginTest, ForcedEncryptionServer) {
  // A forcing server turns a client's "request" into full encryption.
  start_tls(Encryption::Force);
  Diag d;
  ASSERT_TRUE(login_and_query("\tencryption = request\n", &d)) << d.text;
  EXPECT_EQ(server_->recorder().logins().at(0).tls, "full");
}

TEST_F(TlsLoginTest, WrongCaFails) {
  start_tls();
  // The certificate check fails during the handshake, before any login packet, so nothing is
  // recorded.
  EXPECT_FALSE(login_and_query("\tencryption = require\n\tca file = " + dir_.file("other-ca.pem") + "\n"));
  EXPECT_TRUE(server_->recorder().logins().empty());
}

TEST_F(TlsLoginTest, RequireAgainstAPlainServerFails) {
  ServerOptions o;
  // Without a certificate the server cannot do TLS, so "require" fails before a login is recorded.
  o.scenario.server.encryption = Encryption::Off;  // no certificate at all
  start(std::move(o));
  EXPECT_FALSE(login_and_query("\tencryption = require\n"));
  EXPECT_TRUE(server_->recorder().logins().empty());
}

TEST_F(TlsLoginTest, HostnameMismatchFails) {
  // Reissues the PKI for a name other than the section's host. ca.pem is rewritten because SetUp
  // wrote the previous CA.
  pki_ = make_test_pki({"db.example.test"});
  write_text_file(dir_.file("ca.pem"), pki_.ca_cert_pem);
  start_tls();
  EXPECT_FALSE(login_and_query("\tencryption = require\n\tca file = " + dir_.file("ca.pem") +
                               "\n\tcheck certificate hostname = yes\n"));
}

}  // namespace
}  // namespace qz::tdssim::testing
