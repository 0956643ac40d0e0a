/*
 * Checks how a sqlserver URL is parsed into Settings, and how Settings are written out as a driver
 * connection string, a data-source section and a configuration section. Parsing decodes escapes,
 * fills defaults and clamps the dial time-out. Each writer refuses values that could start a
 * setting of its own. Sentinel strings are searched for in error messages to show that refused
 * values, above all passwords, are never echoed back.
 */
#include "platform/sql/dsn.h"

#include <gtest/gtest.h>

namespace qz::sql {
namespace {

TEST(DSN, ReadsEverySetting) {
  // Percent escapes decode (%40 to @, %3A to :, %2F to /), a plus becomes a space, and the
  // brackets around the IPv6 host are dropped.
  auto s = ParseDSN(
      "sqlserver://us%40er:p%40ss%3Aw%2Frd@[fe80::1]:14330?ApplicationIntent=ReadOnly&app+name=JQX&certificate=%2Fetc%2Fca.pem"
      "&database=my+db&dial+timeout=7&encrypt=true&TrustServerCertificate=false");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->user, "us@er");
  EXPECT_EQ(s->password, "p@ss:w/rd");
  EXPECT_EQ(s->host, "fe80::1");
  EXPECT_EQ(s->port, 14330);
  EXPECT_EQ(s->database, "my db");
  EXPECT_EQ(s->app_name, "JQX");
  EXPECT_TRUE(s->read_only);
  EXPECT_EQ(s->dial_timeout.count(), 7);
  // encrypt=true maps to Full, the strictest of the three modes seen here.
  EXPECT_EQ(s->encrypt, Encrypt::Full);
  EXPECT_EQ(s->ca_file, "/etc/ca.pem");
  EXPECT_FALSE(s->trust_server);
}

TEST(DSN, DefaultsAndBounds) {
  // An empty password after the colon still parses; with no port the result is 1433, and with no
  // encrypt setting it is LoginOnly.
  auto s = ParseDSN("sqlserver://u:@db.example");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->port, 1433);
  EXPECT_EQ(s->encrypt, Encrypt::LoginOnly);
  EXPECT_EQ(s->dial_timeout, kDefaultDialTimeout);
  // A zero time-out would let a login hang for ever.
  EXPECT_EQ(ParseDSN("sqlserver://u:p@h:1?dial+timeout=0")->dial_timeout, kDefaultDialTimeout);
  // A time-out above the bound is clamped to kMaxDialTimeout rather than refused.
  EXPECT_EQ(ParseDSN("sqlserver://u:p@h:1?dial+timeout=100000")->dial_timeout, kMaxDialTimeout);
  EXPECT_EQ(ParseDSN("sqlserver://u:p@h:1?encrypt=disable")->encrypt, Encrypt::Disabled);
}

TEST(DSN, RefusesWhatCannotBePassedSafely) {
  const std::string secret = "Sentinel-Pw-7731";
  // The secret is the password in every case, while the fault lies elsewhere: the scheme, a line
  // break or semicolon in the host, the port range, an unbracketed IPv6 address, a blank, line
  // break or hash in the certificate path, an unknown encrypt value, or a bad escape.
  for (std::string dsn : {
           "mysql://u:" + secret + "@h:1",
           "sqlserver://u:" + secret + "@h%0Aport=1:1",
           "sqlserver://u:" + secret + "@h;x=1:1",
           "sqlserver://u:" + secret + "@h:99999",
           "sqlserver://u:" + secret + "@fe80::1:1433",
           "sqlserver://u:" + secret + "@h:1?certificate=%2Ftmp%2Fa+b.pem",
           "sqlserver://u:" + secret + "@h:1?certificate=%2Ftmp%2Fa%0Aca+file%3Dx",
           "sqlserver://u:" + secret + "@h:1?certificate=%2Ftmp%2Fa%23b",
           "sqlserver://u:" + secret + "@h:1?encrypt=maybe",
           "sqlserver://u:%zz" + secret + "@h:1",
       }) {
    auto s = ParseDSN(dsn);
    ASSERT_FALSE(s.ok()) << dsn;
    EXPECT_EQ(s.error().message().find(secret), std::string::npos) << s.error().message();
  }
}

