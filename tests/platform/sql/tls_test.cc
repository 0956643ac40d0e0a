#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/sql/driver_log.h"
#include "platform/sql/pool.h"
#include "platform/sql/prelogin.h"
#include "simfixture.h"

namespace qz::sql {
namespace {

using testing::StartSim;
using testing::Url;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string("/tmp/qz-sql-tls-XXXXXX");
    ASSERT_TRUE(mkdtemp(dir->data()));
    good = new tdssim::TestPki(tdssim::make_test_pki());
    other = new tdssim::TestPki(tdssim::make_test_pki({"localhost", "127.0.0.1"}, "another CA"));
    wrong_name = new tdssim::TestPki(tdssim::make_test_pki({"db.example"}));
    tdssim::write_text_file(*dir + "/good.pem", good->ca_cert_pem);
    tdssim::write_text_file(*dir + "/other.pem", other->ca_cert_pem);
    tdssim::write_text_file(*dir + "/wrong_name.pem", wrong_name->ca_cert_pem);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(*dir, ignored);
  }
  static std::unique_ptr<tdssim::Server> Sim(const tdssim::TestPki* pki, tdssim::Encryption enc) {
    tdssim::ServerOptions o;
    if (pki) {
      o.tls_cert_pem = pki->server_cert_pem;
      o.tls_key_pem = pki->server_key_pem;
    }
    o.scenario.server.encryption = enc;
    return StartSim(std::move(o));
  }
  static kit::Error PingWith(const tdssim::Server& s, const std::string& settings) {
    auto p = Pool::Open(Url(s, "u", "p", settings));
    if (!p.ok()) return p.error();
    return (*p)->Ping();
  }
  static inline std::string* dir;
  static inline tdssim::TestPki* good;
  static inline tdssim::TestPki* other;
  static inline tdssim::TestPki* wrong_name;
};

TEST_F(TlsTest, LoginOnlyWhenTheServerOffersIt) {
  auto sim = Sim(good, tdssim::Encryption::On);
  EXPECT_FALSE(PingWith(*sim, ""));
  EXPECT_EQ(sim->recorder().logins().back().tls, "login");
}

TEST_F(TlsTest, FullWithTheRightCA) {
  auto sim = Sim(good, tdssim::Encryption::On);
  auto err = PingWith(*sim, "encrypt=true&certificate=" + testing::Escape(*dir + "/good.pem"));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(sim->recorder().logins().back().tls, "full");
}

TEST_F(TlsTest, TrustAnyCertificateOnlyWhenAsked) {
  auto sim = Sim(good, tdssim::Encryption::On);
  EXPECT_FALSE(PingWith(*sim, "encrypt=true&TrustServerCertificate=true"));
  EXPECT_EQ(sim->recorder().logins().back().tls, "full");
}

TEST_F(TlsTest, VerificationFailures) {
  auto sim = Sim(good, tdssim::Encryption::On);
  // Another CA, the system roots (which never hold the test CA) and a certificate for
  // another host name all fail; none falls back to trusting the certificate.
  // Each error carries the reason the driver logged, which its diagnostic records lack.
  const std::string other_ca =
      PingWith(*sim, "encrypt=true&certificate=" + testing::Escape(*dir + "/other.pem")).message();
  const std::string system_roots = PingWith(*sim, "encrypt=true").message();
  auto named = Sim(wrong_name, tdssim::Encryption::On);
  const std::string other_name =
      PingWith(*named, "encrypt=true&certificate=" + testing::Escape(*dir + "/wrong_name.pem")).message();
  for (const auto& l : sim->recorder().logins()) EXPECT_NE(l.tls, "full") << "no login got through";
  EXPECT_TRUE(named->recorder().logins().empty());
  for (const std::string* m : {&other_ca, &system_roots, &other_name}) {
    EXPECT_EQ(m->rfind("mssql: Adaptive Server connection failed (127.0.0.1:", 0), 0u) << *m;
    EXPECT_NE(m->find("; the driver logged: "), std::string::npos) << *m;
    EXPECT_NE(m->find("handshake failed: Error in the certificate."), std::string::npos) << *m;
  }
  EXPECT_NE(other_ca.find("Certificate status: 66 (invalid, issuer not known)"), std::string::npos) << other_ca;
  EXPECT_NE(system_roots.find("Certificate status: 66 (invalid, issuer not known)"), std::string::npos)
      << system_roots;
  EXPECT_NE(other_name.find("Certificate hostname does not match"), std::string::npos) << other_name;
  EXPECT_EQ(other_name.find("Certificate status"), std::string::npos) << other_name;
}

