// libFuzzer target for the reading of the hosted API's replies, from the bytes on the
// connection to the values the agent keeps. The process-wide HTTP transport reads the
// reply over a socket pair that holds it whole (then end of stream), so the status line,
// the headers, the framing (length, chunks, until close), gzip and the size cap are the
// real ones; the API client and its services decode it as they do at run time.
//
// The first byte picks the call (low three bits: configuration, reported configuration,
// credentials, the deadlock position in agent storage, wait-type exclusions, an event,
// which asks for no result) and the form of the rest:
//   0x08 clear: the rest is the reply, byte for byte;
//   0x08 set:   the rest is a reply head, a blank line and a plain body; the head's own
//               length and encoding lines are dropped and the body is sent with its
//               Content-Length, gzip-compressed with Content-Encoding: gzip when 0x10 is set.
// Checks, for every input: a failed call leaves the caller's values untouched, a refresh
// period is 0 after a failure and at least 1 after a success, no status above 299 is taken
// for success, and the warning for a body nobody asked for is printable text. For a
// framed reply with a 2xx status: the values are exactly what an independent reading of
// the plain body gives.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/qz-mssql-metrics/collectors/deadlocks_state.h"
#include "api-client/client.h"
#include "api-client/services.h"
#include "platform/http/client.h"
#include "platform/http/gzip.h"
#include "../support/check.h"

using namespace qz;
using namespace qz::api_client;

namespace {

using qz::fuzzcheck::Require;

// The reply the next connection carries, and the far end of the last one.
std::string g_reply;
int g_peer = -1;

void ClosePeer() {
  if (g_peer >= 0) ::close(g_peer);
  g_peer = -1;
}

// Every dial gives a fresh socket pair whose far end already holds the whole reply and
// then ends; the request the transport writes stays unread in the far end.
Result<int> Dial(const std::string&, uint16_t, http::Deadline, std::stop_token) {
  ClosePeer();
  int sv[2];
  Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "no socket pair");
  int big = 1 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  size_t done = 0;
  while (done < g_reply.size()) {
    ssize_t n = ::write(sv[1], g_reply.data() + done, g_reply.size() - done);
    Require(n > 0, "the socket pair took less than the reply");
    done += static_cast<size_t>(n);
  }
  ::shutdown(sv[1], SHUT_WR);
  g_peer = sv[1];
  return sv[0];
}

const bool kSetUp = [] {
  http::TransportOptions t;
  t.dial = Dial;
  auto tr = http::NewTransport(std::move(t));
  Require(tr.ok(), "no transport");
  http::SetDefaultTransport(*tr);
  SetAPIBase("http://127.0.0.1:9/api");
  return true;
}();

