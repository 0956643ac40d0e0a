// The hosted-API client: one `Client` per process, made at start-up from the API token.
//
// Every exchange goes through MakeRequest: the URL is the API base (the `api-uri` option,
// set with SetAPIBase before the client is made) + "/v2" + the path + the query; JSON bodies
// are sent gzip-compressed; every request carries the bearer token and the client's
// User-Agent, is bounded by a 60 s limit and never follows a redirect. A status above 299
// is an error, and the body of such a reply is never decoded into the caller's result.
// For a call that reads no result (NoResult) the status line is the answer: a 2xx stays a
// success when the body after it breaks off (its connection is then closed), so a sender
// never sends again what the API took. A call that decodes a result fails on a cut body.
// In dry-run mode (SetReadOnly) every request other than GET and HEAD is answered with a
// fake "200 OK" and nothing is sent.
//
// The services (Agents, Events, Hosts, Queries, Asserts) hang on the client; see
// services.h. Nothing here retries: the long-lived senders do.
//
// Thread-safety: MakeRequest and the services may be called from any number of threads at
// once. SetReadOnly, SetLogger, SetAPIBase and the headers belong to start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <variant>

#include "api-client/records.h"
#include "api-client/services.h"
#include "kit/error.h"
#include "platform/http/client.h"

namespace qz::api_client {

using kit::Error;
using kit::Result;

inline constexpr std::string_view kClientVersion = "v0.2.4";
inline constexpr std::string_view kUserAgent = "quenzar-go-api-client/v0.2.4";
inline constexpr std::string_view kAPIVersion = "v2";
// The built-in API base, replaced at start-up by `api-uri`. A reserved name: a build that
// never got its option set fails loudly instead of talking to a real host.
inline constexpr std::string_view kDefaultAPIBase = "https://api.quenzar.invalid/api";
inline constexpr std::string_view kRedirectRefused = "api-client does not follow HTTP redirects";

void SetAPIBase(std::string base);
std::string APIBase();

// The reply of a request: status line, code and headers. The body has been read and
// consumed by MakeRequest.
struct ApiResponse {
  std::string Status;  // "200 OK"
  int StatusCode = 0;
  http::Headers Header;
};

// What every operation gives back: the response when one arrived (also with a status
// error) and the error.
struct Reply {
  std::optional<ApiResponse> response;
  Error error;

  bool ok() const { return !error; }
  int status_code() const { return response ? response->StatusCode : 0; }
};

// Request bodies.
struct NoBody {};
// JSON text built by the caller (see json.h); validated, then gzip-compressed.
struct JsonBody {
  std::string text;
};
// A raw byte stream sent as it is (or gzip-compressed when gzip_it is set).
struct Stream {
  std::string data;
  std::string content_type;
  std::string content_encoding;
  bool gzip_it = false;
};
using Body = std::variant<NoBody, JsonBody, Stream>;

// Results.
struct NoResult {};
// Receives the raw reply body; its content type and encoding are asked for in "Accept" and
// "Accept-Encoding" when not empty.
struct StreamWriter {
  std::string* out = nullptr;
  std::string content_type;
  std::string content_encoding;
};
// Decodes a JSON reply. Called only for a successful reply that carries a body; an error it
// returns becomes the call's error. It must leave its target alone when it fails.
using JsonDecoder = std::function<Error(std::string_view body)>;
using Sink = std::variant<NoResult, StreamWriter, JsonDecoder>;

// The request both REST clients send: their default headers, the body's type and encoding,
// and, for a stream result, the Accept headers it asks for.
http::Request NewRequest(std::string_view method, std::string url, const std::map<std::string, std::string>& defaults,
                         std::string_view content_type, std::string_view content_encoding, const Sink& result,
                         std::string body);

// Hands the body of a successful reply to what the caller asked for: the bytes to a
// StreamWriter, the text to a JsonDecoder (an empty body where one was announced is an
// error). `who` names the client in its errors. A body nobody asked for is no error; the
// line that tells of it is left in `unexpected`.
Error DeliverReply(std::string_view who, std::string_view method, std::string_view path, http::Response& resp,
                   const Sink& result, std::string* unexpected);

// A logger for reply bodies nobody asked for (the process logger at run time).
using Logger = std::function<void(const std::string& message)>;

struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_by_segment;
};

// The largest reply body taken, after decompression. The API's replies are a few kilobytes;
// the cap keeps a broken or hostile reply (a gzip bomb) from growing the agent's memory.
inline constexpr uint64_t kMaxReplyBytes = 1ull << 20;

struct ClientOptions {
  // Empty: the process-wide transport current at each request.
  std::shared_ptr<http::Transport> transport;
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  uint64_t max_body = kMaxReplyBytes;
};

class Client {
 public:
  explicit Client(std::string token, ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request. `path` begins with "/" and may carry a query; `params` are added as a
  // query in key order. Path parts from outside values must be made with PathSegment.
  Reply MakeRequest(std::string_view method, std::string_view path,
                    const std::map<std::string, std::string>& params, Body body, Sink result);

  // Ends every request of this client by `deadline`: one still running then, or made
  // later, fails as cancelled (http::kErrCanceled). The shutdown calls it, so that no task
  // waits on an API that does not answer past the shutdown's own limit. Only the first call
  // counts. Safe from any thread.
  void CancelRequestsAt(std::chrono::steady_clock::time_point deadline);

  void SetReadOnly(bool on) { read_only_.store(on); }
  bool ReadOnly() const { return read_only_.load(); }
  void SetLogger(Logger log);
  // The headers applied to every request.
  std::map<std::string, std::string>& Headers() { return headers_; }

  Stats GetStats() const;

  AgentsService Agents{this};
  AssertsService Asserts{this};
  EventsService Events{this};
  HostsService Hosts{this};
  QueriesService Queries{this};

 private:
  void count(std::string_view path, uint64_t bytes);

  const std::string token_;
  ClientOptions opts_;
  http::Client http_;
  std::map<std::string, std::string> headers_;
  const bool gzip_enabled_ = true;
  const int compression_level_ = -1;
  std::atomic<bool> read_only_{false};
  std::stop_source stop_;
  std::atomic<bool> cutoff_set_{false};
  std::mutex log_mu_;
  Logger log_;

  mutable std::mutex stats_mu_;
  uint64_t request_count_ = 0;
  std::map<std::string, uint64_t> bytes_sent_;
};

// The sums over every client of the process (the self-metrics read these).
Stats GetStats();

// "" without parameters, else "?" and the escaped pairs in key order joined by "&".
std::string BuildQueryString(const std::map<std::string, std::string>& params);

// One path segment made from an outside value (agent name, storage key, profile type):
// percent-escaped; the empty text, "." and ".." are refused.
Result<std::string> PathSegment(std::string_view value);

// The key of bytesSent for a path: its first segment, or "_".
std::string PathStatsKey(std::string_view path);

// The first 50 bytes of an unexpected body with bytes outside 32..126 as ".".
std::string PayloadPreview(std::string_view body);

}  // namespace qz::api_client
