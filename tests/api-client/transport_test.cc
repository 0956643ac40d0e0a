// The request transport: dry run, statistics, status and decode errors, faults of the peer,
// redirects, time-outs and the warning for unexpected reply bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "api-client/answer.h"
#include "api-client/client.h"
#include "fakeapi/harness.h"
#include "platform/http/gzip.h"
#include "tcppeer/rawhttp.h"

namespace qz::api_client {
namespace {

using fakeapi::Harness;
using fakeapi::Answer;
using fakeapi::Scripted;
using ::testing::HasSubstr;

// Relative to the /api/v2 prefix; reused by the GetConfig cases below.
const std::string kConfigRoute = "/hosts/5/agents/a/config";

// With SetReadOnly(true), calls other than GET and HEAD return a 200 OK reply without reaching the
// server or adding to the request count. GET and HEAD still go out and are counted.
TEST(Transport, DryRunSendsOnlyGetAndHead) {
  auto h = Harness::Start();
  Client& c = *h->client;
  c.SetReadOnly(true);
  Reply put = c.Hosts.ReportVariables(5, {{"a", "b"}});
  ASSERT_TRUE(put.ok());
  // The made-up reply carries a full status line as well as the code.
  EXPECT_EQ(put.response->Status, "200 OK");
  EXPECT_EQ(put.status_code(), 200);
  Event e;
  EXPECT_TRUE(c.Events.Create(e).ok());
  EXPECT_TRUE(c.Agents.CheckIn(5, "a", {}).ok());
  EXPECT_TRUE(c.Agents.SetStorageValue(5, "a", "k", "v", 0).ok());
  EXPECT_EQ(c.GetStats().requests, 0u);
  EXPECT_TRUE(h->server->Requests().empty());

  StringMap out;
  EXPECT_TRUE(c.Agents.GetConfig(5, "a", &out).ok());
  EXPECT_TRUE(c.MakeRequest("HEAD", "/events", {}, NoBody{}, NoResult{}).ok());
  auto reqs = h->server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[1].method, "HEAD");
  EXPECT_EQ(c.GetStats().requests, 2u);
}

TEST(Transport, CountsRequestsAndCompressedBytesByFirstSegment) {
  auto h = Harness::Start();
  Client& c = *h->client;
  // Process-wide counters, sampled before and after so that only the difference of 3 is checked.
  Stats before = GetStats();
  Event e;
  ASSERT_TRUE(c.Events.Create(e).ok());
  ASSERT_TRUE(c.Hosts.ReportVariables(5, {{"a", "b"}}).ok());
  ASSERT_TRUE(c.Agents.SetStorageValue(5, "a", "k", "raw bytes", 0).ok());
  auto reqs = h->server->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  Stats s = c.GetStats();
  EXPECT_EQ(s.requests, 3u);
  // Bytes per first path segment equal the Content-Length sent, which is the compressed size.
  EXPECT_EQ(s.bytes_by_segment.at("events"), std::stoull(reqs[0].Header("Content-Length")));
  EXPECT_EQ(s.bytes_by_segment.at("hosts"), std::stoull(reqs[1].Header("Content-Length")));
  // The total is the events and hosts figures alone, so the uncompressed storage upload adds no
  // bytes even though it counts as a request.
  EXPECT_EQ(s.bytes, s.bytes_by_segment.at("events") + s.bytes_by_segment.at("hosts"));
  Stats after = GetStats();
  EXPECT_EQ(after.requests - before.requests, 3u);

  // The key is the text after the leading '/' up to the next '/', and a query stays attached when
  // no '/' follows. An empty first segment or a missing leading '/' gives "_".
  EXPECT_EQ(PathStatsKey("/events"), "events");
  EXPECT_EQ(PathStatsKey("/hosts/5/variables"), "hosts");
  EXPECT_EQ(PathStatsKey("/queries?x=1"), "queries?x=1");
  EXPECT_EQ(PathStatsKey("/"), "_");
  EXPECT_EQ(PathStatsKey("//x"), "_");
  EXPECT_EQ(PathStatsKey("events"), "_");
}

TEST(Transport, AnyTwoHundredIsSuccess) {
  auto h = Harness::Start();
  for (int status : {200, 201, 202, 204}) {
    // Each status replaces the route's scripted reply in turn.
    h->server->Script("PUT", "/hosts/5/variables", Answer(status));
    Reply r = h->client->Hosts.ReportVariables(5, {{"a", "b"}});
    EXPECT_TRUE(r.ok()) << status << ": " << r.error.message();
    EXPECT_EQ(r.status_code(), status);
  }
}

TEST(Transport, ErrorStatusIsAnErrorAndItsBodyIsNotAResult) {
  auto h = Harness::Start();
  h->server->Script("GET", kConfigRoute, Answer(500, R"({"log-level":"7"})"));
  StringMap out{{"kept", "1"}};
  Reply r = h->client->Agents.GetConfig(5, "a", &out);
  ASSERT_FALSE(r.ok());
  auto sent = std::stoull(h->server->Requests().at(0).Header("Content-Length"));
  // The message holds the status line and the bytes sent, read here from the request's
  // Content-Length.
  EXPECT_EQ(r.error.message(), fmt::format("HTTP Status Code: 500 Internal Server Error [sending {} bytes]", sent));
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.status_code(), 500);
  // The error body is not decoded into out.
  EXPECT_EQ(out, (StringMap{{"kept", "1"}}));

