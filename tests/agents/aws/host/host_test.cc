/*
 * Tests how a connection's host is turned into an RDS instance, region and cluster flag, directly
 * or by following CNAME aliases, and how lookup failures and bad identifiers are reported. FakeDns
 * installs a scripted lookup through SetCnameLookup, keeps the previous one and restores it in
 * TearDown, and captures the log so warnings can be checked. `lookups` counts calls, which lets
 * the loop test prove the chain is bounded. When the host is in no known domain, the
 * awsRDSInstanceId and awsRegion credential keys are used instead, and their identifier is checked
 * rule by rule.
 */
#include "agents/aws/host/host.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "support/log_capture.h"

namespace qz::host {
namespace {

using ::testing::HasSubstr;

using Lines = test_support::LogCapture;

// A scripted resolver: name -> canonical name or error; unknown names are their own.
class FakeDns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A scripted error wins over an alias. A name with no entry resolves to itself, which ends the
    // chain.
    old_ = SetCnameLookup([this](const std::string& n) {
      ++lookups;
      if (auto e = errors.find(n); e != errors.end()) return CnameResult{"", e->second};
      auto it = cnames.find(n);
      return CnameResult{it == cnames.end() ? n : it->second, std::nullopt};
    });
    lines = std::make_shared<Lines>();
    log::SetOutput(lines);
  }
  void TearDown() override {
    SetCnameLookup(old_);
    log::SetOutput(nullptr);
  }
  std::map<std::string, std::string> cnames;
  std::map<std::string, LookupError> errors;
  int lookups = 0;
  std::shared_ptr<Lines> lines;
  CnameLookup old_;
};

