// Every endpoint once against fakeapi over HTTPS: method, path, query, headers and the
// inflated body against its golden JSON text.
#include <functional>

#include <gtest/gtest.h>

#include "api-client/client.h"
#include "fakeapi/harness.h"
#include "platform/http/gzip.h"

namespace qz::api_client {
namespace {

using fakeapi::Harness;

// Agent name placed in every agent path, as in /hosts/5/agents/qz-mssql-metrics/checkin.
constexpr const char* kAgent = "qz-mssql-metrics";

// One endpoint call and the request it must produce. route leaves out the /api/v2 prefix the test
// adds, gzip says whether Content-Encoding must be "gzip", and accept defaults to JSON.
struct EndpointCase {
  std::string name;
  std::function<Reply(Client&)> call;
  std::string method;
  std::string route;
  std::string query;
  std::string content_type;  // of the request
  bool gzip;
  std::string body;          // golden, inflated
  std::string accept = "application/json";
};

// Each case must make exactly one request. Lambdas that read a result also check it against what
// the harness is set to serve.
std::vector<EndpointCase> Cases() {
  std::vector<EndpointCase> v;
  v.push_back({"CheckIn",
               [](Client& c) {
                 AgentStatus s{42, "1.8.429", 1700000000, "abc", 1700000060,
                               std::vector<AgentTaskStatus>{{"SendLoop", "OK", "", 1700000059}}};
                 return c.Agents.CheckIn(5, kAgent, s);
               },
               "POST", "/hosts/5/agents/qz-mssql-metrics/checkin", "", "application/json", true,
               R"({"pid":42,"version":"1.8.429","started":1700000000,"sha":"abc","ts":1700000060,)"
               R"("tasks":[{"name":"SendLoop","status":"OK","event":"","ts":1700000059}]})"});
  v.push_back({"PublishFeatures",
               [](Client& c) {
                 std::vector<AgentFeature> f{{"DB Connection", "d", "Ok", "info", "", {}, 1700000000},
                                             {"Query Samples", "q", "TemporaryFailure", "warn", "x<y&z>", {{"a", "1"}}, 1700000001}};
                 return c.Agents.PublishFeatures(5, kAgent, f);
               },
               "POST", "/hosts/5/agents/qz-mssql-metrics/features", "", "application/json", true,
               R"([{"name":"DB Connection","description":"d","state":"Ok","severity":"info","extra":"","ts":1700000000},)"
               R"({"name":"Query Samples","description":"q","state":"TemporaryFailure","severity":"warn",)"
               R"("extra":"x\u003cy\u0026z\u003e","attributes":{"a":"1"},"ts":1700000001}])"});
  v.push_back({"GetConfig",
               [](Client& c) {
                 StringMap out;
                 Reply r = c.Agents.GetConfig(5, kAgent, &out);
                 // These values come from the SetConfig call in the test body.
                 EXPECT_EQ(out, (StringMap{{"api-uri", "https://x"}, {"log-level", "6"}}));
                 return r;
               },
               "GET", "/hosts/5/agents/qz-mssql-metrics/config", "", "application/json", true, "{}"});
  // Golden text shows the masking. A sensitive value and a non-empty value under a "secret-" name
  // become "secret", while secret-y stays "" and "mysecret" is not masked. The user and password
  // in proxy-uri become "xxxxx". An empty source and a false sensitive flag are omitted, an unset
  // value is null, and the query carries version=1.
  v.push_back({"ReportConfig",
               [](Client& c) {
                 ConfigData d;
                 d.Elems["api-token"] = {"tok", "cmdline", true};
                 d.Elems["host-id"] = {"5", "cmdline", false};
                 d.Elems["mysecret"] = {"plain", "", false};
                 d.Elems["proxy-uri"] = {"http://u:pw@proxy:3128", "environ", false};
                 d.Elems["secret-x"] = {"s", "", false};
                 d.Elems["secret-y"] = {"", "", false};
                 d.Elems["unset"] = {std::nullopt, "", false};
                 return c.Agents.ReportConfig(5, kAgent, d);
               },
               "PUT", "/hosts/5/agents/qz-mssql-metrics/config/current", "version=1", "application/json", true,
               R"({"Elems":{"api-token":{"value":"secret","source":"cmdline","sensitive":true},)"
               R"("host-id":{"value":"5","source":"cmdline"},"mysecret":{"value":"plain"},)"
               R"("proxy-uri":{"value":"http://xxxxx@proxy:3128","source":"environ"},)"
               R"("secret-x":{"value":"secret"},"secret-y":{"value":""},"unset":{"value":null}}})"});
  v.push_back({"SendProfile",
               [](Client& c) { return c.Agents.SendProfile(5, kAgent, "heap", std::string("\x01\x02" "abc", 5)); },
               "POST", "/hosts/5/agents/qz-mssql-metrics/profiles/heap", "", "application/json", true,
               R"("AQJhYmM=")"});
  v.push_back({"SetStorageValue",
               [](Client& c) {
                 // The length 4 is given because of the leading NUL; built from the pointer alone,
                 // the string would be empty. Storage bodies go as application/octet-stream,
                 // uncompressed, with the expiry in the query.
                 return c.Agents.SetStorageValue(5, kAgent, kDeadlockStorageKey, std::string("\0bin", 4), 1700003600);
               },
               "PUT", "/hosts/5/agents/qz-mssql-metrics/storage/deadlocks.buffer.state", "expires=1700003600",
               "application/octet-stream", false, std::string("\0bin", 4)});
  v.push_back({"GetStorageValue",
               [](Client& c) {
                 std::string out;
                 Reply r = c.Agents.GetStorageValue(5, kAgent, kDeadlockStorageKey, &out);
                 // Reads back the bytes the harness holds for this key.
                 EXPECT_EQ(out, std::string("\0bin", 4));
                 return r;
               },
               "GET", "/hosts/5/agents/qz-mssql-metrics/storage/deadlocks.buffer.state", "", "application/json",
               false, "", "application/octet-stream"});
  v.push_back({"EventsCreate",
               [](Client& c) {
                 Event e;
                 e.Start = 1700000000;
                 e.UUID = "0123456789abcdef0123456789abcdef";
                 e.Host = 5;
                 e.Type = "Agent Startup";
                 e.Level = "info";
                 e.Message = "qz-mssql-metrics starting version 1.8.429";
                 Reply r = c.Events.Create(e);
                 // Create sets Group to "system" on the caller's own Event. Fields left unset are
                 // written with their defaults, and digest is written as the text "0".
                 EXPECT_EQ(e.Group, "system");
                 return r;
               },
               "POST", "/events", "", "application/json", true,
               R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":5,"type":"Agent Startup",)"
               R"("group":"system","metric":"","duration":0,"level":"info","score":0,"digest":"0",)"
               R"("message":"qz-mssql-metrics starting version 1.8.429","meta":""})"});
  v.push_back({"SetCredentials",
               [](Client& c) { return c.Hosts.SetCredentials(5, "file", {{"user", "sa"}, {"pass", "pw"}}); },
               "PUT", "/hosts/5/credentials", "type=file", "application/json", true, R"({"pass":"pw","user":"sa"})"});
  v.push_back({"GetCredentials",
               [](Client& c) {
                 StringMap out;
                 std::string source;
                 Reply r = c.Hosts.GetCredentials(5, "file", &out, &source);
                 EXPECT_EQ(out, (StringMap{{"user", "sa"}, {"pass", "pw"}}));
                 EXPECT_EQ(source, "file");
                 return r;
               },
               "GET", "/hosts/5/credentials", "type=file", "application/json", true, "{}"});
  v.push_back({"ReportVariables",
               [](Client& c) { return c.Hosts.ReportVariables(5, {{"version", "16"}, {"max memory", "2048"}}); },
               "PUT", "/hosts/5/variables", "", "application/json", true, R"({"max memory":"2048","version":"16"})"});
  v.push_back({"ModifyTags",
               [](Client& c) { return c.Hosts.ModifyTags(5, TagsPayload{std::vector<Tag>{{"env", "prod"}}, std::nullopt}); },
               "PUT", "/hosts/5/tags", "", "application/json", true,
               R"({"additions":[{"key":"env","value":"prod"}],"removals":null})"});
  v.push_back({"BulkCreate",
               [](Client& c) {
                 // The largest 64-bit id is written as a quoted string, as is 7, and absent tags
                 // become null.
                 std::vector<Query> q{{18446744073709551615ull, 1700000000, "mssql", "select ?", std::nullopt},
                                      {7, 0, "", "", std::map<std::string, std::vector<std::string>>{{"app", {"a", "b"}}}}};
                 return c.Queries.BulkCreate(q);
               },
               "PUT", "/queries", "", "application/json", true,
               R"([{"id":"18446744073709551615","created":1700000000,"type":"mssql","digest":"select ?","tags":null},)"
               R"({"id":"7","created":0,"type":"","digest":"","tags":{"app":["a","b"]}}])"});
  // The raw JSON text passes through as the body unchanged.
  v.push_back({"AddSamples", [](Client& c) { return c.Queries.AddSamples(R"([{"x":1}])"); }, "POST",
               "/queries/samples", "", "application/json", true, R"([{"x":1}])"});
  v.push_back({"AddDeadlocks", [](Client& c) { return c.Queries.AddDeadlocks(R"([{"y":2}])"); }, "PUT",
               "/queries/deadlocks", "", "application/json", true, R"([{"y":2}])"});
  v.push_back({"GetWaitTypeExclusions",
               [](Client& c) {
                 std::vector<std::string> out;
                 int64_t refresh = -1;
                 // The query parameters come out sorted by name. refresh comes from the max-age
                 // the harness is set to send below.
                 Reply r = c.Queries.GetWaitTypeExclusions({"rds", "master", "16.0"}, &out, &refresh);
                 EXPECT_EQ(out, (std::vector<std::string>{"SLEEP_TASK", "WAITFOR"}));
                 EXPECT_EQ(refresh, 3600);
                 return r;
               },
               "GET", "/queries/waits/exclusions", "dbName=master&dbVersion=16.0&hostType=rds", "application/json",
               false, ""});
  v.push_back({"AssertsCreate", [](Client& c) { return c.Asserts.Create(R"([{"z":3}])"); }, "POST",
               "/asserts/asserts", "", "application/json", true, R"([{"z":3}])"});
  return v;
}

TEST(Endpoints, EveryEndpointSendsItsGoldenRequest) {
  auto h = Harness::Start("tok-123");
  // Served to the GetConfig and GetWaitTypeExclusions cases.
  h->server->SetConfig({{"api-uri", "https://x"}, {"log-level", "6"}});
  h->server->SetWaitExclusions({"SLEEP_TASK", "WAITFOR"}, "max-age=3600");
  for (const auto& tc : Cases()) {
    SCOPED_TRACE(tc.name);
    // Clearing per case makes reqs[0] this case's only request.
    h->server->ClearRequests();
    Reply r = tc.call(*h->client);
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.status_code(), 200);
    auto reqs = h->server->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& got = reqs[0];
    EXPECT_EQ(got.method, tc.method);
    EXPECT_EQ(got.path, "/api/v2" + tc.route);
    EXPECT_EQ(got.query, tc.query);
    // GET bodies are sent but arrive unread, so only their Content-Length is compared, against the
    // gzip size of the golden body.
    if (got.body_unread) {
      // The peer cannot read GET bodies; their size tells the gzip form of the golden text.
      EXPECT_EQ(got.Header("Content-Length"), std::to_string(http::Gzip(tc.body)->size()));
    } else {
      EXPECT_EQ(got.body, tc.body);
    }
    EXPECT_EQ(got.Header("Authorization"), "Bearer tok-123");
    // Fixed headers expected on every request whatever the endpoint.
    EXPECT_EQ(got.Header("User-Agent"), "quenzar-go-api-client/v0.2.4");
    EXPECT_EQ(got.Header("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(got.Header("Pragma"), "no-cache");
    EXPECT_EQ(got.Header("Accept"), tc.accept);
    EXPECT_EQ(got.Header("Content-Type"), tc.content_type);
    EXPECT_EQ(got.Header("Content-Encoding"), tc.gzip ? "gzip" : "");
  }
}

// Path segments escape ' ' as %20, '/' as %2F and '?' as %3F, and the storage key arrives decoded.
// Query values escape '&' and '='. Agent and key names "", "." and ".." are refused without a
// request, and an empty host type gives its own error.
TEST(Endpoints, OutsideValuesInPathsAreEscapedOrRefused) {
  auto h = Harness::Start();
  Client& c = *h->client;
  ASSERT_TRUE(c.Agents.SetStorageValue(5, "my agent", "a/b?c", "v", 0).ok());
  ASSERT_TRUE(c.Hosts.SetCredentials(5, "a&b=c", {{"user", "u"}}).ok());
  auto reqs = h->server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v2/hosts/5/agents/my%20agent/storage/a%2Fb%3Fc");
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(h->server->Storage().at("a/b?c"), "v");
  EXPECT_EQ(reqs[1].query, "type=a%26b%3Dc");

  for (std::string bad : {"", ".", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(c.Agents.CheckIn(5, bad, {}).ok());
    EXPECT_FALSE(c.Agents.GetStorageValue(5, "x", bad, nullptr).ok());
  }
  EXPECT_EQ(c.Hosts.GetCredentials(5, "", nullptr).error.message(), "empty host type");
  EXPECT_EQ(c.Hosts.SetCredentials(5, "", {}).error.message(), "empty host type");
  // Only the first two calls reached the server.
  EXPECT_EQ(h->server->Requests().size(), 2u);
}

TEST(Endpoints, WaitRefreshHeader) {
  struct Case {
    std::optional<std::string> header;
    int64_t want;
  };
  // Only a positive whole number after max-age= is taken. Zero, a negative, a non-numeric or
  // trailing character, another directive or no header at all each give 86400.
  for (const auto& [header, want] : std::vector<Case>{{"max-age=3600", 3600},
                                                      {"max-age=1", 1},
                                                      {"max-age=0", 86400},
                                                      {"max-age=-5", 86400},
                                                      {"max-age=abc", 86400},
                                                      {"max-age=12x", 86400},
                                                      {"no-cache", 86400},
                                                      {std::nullopt, 86400}}) {
    EXPECT_EQ(WaitRefreshSeconds(header), want) << header.value_or("(none)");
  }

  auto h = Harness::Start();
  // A 503 whose body would otherwise decode as a list.
  h->server->Script("GET", "/queries/waits/exclusions", fakeapi::Answer(503, R"({"data":["X"]})"));
  std::vector<std::string> out{"kept"};
  int64_t refresh = -1;
  Reply r = h->client->Queries.GetWaitTypeExclusions({}, &out, &refresh);
  EXPECT_FALSE(r.ok());
  // On failure refresh is set to 0 and out keeps its old content.
  EXPECT_EQ(refresh, 0);
  EXPECT_EQ(out, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace qz::api_client
