// The security-gateway client: hands query texts and plans to a site's own gateway, which
// stores them and answers with one opaque hash per sample. The query-sample sender then posts
// "QZSG:" and the hash to the hosted API in place of the text.
//
// A smaller twin of the hosted-API client (api-client/client.h) and built the same way: the
// URL is the gateway base (the `security-gateway` option, set with SetGatewayBase before the
// client is made) + "/v1" + the path + the query; JSON bodies go gzip-compressed; every
// request carries the client's headers, is bounded by the HTTP client's overall time-out
// (60 s) and never follows a redirect. A status above 299 is an error, and the body of such a
// reply is never decoded into the caller's result. Nothing is counted and nothing retries.
//
// Thread-safety: MakeRequest and SaveSamples may be called from several threads at once;
// SetReadOnly, SetLogger and the headers belong to start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "kit/error.h"
#include "platform/http/client.h"

namespace qz::security_gateway {

using kit::Error;
using kit::Result;

// The exchange types are the hosted-API client's: callers handle both alike.
using api_client::ApiResponse;
using api_client::Body;
using api_client::JsonBody;
using api_client::JsonDecoder;
using api_client::Logger;
using api_client::NoBody;
using api_client::NoResult;
using api_client::Reply;
using api_client::Sink;
using api_client::Stream;
using api_client::StreamWriter;

inline constexpr std::string_view kClientVersion = "v0.1";
inline constexpr std::string_view kUserAgent = "quenzar-go-sg-client/v0.1";
inline constexpr std::string_view kAPIVersion = "v1";
inline constexpr std::string_view kRedirectRefused = "sg-client does not follow HTTP redirects";

// The gateway base, such as "https://sg.example:8443". Empty until start-up sets it; a
// request made before then fails with an error and sends nothing.
void SetGatewayBase(std::string base);
std::string GatewayBase();

// Text that holds one raw JSON value. Written into a body as the value itself (null when
// empty); text that is not one valid JSON value fails the whole body.
struct RawJsonString {
  std::string text;

  // Keeps the raw text of a value read from JSON; the empty input reads as "null".
  static RawJsonString Read(std::string_view raw);
  // The text as written into a body: "null" when empty, else the text itself once checked.
  Result<std::string> Encoded() const;
};

struct QuerySample {
  std::string Text;
  RawJsonString Plan;
  std::string PlanErrMsg;
  std::string QzSgID;  // written only when not empty; this agent never sets it
};

using SampleID = std::string;

struct SaveSamplesResponse {
  std::vector<SampleID> SampleIds;  // "hashes": one per sample sent, in the order sent
  int64_t Known = 0;
  int64_t Queued = 0;
  int64_t Overload = 0;
};

// The JSON list of samples as SaveSamples sends it ("[]" for none). Fails, naming the
// sample's index, when a plan is not valid JSON.
Result<std::string> EncodeSamples(const std::vector<QuerySample>& samples);

// Reads a SaveSamples reply. Fails when the body is not JSON or not of the reply's shape
// (an object whose "hashes" is a list of strings and whose counts are integers); missing keys
// and nulls read as empty. `out` is left alone on failure.
Error DecodeSaveSamplesResponse(std::string_view body, SaveSamplesResponse* out);

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  // POST "/queries/samples" with the samples as the body. On success `out` holds the reply;
  // on any error `out` is left alone. The caller checks that one hash came back per sample.
  // Triggering `stop` cuts the request short with an error.
  Reply SaveSamples(const std::vector<QuerySample>& samples, SaveSamplesResponse* out, std::stop_token stop = {});

 private:
  Client* c_;
};

class Client {
 public:
  // `base` is copied with its redirect hook replaced by one that refuses every redirect;
  // a base without an overall time-out gets 60 s, so no request waits without bound.
  explicit Client(std::string token, http::Client base = http::DefaultClient());
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request. `path` begins with "/" and holds only already-escaped segments (no query,
  // no "." or ".." segment); an outside value becomes a segment through PathSegment.
  // `params` are added as a query in key order. Triggering `stop` (from any thread) ends the
  // request with a cancellation error.
  Reply MakeRequest(std::string_view method, std::string_view path,
                    const std::map<std::string, std::string>& params, Body body, Sink result,
                    std::stop_token stop = {});

  // Dry run: every request other than GET and HEAD is answered "200 OK" without being sent.
  // The agent never switches it on, so `dry-run` leaves the gateway alone.
  void SetReadOnly(bool on) { read_only_.store(on); }
  bool ReadOnly() const { return read_only_.load(); }
  // Told about reply bodies nobody asked for; unset in the agent.
  void SetLogger(Logger log);
  // The headers applied to every request.
  std::map<std::string, std::string>& Headers() { return headers_; }

  QueriesService Queries{this};

 private:
  const std::string token_;
  http::Client http_;
  std::map<std::string, std::string> headers_;
  const bool gzip_enabled_ = true;
  const int compression_level_ = -1;
  std::atomic<bool> read_only_{false};
  std::mutex log_mu_;
  Logger log_;
};

// The client the start-up makes: a copy of the process-wide default HTTP client.
std::unique_ptr<Client> NewClient(std::string token);

// "" without parameters, else "?" and the escaped pairs in key order joined by "&".
std::string BuildQueryString(const std::map<std::string, std::string>& params);

// One path segment made from an outside value: percent-escaped; "", "." and ".." refused.
Result<std::string> PathSegment(std::string_view value);

}  // namespace qz::security_gateway
