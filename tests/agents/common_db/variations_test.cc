/*
 * Tests how one set of credentials grows into a list of endpoints to try, and how that list is
 * ranked and pruned. EndpointVariations adds host and port spellings taken from the server's
 * bindings, keeping only those the bound server listens on, with a resolver supplying what names
 * stand for. PrioritizedEndpointVariations orders the same set, and the scoring functions are
 * checked on their own. PruneEndpoints empties later entries after a failed connection, judged by
 * error code alone. Binding parsing, credential variations and masked logging are also covered.
 */
#include "agents/common/variations.h"

#include <set>

#include <gtest/gtest.h>

#include "platform/sql/errors.h"

namespace qz::common {
namespace {

using HP = std::pair<std::string, std::string>;

// Reduces a list to its host and port pairs, in order, for comparisons.
std::vector<HP> HostPorts(const std::vector<Credentials>& list) {
  std::vector<HP> out;
  for (const auto& c : list) out.emplace_back(Get(c, "host"), Get(c, "port"));
  return out;
}

// Every key is filled so tests can check that variations keep the other keys; source defaults to
// "file".
Credentials Creds(std::string host, std::string port, std::string source = "file") {
  return {{"host", host}, {"port", port}, {"user", "u"}, {"pass", "p"}, {"db", "d"}, {"source", source}};
}

// The resolver of a host whose localhost stands for both loopback addresses, as Debian's
// /etc/hosts has it; every other name stands for nothing.
std::vector<std::string> BothLoopbacks(const std::string& host) {
  if (host == "localhost") return {"127.0.0.1", "::1"};
  return {};
}
std::vector<std::string> IPv4Loopback(const std::string& host) {
  if (host == "localhost") return {"127.0.0.1"};
  return {};
}

TEST(Variations, HostVariations) {
  EXPECT_EQ(hostVariations(""), std::vector<std::string>{});
  EXPECT_EQ(hostVariations("db.example"), std::vector<std::string>{"db.example"});
  EXPECT_EQ(hostVariations("0.0.0.0"), (std::vector<std::string>{"127.0.0.1", "::1", "localhost"}));
  EXPECT_EQ(hostVariations("localhost"), (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  EXPECT_EQ(hostVariations("::1"), (std::vector<std::string>{"::1", "127.0.0.1", "localhost"}));
}

TEST(Variations, ParseBindingsTakesTheLastColon) {
  // "garbage" has no colon and is dropped; the bracketed IPv6 host keeps its brackets.
  auto b = parseBindings("[::1]:1433,garbage,10.0.0.7:14330");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], (hostport{"[::1]", "1433"}));
  EXPECT_EQ(b[1], (hostport{"10.0.0.7", "14330"}));
}

TEST(Variations, LocalhostWithoutBindingsIsAlone) {
  // With no bindings and no resolver nothing is added.
  auto list = PrioritizedEndpointVariations(Creds("localhost", "1433"), "", {}, {});
  EXPECT_EQ(HostPorts(list), (std::vector<HP>{{"localhost", "1433"}}));
}

TEST(Variations, LocalhostWithWildcardBinding) {
  auto c = Creds("localhost", "1433");
  // The IPv4 wildcard does not listen on ::1.
  EXPECT_EQ(HostPorts(EndpointVariations(c, "0.0.0.0:1433", BothLoopbacks)),
            (std::vector<HP>{{"localhost", "1433"}, {"127.0.0.1", "1433"}}));
  EXPECT_EQ(HostPorts(EndpointVariations(c, "0.0.0.0:1433,[::]:1433", BothLoopbacks)),
            (std::vector<HP>{{"localhost", "1433"}, {"127.0.0.1", "1433"}, {"::1", "1433"}}));
  auto ranked = PrioritizedEndpointVariations(c, "0.0.0.0:1433", {}, {}, BothLoopbacks);
  EXPECT_EQ(HostPorts(ranked).front(), (HP{"127.0.0.1", "1433"}));
  // Every other key survives.
  EXPECT_EQ(Get(ranked.front(), "user"), "u");
  EXPECT_EQ(Get(ranked.front(), "db"), "d");
}

TEST(Variations, RemoteHostWithBinding) {
  auto c = Creds("db.example", "1433");
  // 10.0.0.7:1433 is dropped: the server does not listen there, anyone else may.
  EXPECT_EQ(HostPorts(EndpointVariations(c, "10.0.0.7:14330")),
            (std::vector<HP>{{"db.example", "1433"}, {"db.example", "14330"}, {"10.0.0.7", "14330"}}));
  // The bound address on the bound port ranks first.
  auto ranked = PrioritizedEndpointVariations(c, "10.0.0.7:14330", {}, {});
  EXPECT_EQ(HostPorts(ranked).front(), (HP{"10.0.0.7", "14330"}));
}

TEST(Variations, Port4567IgnoredAmongSeveral) {
  auto c = Creds("db.example", "1433");
  // While another binding is present, no variation uses port 4567; when it is the only binding, it
  // is used.
  auto both = HostPorts(EndpointVariations(c, "10.0.0.7:1433,10.0.0.7:4567"));
  for (const auto& hp : both) EXPECT_NE(hp.second, "4567");
  auto alone = HostPorts(EndpointVariations(c, "10.0.0.7:4567"));
  EXPECT_NE(std::find(alone.begin(), alone.end(), HP{"10.0.0.7", "4567"}), alone.end());
}

// A spelling the operator did not write is tried only where it reaches the bound server:
// every address it stands for is one the bindings listen on with its port. Never from one
// loopback address to another family's, never to an address the server does not listen on.
TEST(Variations, OnlyAddressesTheBoundServerListensOn) {
  struct Case {
    const char* what;
    std::string host, port, bindings;
    HostResolver resolve;
    std::vector<HP> want;
  } cases[] = {
      {"IPv4 loopback, localhost standing for both", "127.0.0.1", "1433", "127.0.0.1:1433", BothLoopbacks,
       {{"127.0.0.1", "1433"}}},
      {"IPv4 loopback, localhost standing for it alone", "127.0.0.1", "1433", "127.0.0.1:1433", IPv4Loopback,
       {{"127.0.0.1", "1433"}, {"localhost", "1433"}}},
      {"both loopbacks bound", "127.0.0.1", "1433", "127.0.0.1:1433,[::1]:1433", BothLoopbacks,
       {{"127.0.0.1", "1433"}, {"::1", "1433"}, {"localhost", "1433"}}},
      {"IPv6 loopback", "::1", "1433", "[::1]:1433", IPv4Loopback, {{"::1", "1433"}}},
      {"IPv6 wildcard: not taken for IPv4", "::1", "1433", "[::]:1433", BothLoopbacks, {{"::1", "1433"}}},
      {"IPv6 wildcard from IPv4", "127.0.0.1", "1433", "[::]:1433", BothLoopbacks,
       {{"127.0.0.1", "1433"}, {"::1", "1433"}}},
      {"another port: only the one listened on", "localhost", "1433", "0.0.0.0:1500", BothLoopbacks,
       {{"localhost", "1433"}, {"127.0.0.1", "1500"}}},
      {"the configured host on the server's port", "127.0.0.1", "1433", "127.0.0.1:1500", BothLoopbacks,
       {{"127.0.0.1", "1433"}, {"127.0.0.1", "1500"}}},
      {"a name that resolves nowhere", "127.0.0.1", "1433", "127.0.0.1:1433",
       [](const std::string&) { return std::vector<std::string>{}; }, {{"127.0.0.1", "1433"}}},
  };
  // Each case is traced by its name, and the wanted order is the order EndpointVariations
  // produces.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HostPorts(EndpointVariations(Creds(c.host, c.port), c.bindings, c.resolve)), c.want);
    // The ranking keeps the same set.
    auto ranked = HostPorts(PrioritizedEndpointVariations(Creds(c.host, c.port), c.bindings, {}, {}, c.resolve));
    // Compared as sets: ranking may reorder endpoints but never add or drop one.
    EXPECT_EQ(std::set<HP>(ranked.begin(), ranked.end()), std::set<HP>(c.want.begin(), c.want.end()));
  }
}

TEST(Variations, ApiSetsGetNoBindingScoreUnlessEnvironment) {
  const std::string bindings = "10.0.0.7:14330";
  // A set from source "mssql-cred" keeps its configured endpoint first despite the binding, while
  // one from "environment" puts the bound endpoint first.
  auto api = PrioritizedEndpointVariations(Creds("db.example", "1433", "mssql-cred"), bindings, {}, {});
  EXPECT_EQ(HostPorts(api).front(), (HP{"db.example", "1433"}));
  auto env = PrioritizedEndpointVariations(Creds("db.example", "1433", "environment"), bindings, {}, {});
  EXPECT_EQ(HostPorts(env).front(), (HP{"10.0.0.7", "14330"}));
}

TEST(Variations, AllEmptyKeepsConstructionOrder) {
  Credentials c = {{"source", "file"}};
  // With no host or port, only the bindings supply endpoints, and the ranking must keep the order
  // in which they were built.
  auto built = EndpointVariations(c, "10.0.0.7:1433,0.0.0.0:1500");
  auto ranked = PrioritizedEndpointVariations(c, "10.0.0.7:1433,0.0.0.0:1500", {}, {});
  EXPECT_EQ(HostPorts(ranked), HostPorts(built));
  EXPECT_FALSE(ranked.empty());
}

TEST(Variations, Scores) {
  auto c = Creds("db.example", "1433");
  EXPECT_EQ(endpointScoreAPI(c, c), 256u + 1 + 48);
  EXPECT_EQ(endpointScoreAPI(c, Variation(c, {{"host", "10.0.0.7"}})), 64u + 1 + 48);
  EXPECT_EQ(endpointScoreAPI(c, Variation(c, {{"host", "::1"}, {"port", "1"}})), 0u + 48);
  EXPECT_EQ(endpointScoreAPI(c, Variation(c, {{"host", "localhost"}, {"pass", "x"}})), 192u + 1 + 32);
  EXPECT_EQ(endpointScoreAPI(c, Variation(c, {{"user", "v"}, {"pass", ""}})), 256u + 1 + 16);
  auto local = Creds("0.0.0.0", "1433");
  EXPECT_EQ(endpointScoreAPI(local, local), 8u + 1 + 48);

  EXPECT_EQ(endpointScoreBinding("0.0.0.0:1433", Creds("127.0.0.1", "1433")), 1u + 16 + 32);
  EXPECT_EQ(endpointScoreBinding("0.0.0.0:1433", Creds("localhost", "1433")), 1u + 4 + 32);
  EXPECT_EQ(endpointScoreBinding("10.0.0.7:1433", Creds("10.0.0.7", "1500")), 2u);
  // A port out of range never matches.
  auto m = hostPortMatchesBinding("10.0.0.7:70000,10.0.0.7:1433", "10.0.0.7", "70000");
  EXPECT_TRUE(m.host);
  EXPECT_FALSE(m.port);
  EXPECT_FALSE(m.both);
}

TEST(Variations, CredentialVariations) {
  Credentials v = {{"host", "h"}, {"user", "u"}, {"pass", "p"}};
  EXPECT_EQ(credentialVariations(v, {}, {}).size(), 1u);
  // Without a user or pass there is no variation at all.
  EXPECT_TRUE(credentialVariations({{"host", "h"}}, {}, {}).empty());
  // There must be four entries, checked before indexing, and the last pairs user w with pass q.
  auto more = credentialVariations(v, {"u", "w"}, {"q"});
  ASSERT_EQ(more.size(), 4u);
  EXPECT_EQ(Get(more[3], "user"), "w");
  EXPECT_EQ(Get(more[3], "pass"), "q");
}

TEST(Variations, PruneByErrorCode) {
  std::vector<Credentials> list = {Creds("127.0.0.1", "1433"), Creds("localhost", "1433"), Creds("127.0.0.1", "1433"),
                                   Creds("127.0.0.1", "14330")};
  auto copy = list;
  // kConnectFailed on entry 0 empties only later entries with its exact host and port: entry 2,
  // but neither localhost:1433 nor port 14330. Entries are emptied in place, so indices stay
  // valid.
  PruneEndpoints(copy, 0, kit::Error("whatever the text", sql::kConnectFailed));
  EXPECT_FALSE(copy[1].empty());
  EXPECT_TRUE(copy[2].empty());
  EXPECT_FALSE(copy[3].empty());

  copy = list;
  PruneEndpoints(copy, 0, kit::Error("connection refused", 0));  // text alone never prunes
  for (const auto& c : copy) EXPECT_FALSE(c.empty());

  copy = list;
  PruneEndpoints(copy, 2, kit::Error("lookup failed", sql::kUnknownHost));
  EXPECT_FALSE(copy[0].empty());  // earlier entries are never touched
  EXPECT_TRUE(copy[3].empty());

  copy = list;
  // A login failure prunes nothing.
  PruneEndpoints(copy, 0, kit::Error("Login failed", sql::kLoginFailed));
  for (const auto& c : copy) EXPECT_FALSE(c.empty());

  // A dial nothing answered may be answered the next time: no refusal.
  copy = list;
  PruneEndpoints(copy, 0, kit::Error("dial tcp 127.0.0.1:1433: timed out after 15s", sql::kConnectTimeout));
  for (const auto& c : copy) EXPECT_FALSE(c.empty());
}

TEST(Variations, Masking) {
  Credentials nopass = {{"user", "u"}, {"host", "h"}, {"port", "1"}, {"db", "d"}};
  // With no pass key none is added, yet the DSN still shows *** in its place.
  EXPECT_EQ(MaskPass(nopass).count("pass"), 0u);
  EXPECT_EQ(LoggingDSN(nopass), "u:***@h:1/d");
  EXPECT_EQ(Get(MaskPass({{"pass", ""}}), "pass"), "***");
  // An empty password masks as *** and a non-empty one as ****.
  EXPECT_EQ(Get(MaskPass({{"pass", "s3cret"}}), "pass"), "****");
  // Without a db the DSN ends in a bare slash.
  EXPECT_EQ(LoggingDSN({{"user", "u"}, {"pass", "s3cret"}, {"host", "h"}, {"port", "1"}}), "u:****@h:1/");
}

}  // namespace
}  // namespace qz::common