  std::string raw = "kept";
  h->server->Script("GET", "/hosts/5/agents/a/storage/k", Answer(404, "error page"));
  EXPECT_FALSE(h->client->Agents.GetStorageValue(5, "a", "k", &raw).ok());
  EXPECT_EQ(raw, "kept");

  // A wrong token is refused by the peer.
  auto other = std::make_unique<Client>("wrong", ClientOptions{h->transport});
  Reply denied = other->Hosts.ReportVariables(5, {});
  EXPECT_THAT(denied.error.message(), HasSubstr("401 Unauthorized"));
}

TEST(Transport, BadRepliesLeaveTheResultAlone) {
  struct Case {
    std::string name;
    Scripted reply;
    std::string error_part;
  };
  // The truncated and dropped cases use an empty error_part, which HasSubstr always matches, so
  // only the failure and the untouched out are checked.
  std::vector<Case> cases = {
      {"not json", Answer(200, "<html>oops</html>").WithType("text/html"), "not valid JSON"},
      {"wrong shape: list", Answer(200, R"(["a","b"])"), "not a JSON object"},
      {"wrong shape: number value", Answer(200, R"({"a":1})"), "is not a text"},
      {"truncated", Answer(200, R"({"log-level":"6","api-uri":"https://example.invalid"})").Truncated(), ""},
      {"dropped connection", Answer(200).Dropped(), ""},
      {"moved without Location", Answer(301, "{}"), "HTTP Status Code: 301 Moved Permanently"},
  };
  auto h = Harness::Start();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h->server->Script("GET", kConfigRoute, tc.reply);
    StringMap out{{"kept", "1"}};
    Reply r = h->client->Agents.GetConfig(5, "a", &out);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error.message(), HasSubstr(tc.error_part));
    EXPECT_EQ(out, (StringMap{{"kept", "1"}}));
  }

  // An empty reply of declared length 0 decodes to nothing, without error.
  h->server->Script("GET", kConfigRoute, Answer(200));
  StringMap out{{"kept", "1"}};
  EXPECT_TRUE(h->client->Agents.GetConfig(5, "a", &out).ok());
  EXPECT_EQ(out, (StringMap{{"kept", "1"}}));
}