TEST(DriverLog, CertificateStatusMeanings) {
  EXPECT_EQ(driverlog::CertificateStatusText(66), "invalid, issuer not known");
  EXPECT_EQ(driverlog::CertificateStatusText(2050), "invalid, signature check failed");
  EXPECT_EQ(driverlog::CertificateStatusText(1026), "invalid, expired");
  EXPECT_EQ(driverlog::CertificateStatusText(0), "no problem found");
  EXPECT_EQ(driverlog::CertificateStatusText((1u << 30) | 2), "invalid, other flags 0x40000000");
}

// Two pools on one host with other certificate settings: each new connection logs in with
// its own pool's settings, however the two take turns.
TEST_F(TlsTest, PoolsOnOneHostKeepTheirOwnSettings) {
  auto sim = Sim(good, tdssim::Encryption::On);
  auto trusting = Pool::Open(Url(*sim, "u", "p", "encrypt=true&TrustServerCertificate=true"));
  auto strict = Pool::Open(Url(*sim, "u", "p", "encrypt=true&certificate=" + testing::Escape(*dir + "/other.pem")));
  ASSERT_TRUE(trusting.ok() && strict.ok());
  (*trusting)->SetMaxIdle(0);  // every statement on a new connection
  (*strict)->SetMaxIdle(0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE((*trusting)->Ping()) << i;
    EXPECT_TRUE((*strict)->Ping()) << i;
  }
  int full = 0;
  for (const auto& l : sim->recorder().logins()) full += l.tls == "full";
  EXPECT_EQ(full, 3);
}

// The encryption option of a PRELOGIN reply, wherever it stands among the options; anything
// that is not such a reply gives none.
TEST(Prelogin, TheEncryptionOptionOfAReply) {
  const std::string header("\x04\x01\x00\x00\x00\x00\x01\x00", 8);
  // VERSION at 11 (6 bytes), ENCRYPTION at 17 (1 byte), end.
  auto reply = [&](char encryption) {
    return header + std::string("\x00\x00\x0b\x00\x06\x01\x00\x11\x00\x01\xff", 11) +
           std::string("\x0f\x00\x07\xd0\x00\x00", 6) + encryption;
  };
  EXPECT_EQ(ParsePreloginEncryption(reply('\x00')), ServerEncryption::Off);
  EXPECT_EQ(ParsePreloginEncryption(reply('\x01')), ServerEncryption::On);
  EXPECT_EQ(ParsePreloginEncryption(reply('\x02')), ServerEncryption::NotSupported);
  EXPECT_EQ(ParsePreloginEncryption(reply('\x03')), ServerEncryption::Required);
  EXPECT_EQ(ParsePreloginEncryption(reply('\x07')), std::nullopt);
  EXPECT_EQ(ParsePreloginEncryption("\x12" + reply('\x02').substr(1)), std::nullopt);  // not a reply
  EXPECT_EQ(ParsePreloginEncryption(reply('\x02').substr(0, 14)), std::nullopt);         // cut in the table
  EXPECT_EQ(ParsePreloginEncryption(header + std::string("\x01\x00\x40\x00\x01\xff", 6)), std::nullopt);
}

// The driver gives up before the login with its one text; asked on a connection of its own,
// the server answers that it has no encryption, and the error says so.
TEST_F(TlsTest, RequireAgainstAPlainServerFails) {
  auto sim = Sim(nullptr, tdssim::Encryption::Off);
  const auto err = PingWith(*sim, "encrypt=true&TrustServerCertificate=true");
  const std::string refused = err.message();
  EXPECT_EQ(err.code(), kNoEncryption) << refused;
  EXPECT_EQ(refused, "mssql: the server at 127.0.0.1:" + std::to_string(sim->port()) +
                         " offers no encryption, which the connection requires; no login was sent");
  EXPECT_TRUE(sim->recorder().logins().empty());
  EXPECT_FALSE(PingWith(*sim, ""));  // without encrypt the plain server is fine
}

TEST_F(TlsTest, AHostConfigurationCannotChangeTheSettings) {
  // FreeTDS reads ~/.freetds.conf before /etc/freetds/freetds.conf; a [global] there that
  // turns encryption off and points elsewhere must have no effect.
  std::string home = *dir + "/home";
  ASSERT_EQ(system(("mkdir -p " + home).c_str()), 0);
  tdssim::write_text_file(home + "/.freetds.conf", "[global]\n\tencryption = off\n\tport = 1\n\ttext size = 10\n");
  const char* old = getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  auto sim = Sim(good, tdssim::Encryption::On);
  auto err = PingWith(*sim, "encrypt=true&certificate=" + testing::Escape(*dir + "/good.pem"));
  setenv("HOME", saved.c_str(), 1);
  EXPECT_FALSE(err) << err.message();
  ASSERT_FALSE(sim->recorder().logins().empty());
  EXPECT_EQ(sim->recorder().logins().back().tls, "full");
}

}  // namespace
}  // namespace qz::sql
