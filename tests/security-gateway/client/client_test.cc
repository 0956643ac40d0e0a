// The security-gateway client against a real HTTPS origin on loopback: what a save sends,
// the raw plan values, error statuses, malformed replies, redirects, time-outs and the paths
// a caller may hand in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "fakeapi/harness.h"
#include "httpsorigin/httpsorigin.h"
#include "kit/task.h"
#include "support/waits.h"
#include "platform/http/gzip.h"
#include "security-gateway/client/client.h"
#include "testca/testca.h"

namespace qz::security_gateway {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A distinctive value, so the tests can check that it never shows up in an error message.
const std::string kToken = "sentinel-token-7f3a";

// An HTTPS origin with a test CA, a transport that trusts only that CA, and the gateway base
// pointed at the origin. `reply` scripts the answer of every request.
class Gateway : public ::testing::Test {
 protected:
  // The order matters: the CA first, then a certificate it issues, then the origin served with
  // that certificate, then a transport that trusts only the CA's PEM and dials loopback.
  void SetUp() override {
    auto ca = testca::Authority::Create("sg test CA");
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = std::move(*ca);
    auto cert = ca_->Issue({});
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    origin_ = std::make_unique<peers::Origin>(
        [this](const peers::OriginRequest& r) {
          std::lock_guard l(mu_);
          return reply_(r);
        },
        cert->cert_path, cert->key_path);
    ASSERT_TRUE(origin_->Start());
    http::TransportOptions to;
    to.dial = fakeapi::LoopbackDial();
    to.tls.root_pem = ca_->ca_pem();
    auto t = http::NewTransport(std::move(to));
    ASSERT_TRUE(t.ok()) << t.error().message();
    transport_ = *t;
    // The base is set through a free function, so it outlives the fixture; TearDown clears it
    // again. With the base "/sg", client paths arrive as "/sg/v1/...".
    SetGatewayBase(origin_->url("/sg"));
  }

  void TearDown() override {
    // Idle keep-alive connections would hold the peer's workers until their read time-out.
    if (transport_) transport_->CloseIdleConnections();
    if (origin_) origin_->Stop();
    SetGatewayBase("");
  }

  // Every later request gets a copy of the same reply until Reply is called again.
  void Reply(peers::OriginReply r) {
    std::lock_guard l(mu_);
    reply_ = [r](const peers::OriginRequest&) { return r; };
  }

  static peers::OriginReply Json(int status, std::string body) {
    peers::OriginReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "application/json";
    return r;
  }

  // Each client has its own http::Client but shares transport_, so TearDown and the no-peer test
  // can close its pooled connections. An empty token gives an Authorization header of just
  // "Bearer".
  std::unique_ptr<Client> MakeClient(std::string token = kToken,
                                     std::chrono::nanoseconds timeout = std::chrono::seconds(60)) {
    http::ClientOptions o;
    o.transport = transport_;
    o.timeout = timeout;
    return std::make_unique<Client>(std::move(token), http::Client(std::move(o)));
  }

  // The body the gateway received, uncompressed whether or not the peer undid the gzip.
  static std::string Received(const peers::OriginRequest& r) {
    // 0x1f 0x8b are the gzip magic bytes. A body shorter than two bytes is returned as it is.
    if (r.body.size() >= 2 && r.body[0] == '\x1f' && r.body[1] == '\x8b') {
      auto plain = http::Gunzip(r.body);
      return plain.ok() ? *plain : "<bad gzip>";
    }
    return r.body;
  }