// A framed reply: the head without its own framing lines, then the body as the target
// sends it. *status is the head's status code (0 when it has none that reads).
std::string Frame(const std::string& input, bool gzip, std::string* plain, int* status) {
  size_t end = input.find("\r\n\r\n");
  std::string head = input.substr(0, end);
  *plain = end == std::string::npos ? "" : input.substr(end + 4);
  std::string out;
  size_t at = 0;
  bool first = true;
  while (at <= head.size()) {
    size_t nl = head.find("\r\n", at);
    std::string line = head.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? head.size() + 1 : nl + 2;
    if (line.empty()) continue;  // a blank line would end the head early
    std::string name = line.substr(0, line.find(':'));
    if (!first && (strcasecmp(name.c_str(), "Content-Length") == 0 || strcasecmp(name.c_str(), "Content-Encoding") == 0 ||
                   strcasecmp(name.c_str(), "Transfer-Encoding") == 0)) {
      continue;
    }
    if (first) {
      *status = 0;
      if (line.size() >= 12 && (line.rfind("HTTP/1.1 ", 0) == 0 || line.rfind("HTTP/1.0 ", 0) == 0)) {
        for (size_t i = 9; i < 12 && line[i] >= '0' && line[i] <= '9'; i++) *status = *status * 10 + (line[i] - '0');
        if (line[11] < '0' || line[11] > '9' || line[10] < '0' || line[10] > '9') *status = 0;
      }
    }
    first = false;
    out += line + "\r\n";
  }
  std::string body = *plain;
  if (gzip) {
    auto z = http::Gzip(body);
    Require(z.ok(), "cannot compress");
    body = std::move(*z);
    out += "Content-Encoding: gzip\r\n";
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

// The body as an object of texts, as the map decoders must read it; none otherwise.
std::optional<StringMap> IndependentMap(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  StringMap m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return std::nullopt;
    m[it.key()] = it.value().get<std::string>();
  }
  return m;
}

// The exclusion list of the body: an object whose "data" is absent, null or a list of texts.
std::optional<std::vector<std::string>> IndependentList(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::vector<std::string> out;
  auto it = j.find("data");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

const StringMap kUntouched{{"untouched", "yes"}};

// What a framed 2xx reply lets us know: its plain body, and whether the decoder saw it (a
// 204 has no body, whatever follows the head).
struct Known {
  bool framed = false;
  int status = 0;
  std::string body;
  bool Has2xxBody() const { return framed && status >= 200 && status <= 299 && status != 204; }
};

// when_empty: what the call leaves for a reply without a body (the configuration calls
// leave the caller's map alone, the credentials call gives an empty one).
void CheckMap(const Reply& r, const StringMap& got, const Known& k, const StringMap& when_empty) {
  if (!r.ok()) {
    Require(got == kUntouched, "a failed call changed the caller's map");
    return;
  }
  if (!k.Has2xxBody()) return;
  if (k.body.empty()) {
    Require(got == when_empty, "an empty body gave another map");
    return;
  }
  auto want = IndependentMap(k.body);
  Require(want.has_value(), "a body that is no object of texts was accepted");
  Require(got == *want, "the decoded map differs from the body");
}

bool Printable(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  Known k;
  k.framed = (data[0] & 0x08) != 0;
  g_reply = k.framed ? Frame(input, (data[0] & 0x10) != 0, &k.body, &k.status) : input;

  Client c("fuzz-token");
  std::vector<std::string> logged;
  c.SetLogger([&](const std::string& m) { logged.push_back(m); });

  Reply r;
  switch ((data[0] & 0x07) % 6) {
    case 0: {
      StringMap got = kUntouched;
      r = c.Agents.GetConfig(5, "qz-mssql-metrics", &got);
      CheckMap(r, got, k, kUntouched);
      break;
    }
    case 1: {
      StringMap got = kUntouched;
      r = c.Agents.ReportConfig(5, "qz-mssql-metrics", ConfigData{}, &got);
      CheckMap(r, got, k, kUntouched);
      break;
    }
    case 2: {
      StringMap got = kUntouched;
      std::string source = "untouched";
      r = c.Hosts.GetCredentials(5, "mssql", &got, &source);
      CheckMap(r, got, k, StringMap{});
      if (!r.ok()) Require(source == "untouched", "a failed call changed the credential source");
      break;
    }
    case 3: {
      // The deadlock capture's position, read as the capture reads it at its start.
      qz_mssql_metrics::deadlockStateRemoteStorage storage(&c, "qz-mssql-metrics", 5);
      qz_mssql_metrics::deadlocksPersistedState state;
      state.EventSessionAddress = "untouched";
      kit::Error e = storage.Load(&state);
      r.error = e;
      if (!e && k.Has2xxBody()) {
        if (k.body.empty()) {
          Require(state.EventSessionAddress.empty() && state.BufferProcessedCount == 0 && state.LastEventSequenceID == 0,
                  "an empty stored value gave a position");
        } else {
          auto want = qz_mssql_metrics::DecodePersistedState(k.body);
          Require(want.ok(), "a stored value that does not decode was accepted");
          Require(state.EventSessionAddress == want->EventSessionAddress &&
                      state.BufferProcessedCount == want->BufferProcessedCount &&
                      state.LastEventSequenceID == want->LastEventSequenceID,
                  "the position read differs from the stored value");
        }
      }
      // Storage is read as raw bytes: the reply's status is all the call reports.
      ClosePeer();
      return 0;
    }
    case 4: {
      std::vector<std::string> got{"untouched"};
      int64_t refresh = -1;
      r = c.Queries.GetWaitTypeExclusions({"mssql", "master", "15.0"}, &got, &refresh);
      if (!r.ok()) {
        Require(got == std::vector<std::string>{"untouched"}, "a failed call changed the caller's list");
        Require(refresh == 0, "a failed call gave a refresh period");
        break;
      }
      Require(refresh >= 1, "a refresh period below one second");
      if (k.Has2xxBody()) {
        if (k.body.empty()) {
          Require(got.empty(), "an empty body gave exclusions");
        } else {
          auto want = IndependentList(k.body);
          Require(want.has_value(), "a body that is no exclusion list was accepted");
          Require(got == *want, "the decoded list differs from the body");
        }
      }
      break;
    }
    default: {
      Event ev;
      r = c.Events.Create(ev);
      for (const std::string& m : logged) Require(Printable(m), "the warning for an unasked body is not printable text");
      if (r.ok() && k.Has2xxBody()) {
        Require(logged.size() == (k.body.empty() ? 0u : 1u), "an unasked body was not told of exactly once");
        if (!k.body.empty()) {
          Require(logged[0].find("unexpected payload[" + std::to_string(k.body.size()) + "]") != std::string::npos,
                  "the warning gives another length than the body's");
        }
      }
      break;
    }
  }
  if (r.ok()) {
    Require(r.response.has_value(), "a success without a reply");
    Require(r.status_code() != 0 && r.status_code() <= 299, "a status above 299 was taken for success");
  }
  if (r.response && k.framed && k.status >= 200) {
    Require(r.status_code() == k.status, "the status differs from the reply's");
  }
  ClosePeer();
  return 0;
}