// For the calls that read no result the status line is the answer: a 2xx whose body breaks
// off is a success, taken once; the same cut under an error status stays that error; a call
// that decodes a result fails on it (BadRepliesLeaveTheResultAlone).
TEST(Transport, ACutBodyAfterTheStatusIsTheStatusForCallsWithoutResult) {
  auto h = Harness::Start();
  std::vector<std::string> logged;
  h->client->SetLogger([&](const std::string& m) { logged.push_back(m); });
  // 2 + 58 = 60 bytes declared; the log shows that 30 arrived.
  const std::string sixty = "ok" + std::string(58, '!');  // 60 declared, 30 sent
  h->server->Script("POST", "/events", Answer(200, sixty).Truncated());
  Event e;
  Reply created = h->client->Events.Create(e);
  ASSERT_TRUE(created.ok()) << created.error.message();
  EXPECT_EQ(created.status_code(), 200);
  ASSERT_EQ(logged.size(), 1u);
  // Logged once, with the count of bytes that arrived and the start of the body.
  EXPECT_THAT(logged[0], HasSubstr("POST /events unexpected payload[30] \"ok!!!"));

  h->server->Script("POST", "/hosts/5/agents/a/checkin", Answer(202, sixty).Truncated());
  EXPECT_TRUE(h->client->Agents.CheckIn(5, "a", {}).ok());
  h->server->Script("PUT", "/hosts/5/agents/a/storage/k", Answer(200, sixty).Truncated());
  EXPECT_TRUE(h->client->Agents.SetStorageValue(5, "a", "k", "v", 0).ok());

  // The same cut under a 503 stays a failure carrying 503.
  h->server->Script("POST", "/events", Answer(503, sixty).Truncated());
  Reply refused = h->client->Events.Create(e);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status_code(), 503);
  EXPECT_THAT(refused.error.message(), HasSubstr("HTTP Status Code: 503 Service Unavailable"));

  std::string raw = "kept";
  h->server->Script("GET", "/hosts/5/agents/a/storage/k", Answer(200, sixty).Truncated());
  // GetStorageValue reads a result, so the cut body fails it and raw keeps its value.
  EXPECT_FALSE(h->client->Agents.GetStorageValue(5, "a", "k", &raw).ok());
  EXPECT_EQ(raw, "kept");
  // Every call above went once.
  EXPECT_EQ(h->server->Requests().size(), 5u);
}

TEST(Transport, RedirectsAreNotFollowed) {
  auto h = Harness::Start();
  // An absolute Location on the same server.
  h->server->Script("GET", kConfigRoute,
                    Answer(301).WithHeader("Location", h->server->base_url() + "/v2/elsewhere"));
  Reply r = h->client->Agents.GetConfig(5, "a", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error.message(), HasSubstr("api-client does not follow HTTP redirects"));
  // What was asked, what came back and where it pointed: enough to mend a wrong api-uri.
  EXPECT_EQ(r.error.message(), "Get \"" + h->server->base_url() + "/v2" + kConfigRoute +
                                   "\": api-client does not follow HTTP redirects (301 Moved Permanently, Location \"" +
                                   h->server->base_url() + "/v2/elsewhere\")");
  // Not followed: only the first request reached the server.
  EXPECT_EQ(h->server->Requests().size(), 1u);
}