  std::unique_ptr<testca::Authority> ca_;
  std::unique_ptr<peers::Origin> origin_;
  std::shared_ptr<http::Transport> transport_;
  std::mutex mu_;
  // The default reply is a successful save with no hashes and zero counts, for tests that never
  // call Reply.
  std::function<peers::OriginReply(const peers::OriginRequest&)> reply_ = [](const peers::OriginRequest&) {
    return Json(200, R"({"hashes":[],"known":0,"queued":0,"overload":0})");
  };
};

TEST_F(Gateway, SaveSamplesPostsTheListAndReadsTheHashes) {
  // The unknown "extra" key is ignored rather than failing the read.
  Reply(Json(200, R"({"hashes":["h1","h2"],"known":1,"queued":2,"overload":3,"extra":{"x":1}})"));
  auto c = MakeClient("");
  EXPECT_FALSE(c->ReadOnly());  // dry-run never reaches the gateway's client
  std::vector<QuerySample> samples = {
      {"select 1 where a < b & c", RawJsonString{}, "explain failed", ""},
      {"select \"x\"\n", RawJsonString{R"({"a":1})"}, "", ""},
  };
  SaveSamplesResponse out;
  auto r = c->Queries.SaveSamples(samples, &out);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.status_code(), 200);
  EXPECT_EQ(out.SampleIds, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(out.Known, 1);
  EXPECT_EQ(out.Queued, 2);
  EXPECT_EQ(out.Overload, 3);

  auto reqs = origin_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/sg/v1/queries/samples");
  EXPECT_EQ(q.query, "");
  EXPECT_EQ(q.Header("Accept"), "application/json");
  EXPECT_EQ(q.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(q.Header("Pragma"), "no-cache");
  EXPECT_EQ(q.Header("Authorization"), "Bearer");
  EXPECT_EQ(q.Header("User-Agent"), "quenzar-go-sg-client/v0.1");
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  EXPECT_EQ(q.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(Received(q),
            R"([{"text":"select 1 where a \u003c b \u0026 c","plan":null,"planErrMsg":"explain failed"},)"
            R"({"text":"select \"x\"\n","plan":{"a":1},"planErrMsg":""}])");
  EXPECT_THAT(Received(q), Not(HasSubstr("qzsgId")));

  // A token rides in the Authorization header only.
  auto ct = MakeClient(kToken);
  ASSERT_TRUE(ct->Queries.SaveSamples({{"t", {}, "", ""}}, &out).ok());
  // at(1) is the second request this origin saw; the first came from the tokenless client.
  EXPECT_EQ(origin_->Requests().at(1).Header("Authorization"), "Bearer " + kToken);
}

TEST(RawJson, PlansAreEmbeddedAsTheyAreAndInvalidOnesFailTheBody) {
  struct Case {
    std::string plan;
    std::string written;  // empty: encoding fails
  };
  // A plan is kept byte for byte, including surrounding spaces and a number too long for any
  // integer type. It is refused when it is truncated, is not JSON, holds two values, is only
  // whitespace, or has a raw control byte inside a string. The error counts samples from zero, so
  // the second sample is "sample 1".
  const Case cases[] = {
      {"", "null"},
      {R"({"a":1})", R"({"a":1})"},
      {R"( [1, 2.50, "x"] )", R"( [1, 2.50, "x"] )"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"null", "null"},
      {R"({"a":)", ""},
      {"plan text", ""},
      {R"({"a":1} {"b":2})", ""},
      {"   ", ""},
      {"{\"a\":\"\x01\"}", ""},
  };
  for (const auto& c : cases) {
    auto body = EncodeSamples({{"q", RawJsonString{"{}"}, "", ""}, {"t", RawJsonString{c.plan}, "", ""}});
    if (c.written.empty()) {
      ASSERT_FALSE(body.ok()) << c.plan;
      EXPECT_EQ(body.error().message(), "sg-client: sample 1: plan is not valid JSON");
    } else {
      ASSERT_TRUE(body.ok()) << c.plan;
      EXPECT_EQ(*body, R"([{"text":"q","plan":{},"planErrMsg":""},{"text":"t","plan":)" + c.written +
                           R"(,"planErrMsg":""}])");
    }
  }
  EXPECT_EQ(*EncodeSamples({}), "[]");
  EXPECT_EQ(*EncodeSamples({{"t", {}, "", "id-1"}}), R"([{"text":"t","plan":null,"planErrMsg":"","qzsgId":"id-1"}])");
  // Reading an empty text gives null, matching how an empty plan is written.
  EXPECT_EQ(RawJsonString::Read("").text, "null");
  EXPECT_EQ(RawJsonString::Read(R"({"k": 1})").text, R"({"k": 1})");
}

TEST_F(Gateway, AnInvalidPlanSendsNothing) {
  auto c = MakeClient();
  SaveSamplesResponse out;
  // Validation runs before anything is sent: the result carries no response and the origin saw no
  // request.
  auto r = c->Queries.SaveSamples({{"ok", {}, "", ""}, {"bad", RawJsonString{"{"}, "", ""}}, &out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.message(), "sg-client: sample 1: plan is not valid JSON");
  EXPECT_FALSE(r.response.has_value());
  EXPECT_TRUE(origin_->Requests().empty());

  // The same check guards every JSON body handed to MakeRequest.
  r = c->MakeRequest("POST", "/queries/samples", {}, JsonBody{"[1,"}, NoResult{});
  EXPECT_EQ(r.error.message(), "sg-client: request body is not valid JSON");
  EXPECT_TRUE(origin_->Requests().empty());
}

TEST_F(Gateway, ErrorStatusIsAnErrorAndItsBodyIsNeverAResult) {
  struct Case {
    int status;
    std::string text;
  };
  // The message pairs the status number with its standard reason phrase.
  const Case cases[] = {
      {500, "HTTP Status Code: 500 Internal Server Error"},
      {503, "HTTP Status Code: 503 Service Unavailable"},
      {404, "HTTP Status Code: 404 Not Found"},
      {401, "HTTP Status Code: 401 Unauthorized"},
  };
  auto c = MakeClient();
  for (const auto& k : cases) {
    Reply(Json(k.status, R"({"hashes":["from-error-page"],"known":9})"));
    SaveSamplesResponse out;
    // The prefilled "kept", and Known staying at its default of 0, show that a body sent with an
    // error status is never decoded into out.
    out.SampleIds = {"kept"};
    auto r = c->Queries.SaveSamples({{"q", {}, "", ""}}, &out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.message(), k.text);
    EXPECT_EQ(r.status_code(), k.status);
    EXPECT_EQ(out.SampleIds, (std::vector<std::string>{"kept"}));
    EXPECT_EQ(out.Known, 0);
    EXPECT_THAT(r.error.message(), Not(HasSubstr(kToken)));
  }
}

TEST_F(Gateway, MalformedRepliesGiveClearErrorsAndLeaveTheResultAlone) {
  struct Case {
    std::string body;
    std::string error;  // substring
  };
  // Each case has status 200, so the failure comes from reading the reply, not from the transport.
  // 18446744073709551615 is 2^64 - 1, past what "overload" is read into.
  const Case cases[] = {
      {"<html>oops</html>", "sg-client: reply is not valid JSON"},
      {R"({"hashes":["a")", "sg-client: reply is not valid JSON"},
      {R"(["a","b"])", "reply is not a SaveSamplesResponse: not an object"},
      {R"({"hashes":"a"})", "\"hashes\" is not a list"},
      {R"({"hashes":["a",7]})", "\"hashes\" holds a value that is not a string"},
      {R"({"hashes":["a",null]})", "\"hashes\" holds a value that is not a string"},
      {R"({"hashes":["a"],"known":"3"})", "\"known\" is not an integer"},
      {R"({"hashes":["a"],"queued":1.5})", "\"queued\" is not an integer"},
      {R"({"hashes":["a"],"overload":18446744073709551615})", "\"overload\" is out of range"},
  };
  auto c = MakeClient();
  for (const auto& k : cases) {
    Reply(Json(200, k.body));
    SaveSamplesResponse out;
    out.SampleIds = {"kept"};
    auto r = c->Queries.SaveSamples({{"q", {}, "", ""}}, &out);
    ASSERT_FALSE(r.ok()) << k.body;
    EXPECT_THAT(r.error.message(), HasSubstr(k.error)) << k.body;
    // The status of the reply is still reported alongside the read error.
    EXPECT_EQ(r.status_code(), 200);
    EXPECT_EQ(out.SampleIds, (std::vector<std::string>{"kept"})) << k.body;
  }

  // Missing keys and nulls read as empty: the caller's length check then refuses the save.
  for (std::string body : {R"({})", R"({"hashes":null,"known":null})", ""}) {
    Reply(Json(200, body));
    SaveSamplesResponse out;
    auto r = c->Queries.SaveSamples({{"q", {}, "", ""}}, &out);
    EXPECT_TRUE(r.ok()) << body << ": " << r.error.message();
    EXPECT_TRUE(out.SampleIds.empty());
  }
}

TEST_F(Gateway, RedirectsAreRefused) {
  // Each redirect status is answered once. The before + 1 check shows the client sent exactly one
  // request and did not fetch the Location.
  for (int status : {301, 302, 307, 308}) {
    peers::OriginReply r;
    r.status = status;
    r.headers.emplace("Location", origin_->url("/elsewhere"));
    Reply(r);
    size_t before = origin_->Requests().size();
    SaveSamplesResponse out;
    auto rep = MakeClient()->Queries.SaveSamples({{"q", {}, "", ""}}, &out);
    ASSERT_FALSE(rep.ok()) << status;
    EXPECT_THAT(rep.error.message(), HasSubstr("sg-client does not follow HTTP redirects"));
    EXPECT_EQ(rep.error.code(), http::kErrRedirect);
    EXPECT_THAT(rep.error.message(), Not(HasSubstr(kToken)));
    EXPECT_EQ(origin_->Requests().size(), before + 1) << status;
  }
}

TEST_F(Gateway, EveryWaitIsBoundedByTheClientTimeOut) {
  auto slow = Json(200, R"({"hashes":["late"]})");
  // The 20-second delay is far longer than the 300 ms client time-out. The 5-second bound leaves
  // room for a slow machine.
  slow.delay = std::chrono::seconds(20);
  Reply(slow);
  auto c = MakeClient(kToken, std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  SaveSamplesResponse out;
  auto r = c->Queries.SaveSamples({{"q", {}, "", ""}}, &out);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.code(), http::kErrTimeout);
  EXPECT_THAT(r.error.message(), Not(HasSubstr(kToken)));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(out.SampleIds.empty());
}

// A caller's stop token ends a call that the gateway does not answer, long before the
// client's own time-out; the request had reached the gateway.
TEST_F(Gateway, StopTokenCutsACallShort) {
  auto slow = Json(200, R"({"hashes":["late"]})");
  slow.delay = std::chrono::seconds(20);
  Reply(slow);
  auto c = MakeClient();
  std::stop_source stop;
  std::atomic<std::chrono::steady_clock::rep> stopped_at{0};
  // The cutter waits, up to kStateWait, until the origin holds the request, then cancels.
  // stopped_at is an atomic because two threads share it.
  kit::Task cutter = kit::spawn("cutter", [&] {
    // Once the gateway holds the request (a loaded machine may take a while to get it there).
    const auto until = std::chrono::steady_clock::now() + testsupport::kStateWait;
    while (origin_->Requests().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
    stop.request_stop();
  });
  SaveSamplesResponse out;
  auto r = c->Queries.SaveSamples({{"q", {}, "", ""}}, &out, stop.get_token());
  const auto ended = std::chrono::steady_clock::now();
  cutter.join();
  // The time is measured from the moment of cancellation, not from the start of the call, so a
  // slow start does not count against the bound.
  const auto took = ended - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stopped_at.load()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.code(), http::kErrCanceled);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(out.SampleIds.empty());
  EXPECT_EQ(origin_->Requests().size(), 1u);
}

TEST_F(Gateway, PathsAndQueriesCannotLeaveTheGatewayApi) {
  auto c = MakeClient();
  // Each of these is refused before sending: no leading slash, dot segments, a doubled slash, a
  // query or fragment, a space, a bad percent escape, CR LF, the root, and the empty path.
  for (std::string path : {"queries", "/a/../b", "/a/./b", "/a//b", "/a?x=1", "/a#f", "/a b", "/a%zz",
                           "/a\r\nX-Injected: 1", "/", ""}) {
    auto r = c->MakeRequest("GET", path, {}, NoBody{}, NoResult{});
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_THAT(r.error.message(), HasSubstr("sg-client: refusing request path")) << path;
  }
  EXPECT_TRUE(origin_->Requests().empty());

  // PathSegment escapes a whole segment, so "/", "..", a space and "?" can travel inside one path
  // part. It refuses "", "." and "..".
  auto seg = PathSegment("a/../b c?");
  ASSERT_TRUE(seg.ok());
  for (std::string bad : {"", ".", ".."}) EXPECT_FALSE(PathSegment(bad).ok()) << bad;
  std::string body;
  auto r = c->MakeRequest("GET", "/things/" + *seg, {{"b", "2 3"}, {"a", "&x=1"}}, NoBody{},
                          StreamWriter{&body, "", ""});
  ASSERT_TRUE(r.ok()) << r.error.message();
  auto reqs = origin_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/sg/v1/things/a/../b c?");  // the peer shows the decoded path
  // Query keys come out sorted (a before b). A space is encoded as +, and & and = are
  // percent-encoded.
  EXPECT_EQ(reqs[0].query, "a=%26x%3D1&b=2+3");
  EXPECT_EQ(BuildQueryString({}), "");
}

TEST_F(Gateway, NoGatewayOrNoPeerIsAClearErrorWithoutTheToken) {
  auto c = MakeClient();
  // With no base set, the call fails before any connection is made.
  SetGatewayBase("");
  SaveSamplesResponse out;
  auto r = c->Queries.SaveSamples({{"q", {}, "", ""}}, &out);
  EXPECT_EQ(r.error.message(), "sg-client: no security gateway set");

  // The port is taken before Stop, so the base points at a closed port. Closing idle connections
  // first keeps a pooled one from answering.
  int port = origin_->port();
  transport_->CloseIdleConnections();
  origin_->Stop();
  SetGatewayBase("https://127.0.0.1:" + std::to_string(port));
  r = c->Queries.SaveSamples({{"q", {}, "", ""}}, &out);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.response.has_value());
  // The error names the unreachable URL but never the token.
  EXPECT_THAT(r.error.message(), HasSubstr("https://127.0.0.1:"));
  EXPECT_THAT(r.error.message(), Not(HasSubstr(kToken)));
}