TEST(DSN, BracesEveryValue) {
  Settings s;
  s.user = "u;DRIVER=x";
  s.password = "p{w;Encryption=off";
  s.host = "h";
  s.database = "d{b";
  // Braces keep a semicolon inside a value from starting a new key, and an opening brace inside a
  // value stays literal.
  auto cs = ConnectionString(s, "/drv.so", "qz_conn_1");
  ASSERT_TRUE(cs.ok());
  EXPECT_NE(cs->find("UID={u;DRIVER=x}"), std::string::npos) << *cs;
  EXPECT_NE(cs->find("PWD={p{w;Encryption=off}"), std::string::npos) << *cs;
  EXPECT_NE(cs->find("Database={d{b}"), std::string::npos) << *cs;
  // A NUL byte and a closing brace that would end the braced value early are both refused. The
  // error names the PWD key but never its value.
  for (std::string pw : {std::string("Sentinel\0b", 10), std::string("Sentinel};APP={x")}) {
    s.password = pw;
    auto bad = ConnectionString(s, "/drv.so", "qz_conn_1");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message().find("PWD"), std::string::npos);
    EXPECT_EQ(bad.error().message().find("Sentinel"), std::string::npos);
  }
}

TEST(DSN, DataSourceHoldsEverySettingButTheCredentials) {
  Settings s;
  s.user = "Sentinel-User";
  s.password = "Sentinel-Pw";
  s.host = "h";
  s.database = "d{b};x=1 #y";
  s.app_name = "JQX";
  s.read_only = true;
  // ServerName takes the name passed in, not the host. Braces, semicolons and a hash in the
  // database are written unchanged.
  auto ds = DataSourceSection(s, "/drv.so", "qz_conn_1");
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  EXPECT_NE(ds->find("Driver = /drv.so\n"), std::string::npos) << *ds;
  EXPECT_NE(ds->find("ServerName = qz_conn_1\n"), std::string::npos) << *ds;
  EXPECT_NE(ds->find("Database = d{b};x=1 #y\n"), std::string::npos) << *ds;
  EXPECT_NE(ds->find("APP = JQX\n"), std::string::npos) << *ds;
  EXPECT_EQ(ds->find("Sentinel"), std::string::npos) << *ds;

  // A line break would add a setting of its own; blanks at the ends would be trimmed.
  for (std::string db : {"Sentinel\nServerName = x", "Sentinel\r", " Sentinel", "Sentinel "}) {
    s.database = db;
    auto bad = DataSourceSection(s, "/drv.so", "qz_conn_1");
    ASSERT_FALSE(bad.ok()) << db;
    EXPECT_NE(bad.error().message().find("Database"), std::string::npos);
    EXPECT_EQ(bad.error().message().find("Sentinel"), std::string::npos);
  }
  // The database is cleared so that any error left can only come from the password.
  // CheckCredentials returns an error object that tests true on failure.
  s.database.clear();
  s.password = std::string("Sentinel\0b", 10);
  auto err = CheckCredentials(s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("password"), std::string::npos);
  EXPECT_EQ(err.message().find("Sentinel"), std::string::npos);
}

TEST(DSN, ConfSectionFollowsTheTlsSettings) {
  Settings s;
  s.host = "db.example";
  auto has = [](const std::string& body, const std::string& line) { return body.find("\t" + line + "\n") != std::string::npos; };

  auto plain = *ConfSection(s);
  EXPECT_TRUE(has(plain, "encryption = request"));
  EXPECT_TRUE(has(plain, "text size = 2147483647"));
  EXPECT_TRUE(has(plain, "connect timeout = 15"));
  EXPECT_EQ(plain.find("ca file"), std::string::npos);
  EXPECT_EQ(plain.find("read-only intent"), std::string::npos);
  s.read_only = true;
  EXPECT_TRUE(has(*ConfSection(s), "read-only intent = yes"));
  s.read_only = false;

  s.encrypt = Encrypt::Full;
  s.trust_server = true;
  // Trusting the server under Full encryption leaves out any CA file line.
  auto trust = *ConfSection(s);
  EXPECT_TRUE(has(trust, "encryption = require"));
  EXPECT_EQ(trust.find("ca file"), std::string::npos);

  s.trust_server = false;
  // Without trust and without ca_file, the system store is used and the host name is checked.
  auto system = *ConfSection(s);
  EXPECT_TRUE(has(system, "ca file = system"));
  EXPECT_TRUE(has(system, "check certificate hostname = yes"));

  s.ca_file = "/etc/qz/ca.pem";
  auto ca = *ConfSection(s);
  EXPECT_TRUE(has(ca, "ca file = /etc/qz/ca.pem"));

  // A line break and tab in the host would add a port line to the section, so ConfSection fails.
  s.host = "evil\n\tport = 1";
  EXPECT_FALSE(ConfSection(s).ok());
}

}  // namespace
}  // namespace qz::sql