// What each answer means to a sender that keeps what was not delivered, as the real client
// reports it: taken, to be tried again (no answer, 408, 429, 5xx, a redirect with or without
// its Location), or refused for good.
TEST(Transport, WhatAnAnswerMeansToASender) {
  auto h = Harness::Start();
  struct Case {
    Scripted answer;
    api_client::Answer want;
    bool redirect;
  } cases[] = {
      {Answer(200), api_client::Answer::kTaken, false},
      {Answer(204), api_client::Answer::kTaken, false},
      {Answer(200, "ok" + std::string(58, ' ')).Truncated(), api_client::Answer::kTaken, false},
      {Answer(200).Dropped(), api_client::Answer::kRetry, false},
      {Answer(408), api_client::Answer::kRetry, false},
      {Answer(429), api_client::Answer::kRetry, false},
      {Answer(500), api_client::Answer::kRetry, false},
      {Answer(503), api_client::Answer::kRetry, false},
      {Answer(301).WithHeader("Location", "https://elsewhere.invalid/api/v2/events"), api_client::Answer::kRetry, true},
      {Answer(302).WithHeader("Location", "/api/v2/moved"), api_client::Answer::kRetry, true},
      {Answer(307).WithHeader("Location", "https://elsewhere.invalid/"), api_client::Answer::kRetry, true},
      {Answer(308).WithHeader("Location", "https://elsewhere.invalid/"), api_client::Answer::kRetry, true},
      {Answer(301), api_client::Answer::kRetry, true},  // no Location: nothing to follow, a redirect all the same
      {Answer(304), api_client::Answer::kRefused, false},
      {Answer(400), api_client::Answer::kRefused, false},
      {Answer(401), api_client::Answer::kRefused, false},
      {Answer(404), api_client::Answer::kRefused, false},
      {Answer(422), api_client::Answer::kRefused, false},
  };
  // 301 without Location is still a redirect and a retry, 304 is refused, a cut 2xx body is taken
  // and a dropped connection is retried.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer.status) + (c.answer.drop ? " dropped" : ""));
    h->server->Script("POST", "/events", c.answer);
    Event e;
    Reply r = h->client->Events.Create(e);
    EXPECT_EQ(Classify(r), c.want) << r.error.message();
    EXPECT_EQ(IsRedirect(r), c.redirect) << r.error.message();
  }
}

TEST(Transport, TimeOutAndSizeCap) {
  auto h = Harness::Start();
  // A 200 ms time-out against a 1500 ms delay yields kErrTimeout.
  Client slow("test-token", ClientOptions{h->transport, std::chrono::milliseconds(200)});
  h->server->Script("PUT", "/hosts/5/variables", Answer(200).WithDelay(std::chrono::milliseconds(1500)));
  Reply r = slow.Hosts.ReportVariables(5, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.code(), http::kErrTimeout);

  // A 1024-byte cap against a body of over 4096 bytes yields kErrBodyTooLarge, and out stays as it
  // was.
  Client capped("test-token", ClientOptions{h->transport, std::chrono::seconds(60), 1024});
  h->server->Script("GET", kConfigRoute, Answer(200, R"({"a":")" + std::string(4096, 'x') + R"("})"));
  StringMap out{{"kept", "1"}};
  Reply big = capped.Agents.GetConfig(5, "a", &out);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error.code(), http::kErrBodyTooLarge);
  EXPECT_EQ(out, (StringMap{{"kept", "1"}}));
}

TEST(Transport, UnexpectedBodyIsLoggedOnceLoggerIsSet) {
  auto h = Harness::Start();
  std::vector<std::string> logged;
  // Scripted for two calls. The first comes before SetLogger, so nothing is recorded.
  h->server->Script("POST", "/events", Answer(200, "ok").WithType("text/plain"), 2);
  Event e;
  ASSERT_TRUE(h->client->Events.Create(e).ok());
  EXPECT_TRUE(logged.empty());
  h->client->SetLogger([&](const std::string& m) { logged.push_back(m); });
  ASSERT_TRUE(h->client->Events.Create(e).ok());
  ASSERT_EQ(logged.size(), 1u);
  // Method, path, "unexpected payload[" with the byte count, then the quoted body.
  EXPECT_EQ(logged[0], R"(POST /events unexpected payload[2] "ok")");

  std::string body(80, 'a');
  body[3] = '\n';
  body[10] = '"';
  h->server->Script("POST", "/events", Answer(200, body).WithType("text/plain"));
  ASSERT_TRUE(h->client->Events.Create(e).ok());
  ASSERT_EQ(logged.size(), 2u);
  // The newline is shown as '.' and the quote is escaped. Only a leading part of the 80 bytes is
  // shown, while the bracket holds the full 80.
  EXPECT_EQ(logged[1], R"(POST /events unexpected payload[80] "aaa.aaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")");

  // Bytes above 126 (DEL, the halves of a UTF-8 letter, 0xFF) are masked as control bytes
  // are: '~' is the last byte shown as it is.
  h->server->Script("POST", "/events", Answer(200, "~\x7f\x80\xc3\xa9\xff").WithType("text/plain"));
  ASSERT_TRUE(h->client->Events.Create(e).ok());
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[2], R"(POST /events unexpected payload[6] "~.....")");
}