TEST_F(FakeDns, IdentifiesRdsEndpointsDirectlyAndThroughAliases) {
  // db.corp.example reaches an Aurora cluster endpoint through two aliases. The trailing root dots
  // on the targets must not stop recognition.
  cnames["db.corp.example"] = "alias.corp.example.";
  cnames["alias.corp.example."] = "aurora1.cluster-abc123xyz.eu-west-1.rds.amazonaws.com.";
  cnames["Upper.Corp.Example"] = "AURORA2.CLUSTER-RO-X.US-EAST-1.RDS.AMAZONAWS.COM.";
  struct Case {
    std::string host;
    std::string instance, region;
    bool cluster;
  } cases[] = {
      {"mydb.abc123xyz.eu-west-1.rds.amazonaws.com", "mydb", "eu-west-1", false},
      {"mydb.abc123xyz.eu-west-1.rds.amazonaws.com.", "mydb", "eu-west-1", false},
      {"aurora1.cluster-abc123xyz.eu-west-1.rds.amazonaws.com", "aurora1", "eu-west-1", true},
      {"aurora1.cluster-ro-abc123xyz.us-east-2.rds.amazonaws.com", "aurora1", "us-east-2", true},
      {"mydb.abc123xyz.cn-north-1.rds.amazonaws.com.cn", "mydb", "cn-north-1", false},
      {"aurora1.cluster-abc123xyz.cn-northwest-1.rds.amazonaws.com.cn.", "aurora1", "cn-northwest-1", true},
      {"db.corp.example", "aurora1", "eu-west-1", true},
      // DNS names compare without letter case; the identifier and region come out in lower case.
      {"MyDB.ABC123XYZ.EU-WEST-1.RDS.AMAZONAWS.COM", "mydb", "eu-west-1", false},
      {"Upper.Corp.Example", "aurora2", "us-east-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Only the host key is given. The expected result fills region, instance, the "AWS/RDS"
    // namespace and the cluster flag, and leaves the other fields empty.
    auto info = GetRDSHostInfo({{"host", c.host}});
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(*info, (AWSHostInfo{"", c.region, c.instance, "", "AWS/RDS", c.cluster}));
  }
}

TEST_F(FakeDns, FallsBackToCredentialKeysAndExplainsRefusals) {
  // An address is in no RDS domain, so instance and region come from the credential keys.
  auto ok = GetRDSHostInfo({{"host", "10.0.0.5"}, {"awsRDSInstanceId", "my-db"}, {"awsRegion", "us-east-1"}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (AWSHostInfo{"", "us-east-1", "my-db", "", "AWS/RDS", false}));

  // A missing awsRegion is accepted and leaves the region empty.
  auto no_region = GetRDSHostInfo({{"host", "db.local"}, {"awsRDSInstanceId", "mydb"}});
  ASSERT_TRUE(no_region.ok());
  EXPECT_EQ(no_region->Region, "");

  struct Case {
    std::map<std::string, std::string> creds;
    std::string error;
  } cases[] = {
      {{{"host", "db.local"}, {"awsRDSInstanceId", "1db"}},
       R"(host "db.local" in unrecognized domain and creds[awsRDSInstanceId]="1db": InstanceIdentifier="1db" does not start with a letter)"},
      {{{"host", "db.local"}},
       R"(host "db.local" in unrecognized domain and creds[awsRDSInstanceId]="": InstanceIdentifier is blank)"},
      {{{"host", "x.y.abc.eu-west-1.rds.amazonaws.com"}},
       R"(unexpected RDS host name "x.y.abc.eu-west-1.rds.amazonaws.com" with prefix "x.y.abc.eu-west-1" (4 parts))"},
  };
  for (const auto& c : cases) {
    auto r = GetRDSHostInfo(c.creds);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Rules apply in the order listed, so each input fails only on the first rule it breaks. For
// example, "-db" is refused for its first character, not for its hyphen. Exactly 63 characters
// pass and 64 fail.
TEST(ValidInstanceIdentifier, RulesInOrder) {
  std::string long64(64, 'a');
  struct Case {
    std::string id, error;
  } cases[] = {
      {"my-db", ""},
      {std::string(63, 'a'), ""},
      {"", "InstanceIdentifier is blank"},
      {long64, "InstanceIdentifier=\"" + long64 + "\" too long, len=64>63"},
      {"1db", R"(InstanceIdentifier="1db" does not start with a letter)"},
      {"-db", R"(InstanceIdentifier="-db" does not start with a letter)"},
      {"db-", R"(InstanceIdentifier="db-" ends with a hyphen)"},
      {"my--db", R"(InstanceIdentifier="my--db" contains two consecutive hyphens)"},
      {"my_db", R"(InstanceIdentifier="my_db" contains invalid characters)"},
      {"my db\n", R"(InstanceIdentifier="my db\n" contains invalid characters)"},
  };
  for (const auto& c : cases) EXPECT_EQ(validInstanceIdentifier(c.id).message(), c.error) << c.id;
}

TEST_F(FakeDns, LookupFailuresEndTheChainAndOnlyUnexpectedOnesWarn) {
  errors["quiet.example"] = {"lookup quiet.example: no such host", false};
  errors["loud.example"] = {"lookup loud.example: server misbehaving", true};
  // A failed lookup ends the chain with "". It logs a warning only when the error is marked as
  // unexpected.
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", "quiet.example"), "");
  EXPECT_EQ(lines->Text(), "");
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", "loud.example"), "");
  EXPECT_THAT(lines->Text(), HasSubstr("error resolving CNAME: lookup loud.example: server misbehaving"));

  // The flag alone does not decide: an invalid-name error stays silent even when marked
  // unexpected.
  EXPECT_FALSE(ShouldLogLookupError({"lookup x: invalid domain name", true}));
  EXPECT_FALSE(ShouldLogLookupError({"dnsquery: DNS name does not exist.", false}));
  EXPECT_TRUE(ShouldLogLookupError({"dnsquery: timeout", true}));
}

TEST_F(FakeDns, AliasLoopEndsOutsideTheDomain) {
  cnames["a.example"] = "b.example";
  cnames["b.example"] = "a.example";
  // The two aliases point at each other, so the chain must give up on its own. It ends with ""
  // after far fewer than 100 lookups.
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", "a.example"), "");
  EXPECT_LT(lookups, 100);
  lookups = 0;
  // An empty host returns "" without any lookup.
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", ""), "");
  EXPECT_EQ(lookups, 0);
}

}  // namespace
}  // namespace qz::host
