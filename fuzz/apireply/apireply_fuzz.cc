// libFuzzer target for the decoding of the hosted API's replies. A transport hands back a
// 200 reply with the input as its body; the first byte picks the call (configuration,
// reported configuration, credentials, storage value, wait-type exclusions). Checks that a
// failed decoding leaves the caller's value untouched, and that a decoded one is exactly
// what an independent reading of the body gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api-client/client.h"
#include "api-client/services.h"
#include "platform/http/client.h"

using namespace qz;
using namespace qz::api_client;

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "api reply fuzz: %s\n", what);
    std::abort();
  }
}

class Replay final : public http::Transport {
 public:
  std::string body;
  std::string refresh;
  kit::Result<http::Response> RoundTrip(const http::Request&, const http::RoundTripLimits&) override {
    http::Response r;
    r.status = 200;
    r.reason = "OK";
    http::SetHeader(r.headers, "Content-Type", "application/json");
    http::SetHeader(r.headers, std::string(kWaitRefreshHeader), refresh);
    http::SetHeader(r.headers, std::string(kCredentialTypeHeader), "file");
    r.body = body;
    r.content_length = body.size();
    return r;
  }
  void CloseIdleConnections() override {}
};

// The body as an object of texts, as the map decoders must read it; none otherwise.
std::optional<StringMap> Independent(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  StringMap m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return std::nullopt;
    m[it.key()] = it.value().get<std::string>();
  }
  return m;
}

const StringMap kUntouched{{"untouched", "yes"}};

void CheckMap(const Reply& r, const StringMap& got, const std::string& body) {
  auto want = Independent(body);
  if (!r.ok()) {
    Require(got == kUntouched, "a failed decoding changed the caller's map");
    return;
  }
  Require(want.has_value(), "a body that is no object of texts was accepted");
  Require(got == *want, "the decoded map differs from the body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto transport = std::make_shared<Replay>();
  transport->body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  transport->refresh = "max-age=" + std::to_string(data[0] >> 3);
  ClientOptions opts;
  opts.transport = transport;
  Client c("fuzz-token", opts);
  c.SetLogger([](const std::string&) {});
  const std::string& body = transport->body;

  switch (data[0] % 5) {
    case 0: {
      StringMap got = kUntouched;
      CheckMap(c.Agents.GetConfig(5, "qz-mssql-metrics", &got), got, body);
      break;
    }
    case 1: {
      StringMap got = kUntouched;
      CheckMap(c.Agents.ReportConfig(5, "qz-mssql-metrics", ConfigData{}, &got), got, body);
      break;
    }
    case 2: {
      StringMap got = kUntouched;
      std::string source = "untouched";
      Reply r = c.Hosts.GetCredentials(5, "mssql", &got, &source);
      CheckMap(r, got, body);
      if (!r.ok()) Require(source == "untouched", "a failed call changed the credential source");
      break;
    }
    case 3: {
      std::string got = "untouched";
      Reply r = c.Agents.GetStorageValue(5, "qz-mssql-metrics", "deadlocks.buffer.state", &got);
      if (r.ok()) Require(got == body, "the stored value differs from the body");
      break;
    }
    default: {
      std::vector<std::string> got{"untouched"};
      int64_t refresh = -1;
      Reply r = c.Queries.GetWaitTypeExclusions({}, &got, &refresh);
      if (!r.ok()) {
        Require(got == std::vector<std::string>{"untouched"}, "a failed decoding changed the caller's list");
        Require(refresh == 0, "a failed call gave a refresh period");
        break;
      }
      Require(refresh >= 1, "a refresh period below one second");
      auto j = nlohmann::json::parse(body, nullptr, false);
      Require(!j.is_discarded() && j.is_object(), "a body that is no object was accepted");
      std::vector<std::string> want;
      if (auto it = j.find("data"); it != j.end() && it->is_array()) {
        for (const auto& e : *it) want.push_back(e.get<std::string>());
      }
      Require(got == want, "the decoded list differs from the body");
      break;
    }
  }
  return 0;
}
