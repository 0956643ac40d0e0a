/*
 * Tests the showall store and the property helpers that read it. SetVars merges each new set into
 * one shared map, and the gate read by Published, GetVars and GetVarsUntil opens only when a
 * non-empty set arrives. A CurVars value is a snapshot that later merges do not change.
 * ResetForTest runs at the start and end so the shared store begins and ends empty.
 */
#include "agents/qz-mssql-metrics/showall/showall.h"

#include <gtest/gtest.h>

#include <thread>

namespace qz::showall {
namespace {

using namespace std::chrono_literals;

TEST(Store, GateOpensAtTheFirstNonEmptySetAndValuesMerge) {
  ResetForTest();
  // An empty set leaves the gate shut, so the 10 ms bounded wait below returns nothing.
  SetVars({});
  EXPECT_FALSE(Published());
  EXPECT_FALSE(GetVarsUntil(std::chrono::steady_clock::now() + 10ms).has_value());

  std::optional<CurVars> seen;
  // GetVars blocks until the gate opens, so only the SetVars call below can let this thread
  // finish.
  std::thread waiter([&] { seen = GetVars(); });
  SetVars({{"a", "1"}, {"b", "2"}});
  waiter.join();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Get("a"), "1");

  SetVars({{"b", "3"}, {"c", "4"}});
  CurVars v = GetVars();
  // The second set overwrites "b" with 3 and adds "c", while "a" from the first set stays.
  EXPECT_EQ(v.All(), (Vars{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_EQ(seen->Get("b"), "2");  // copies do not follow the store
  ResetForTest();
}

TEST(Properties, ProductVersion) {
  auto v = ProductVersionOf(CurVars(Vars{{"ProductVersion", "15.0.2000.5"}}));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (ProductVersion{"15", "0", "2000", "5"}));
  EXPECT_EQ(v->String(), "15.0.2000.5");
  // Three parts, empty text and five parts all fail with the same message; only four dot-separated
  // parts parse.
  for (const char* bad : {"10.50.1600", "", "1.2.3.4.5"}) {
    auto e = ProductVersionOf(CurVars(Vars{{"ProductVersion", bad}}));
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error().message(), "invalid ProductVersion");
  }
}

TEST(Properties, AmazonRdsAndDatabaseName) {
  EXPECT_TRUE(IsAmazonRDS(CurVars(Vars{{"ServerName", "ec2amaz-4f1k2"}, {"HasRdsadminDatabase", "1"}})));
  EXPECT_FALSE(IsAmazonRDS(CurVars(Vars{{"ServerName", "EC2AMAZ-4F1K2"}, {"HasRdsadminDatabase", "0"}})));
  // A flag of 1 with a different server name is still false, so the name and the flag must both
  // match.
  EXPECT_FALSE(IsAmazonRDS(CurVars(Vars{{"ServerName", "DBHOST"}, {"HasRdsadminDatabase", "1"}})));
  EXPECT_EQ(DatabaseName(1), "SQL Server");
  EXPECT_EQ(DatabaseName(4), "SQL Server");
  EXPECT_EQ(DatabaseName(5), "Azure SQL Database");
  // Codes without a name come back as their decimal text.
  EXPECT_EQ(DatabaseName(8), "8");
  EXPECT_EQ(DatabaseName(0), "0");
}

}  // namespace
}  // namespace qz::showall