// Reply shapes that no server library writes, from a raw server over the real HTTP client:
// each is one error of its call, the request reaches the server once, and the caller's
// result is left alone.
TEST(Transport, EveryBrokenReplyIsOneErrorOfItsCall) {
  using tcppeer::RawAnswer;
  using tcppeer::RawReply;
  // An interim 103 response sent ahead of the final one.
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  // 8 << 20 = 8388608 '{' bytes. Compressed they are small, but inflated they pass the
  // 1048576-byte cap named in the expected error.
  const std::string bomb = http::Gzip(std::string(8 << 20, '{')).value();
  struct Case {
    const char* name;
    std::string call;  // "checkin", "event" or "config"
    RawReply reply;
    std::string want;  // the error, or a part of it
  };
  const std::vector<Case> cases = {
      {"103 before 503, event", "event", {hints + RawAnswer("503 Service Unavailable", "busy")}, "HTTP Status Code: 503"},
      {"103 before 503, config", "config", {hints + RawAnswer("503 Service Unavailable")}, "HTTP Status Code: 503"},
      {"short body, config", "config",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(1000, ' '), RawReply::kClose},
       "reply body cut short: 1000 of 2000 bytes arrived"},
      {"declared body that never came, config", "config",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", RawReply::kClose}, "reply body cut short: 0 of 2 bytes"},
      {"chunked without its last chunk, config", "config",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", RawReply::kClose},
       "chunked body ended before its last chunk"},
      {"closed after the whole request", "event", {"", RawReply::kClose}, "EOF"},
      {"not JSON", "config", {RawAnswer("200 OK", "<html>", "Content-Type: text/html\r\n")}, "not valid JSON"},
      {"gzip that does not inflate", "config",
       {RawAnswer("200 OK", "\x1f\x8b garbage", "Content-Encoding: gzip\r\n")}, "gzip"},
      {"gzip bomb", "config", {RawAnswer("200 OK", bomb, "Content-Encoding: gzip\r\n")},
       "api-client: reply to GET /hosts/5/agents/a/config is larger than the cap of 1048576 bytes"},
      {"redirect", "config", {RawAnswer("302 Found", "", "Location: /api/v2/elsewhere\r\n")},
       "api-client does not follow HTTP redirects"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a fresh raw server that answers every request with the case's bytes.
    // SetAPIBase points the client, built after it, at that server.
    tcppeer::RawHttp srv([&](const tcppeer::RawRequest&) { return tc.reply; });
    ASSERT_TRUE(srv.Start());
    http::TransportOptions to;
    to.dial = fakeapi::LoopbackDial();
    SetAPIBase(srv.url("/api"));
    Client c("t", ClientOptions{http::NewTransport(to).value()});
    StringMap out{{"kept", "1"}};
    Reply r;
    if (tc.call == "checkin") {
      r = c.Agents.CheckIn(5, "a", {});
    } else if (tc.call == "event") {
      Event e;
      r = c.Events.Create(e);
    } else {
      r = c.Agents.GetConfig(5, "a", &out);
    }
    // One error, one request, and the caller's map left alone.
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error.message(), HasSubstr(tc.want));
    EXPECT_EQ(srv.Requests().size(), 1u);
    EXPECT_EQ(out, (StringMap{{"kept", "1"}}));
  }

  // The same cut bodies after a 200 answer a check-in and an event: their status is all
  // they read.
  for (const char* cut : {"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n ", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"}) {
    SCOPED_TRACE(cut);
    tcppeer::RawHttp srv([&](const tcppeer::RawRequest&) { return RawReply{cut, RawReply::kClose}; });
    ASSERT_TRUE(srv.Start());
    http::TransportOptions to;
    to.dial = fakeapi::LoopbackDial();
    SetAPIBase(srv.url("/api"));
    Client c("t", ClientOptions{http::NewTransport(to).value()});
    Event e;
    EXPECT_TRUE(c.Events.Create(e).ok());
    EXPECT_TRUE(c.Agents.CheckIn(5, "a", {}).ok());
    // Both calls reached the server once each.
    EXPECT_EQ(srv.Requests().size(), 2u);
  }

  // A reset during the TLS handshake.
  tcppeer::Server reset([](int fd) {
    // A zero linger time makes the socket's close abort the connection with a reset.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  ASSERT_TRUE(reset.Start());
  http::TransportOptions to;
  to.dial = fakeapi::LoopbackDial();
  SetAPIBase("https://" + reset.address() + "/api");
  Client c("t", ClientOptions{http::NewTransport(to).value()});
  Event e;
  Reply r = c.Events.Create(e);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error.message(), HasSubstr("tls: handshake failed"));
}

// A transport seam for replies a real server would hardly give.
class CannedTransport : public http::Transport {
 public:
  explicit CannedTransport(http::Response r) : r_(std::move(r)) {}
  kit::Result<http::Response> RoundTrip(const http::Request&, const http::RoundTripLimits&) override { return r_; }
  void CloseIdleConnections() override {}

 private:
  http::Response r_;
};

TEST(Transport, OddRepliesThroughTheSeam) {
  SetAPIBase("https://api.quenzar.invalid/api");
  // Without a reason phrase the message shows the bare number.
  http::Response no_reason;
  no_reason.status = 404;
  Client a("t", ClientOptions{std::make_shared<CannedTransport>(no_reason)});
  EXPECT_EQ(a.MakeRequest("GET", "/x", {}, NoBody{}, NoResult{}).error.message(),
            "HTTP Status Code: 404 [sending 0 bytes]");

  // A default-constructed Response is reported as a nil response.
  Client b("t", ClientOptions{std::make_shared<CannedTransport>(http::Response{})});
  EXPECT_EQ(b.MakeRequest("GET", "/x", {}, NoBody{}, NoResult{}).error.message(), "HTTP nil response");

  http::Response unknown_empty;
  unknown_empty.status = 200;
  // Status 200 with no declared length and no body succeeds and leaves out untouched.
  Client c("t", ClientOptions{std::make_shared<CannedTransport>(unknown_empty)});
  StringMap out{{"kept", "1"}};
  EXPECT_TRUE(c.Agents.GetConfig(5, "a", &out).ok());
  EXPECT_EQ(out, (StringMap{{"kept", "1"}}));

  http::Response announced_but_empty;
  announced_but_empty.status = 200;
  // A declared length of 7 with an empty body fails JSON decoding.
  announced_but_empty.content_length = 7;
  Client f("t", ClientOptions{std::make_shared<CannedTransport>(announced_but_empty)});
  EXPECT_EQ(f.Agents.GetConfig(5, "a", &out).error.message(), "api-client: unexpected end of JSON input");
  EXPECT_EQ(out, (StringMap{{"kept", "1"}}));

  // A JSON body is checked before anything is sent.
  EXPECT_EQ(a.MakeRequest("POST", "/x", {}, JsonBody{"{not json"}, NoResult{}).error.message(),
            "api-client: request body is not valid JSON");
  EXPECT_EQ(BuildQueryString({}), "");
  // Keys are sorted, ' ' becomes '+', '&' becomes %26 and a '?' leads; an empty map gives "".
  EXPECT_EQ(BuildQueryString({{"b", "x y"}, {"a", "1&2"}}), "?a=1%262&b=x+y");
}

}  // namespace
}  // namespace qz::api_client