TEST_F(Gateway, ReadOnlyAnswersWritesWithoutSending) {
  auto c = MakeClient();
  // In read-only mode a write gets a made-up "200 OK" and nothing is sent.
  c->SetReadOnly(true);
  SaveSamplesResponse out;
  auto r = c->Queries.SaveSamples({{"q", {}, "", ""}}, &out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->Status, "200 OK");
  EXPECT_TRUE(origin_->Requests().empty());
}

TEST_F(Gateway, UnexpectedPayloadIsLoggedOnlyWhenALoggerIsSet) {
  // 9 bytes. In the log line the control byte is shown as ".".
  Reply(Json(200, "surprise\x01"));
  auto c = MakeClient();
  // With no logger set, an unexpected body neither fails the call nor gets recorded; only the
  // second call, after SetLogger, logs a line.
  ASSERT_TRUE(c->MakeRequest("DELETE", "/x", {}, NoBody{}, NoResult{}).ok());
  std::vector<std::string> lines;
  c->SetLogger([&](const std::string& m) { lines.push_back(m); });
  ASSERT_TRUE(c->MakeRequest("DELETE", "/x", {}, NoBody{}, NoResult{}).ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"DELETE /x unexpected payload[9] \"surprise.\""}));
}

}  // namespace
}  // namespace qz::security_gateway
