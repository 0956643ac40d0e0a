/*
 * Implements the Client. MakeRequest turns a Body into wire bytes, builds the URL from the
 * process-wide API base and the query, and sends the request through an http::Client that refuses
 * every redirect. It then hands a successful reply to DeliverReply. A registry of live clients
 * lets the free GetStats sum each client's counters under the registry lock. CancelRequestsAt
 * starts one timer that fires the client's shared stop source, and every later request carries
 * that source's token.
 */
#include "api-client/client.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/task.h"
#include "kit/text.h"
#include "platform/http/gzip.h"
#include "platform/http/url.h"

namespace qz::api_client {

namespace {

// Function-local statics are built on first use, whatever the order in which other translation
// units initialise.
std::mutex& base_mu() {
  static std::mutex m;
  return m;
}
std::string& base_value() {
  static std::string b(kDefaultAPIBase);
  return b;
}

// Every client of the process, for the package-wide statistics.
std::mutex& registry_mu() {
  static std::mutex m;
  return m;
}
// Holds raw pointers: the constructor adds each client and the destructor removes it, both under
// registry_mu.
std::vector<const Client*>& registry() {
  static std::vector<const Client*> r;
  return r;
}

http::Client make_http(const ClientOptions& o) {
  http::ClientOptions h;
  h.transport = o.transport;
  h.timeout = o.timeout;
  h.max_body = o.max_body;
  // Any redirect the transport would follow is answered with an error carrying kRedirectRefused,
  // so none is ever followed.
  h.redirect = [](const http::Request&, const std::vector<http::Request>&) { return Error(std::string(kRedirectRefused)); };
  return http::Client(std::move(h));
}

}  // namespace

void SetAPIBase(std::string base) {
  std::lock_guard<std::mutex> l(base_mu());
  base_value() = std::move(base);
}

std::string APIBase() {
  std::lock_guard<std::mutex> l(base_mu());
  return base_value();
}

// Keys come out in std::map order, so {"b":"2","a":"1"} gives "?a=1&b=2".
std::string BuildQueryString(const std::map<std::string, std::string>& params) {
  if (params.empty()) return "";
  std::string q = "?";
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) q += '&';
    first = false;
    q += http::QueryEscape(k);
    q += '=';
    q += http::QueryEscape(v);
  }
  return q;
}

Result<std::string> PathSegment(std::string_view value) {
  // The empty text, "." and ".." would otherwise add nothing to the path or act as dot segments
  // once joined.
  if (value.empty() || value == "." || value == "..") {
    return Error("api-client: refusing path segment " + kit::quote(value));
  }
  return http::UriEscape(value);
}

// "/events/bulk" gives "events"; "/", "//x" and a path without a leading "/" all give "_".
std::string PathStatsKey(std::string_view path) {
  if (path.size() > 1 && path[0] == '/') {
    auto rest = path.substr(1);
    auto seg = rest.substr(0, rest.find('/'));
    if (!seg.empty()) return std::string(seg);
  }
  return "_";
}

std::string PayloadPreview(std::string_view body) {
  std::string s(body.substr(0, 50));
  for (char& c : s) {
    auto u = static_cast<unsigned char>(c);
    // Control bytes, DEL and every byte of a multibyte UTF-8 character become '.'.
    if (u < 32 || u > 126) c = '.';
  }
  return s;
}

Client::Client(std::string token, ClientOptions opts)
    : token_(std::move(token)), opts_(std::move(opts)), http_(make_http(opts_)) {
  headers_["Accept"] = "application/json";
  headers_["Cache-Control"] = "no-cache, no-store";
  headers_["Pragma"] = "no-cache";
  headers_["Authorization"] = "Bearer " + token_;
  headers_["User-Agent"] = std::string(kUserAgent);
  std::lock_guard<std::mutex> l(registry_mu());
  registry().push_back(this);
}

Client::~Client() {
  std::lock_guard<std::mutex> l(registry_mu());
  auto& r = registry();
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

void Client::SetLogger(Logger log) {
  std::lock_guard<std::mutex> l(log_mu_);
  log_ = std::move(log);
}

// Every call counts one request, while bytes are added under the path's first segment only when
// nonzero.
void Client::count(std::string_view path, uint64_t bytes) {
  std::lock_guard<std::mutex> l(stats_mu_);
  ++request_count_;
  if (bytes > 0) bytes_sent_[PathStatsKey(path)] += bytes;
}

Stats Client::GetStats() const {
  std::lock_guard<std::mutex> l(stats_mu_);
  Stats s;
  s.requests = request_count_;
  s.bytes_by_segment = bytes_sent_;
  // The total is summed from the per-segment map, so it always equals their sum.
  for (const auto& [_, n] : bytes_sent_) s.bytes += n;
  return s;
}

Stats GetStats() {
  // Locks the registry, then each client's stats mutex in turn; a client being destroyed waits
  // here until the sum is done.
  std::lock_guard<std::mutex> l(registry_mu());
  Stats total;
  for (const Client* c : registry()) {
    Stats s = c->GetStats();
    total.requests += s.requests;
    total.bytes += s.bytes;
    for (const auto& [k, n] : s.bytes_by_segment) total.bytes_by_segment[k] += n;
  }
  return total;
}

void Client::CancelRequestsAt(std::chrono::steady_clock::time_point deadline) {
  // exchange makes only the first caller start a timer; every later call returns at once.
  if (cutoff_set_.exchange(true)) return;
  // The copy shares the client's stop state, so the timer never touches the client itself.
  kit::spawn("api-cutoff", [stop = stop_, deadline]() mutable {
    std::this_thread::sleep_until(deadline);
    stop.request_stop();
  });
}

Reply Client::MakeRequest(std::string_view method, std::string_view path,
                          const std::map<std::string, std::string>& params, Body body, Sink result) {
  Reply reply;
  // Dry run answers writes with a fake 200 and no headers; nothing is counted, and neither decoder
  // nor StreamWriter is touched.
  if (read_only_.load() && method != "GET" && method != "HEAD") {
    reply.response = ApiResponse{"200 OK", 200, {}};
    return reply;
  }

  // The body as bytes on the wire.
  std::string wire;
  std::string content_type = "application/json";
  std::string content_encoding;
  uint64_t counted = 0;
  if (auto* j = std::get_if<JsonBody>(&body)) {
    // Raw JSON from a caller is embedded as it is; text that is not JSON fails the body.
    if (!nlohmann::json::accept(j->text)) {
      reply.error = Error("api-client: request body is not valid JSON");
      return reply;
    }
    // A valid JsonBody is rewritten as a Stream with gzip_it set, so the next branch compresses
    // it.
    body = Stream{std::move(j->text), "application/json", "", true};
  }
  if (auto* s = std::get_if<Stream>(&body)) {
    // gzip_enabled_ is a constant true, so gzip_it alone decides. Only compressed bodies set
    // counted, so an uncompressed stream or NoBody counts zero bytes.
    if (gzip_enabled_ && s->gzip_it) {
      auto z = http::Gzip(s->data, compression_level_);
      if (!z.ok()) {
        reply.error = z.error();
        return reply;
      }
      wire = std::move(*z);
      content_type = s->content_type;
      content_encoding = "gzip";
      counted = wire.size();
    } else {
      wire = std::move(s->data);
      content_type = s->content_type;
      content_encoding = s->content_encoding;
    }
  }

  std::string url = fmt::format("{}/{}{}{}", APIBase(), kAPIVersion, path, BuildQueryString(params));
  auto parsed = http::Url::Parse(url);
  if (!parsed.ok()) {
    reply.error = parsed.error();
    return reply;
  }

  http::Request req = NewRequest(method, std::move(url), headers_, content_type, content_encoding, result, std::move(wire));
  req.stop = stop_.get_token();
  // A call that reads no result has its answer in the status line: a 2xx is success even
  // when the body after it breaks off, so the sender never sends again what was taken.
  req.head_is_answer = std::holds_alternative<NoResult>(result);
  auto r = http_.Do(std::move(req));
  // Counted whether or not the exchange succeeded.
  count(path, counted);
  if (!r.ok()) {
    reply.error = r.error();
    if (reply.error.code() == http::kErrBodyTooLarge) {
      // The message now names the call and the cap, while the code stays kErrBodyTooLarge so
      // callers can still test for it.
      reply.error = Error(fmt::format("api-client: reply to {} {} is larger than the cap of {} bytes", method, path,
                                      opts_.max_body),
                          http::kErrBodyTooLarge);
    }
    return reply;
  }
  http::Response& resp = *r;
  // A status of 0 is treated as no reply at all, so reply.response stays empty.
  if (resp.status == 0) {
    reply.error = Error("HTTP nil response");
    return reply;
  }
  // The response stays set next to a status error, so Classify reads the real status.
  reply.response = ApiResponse{resp.StatusText(), resp.status, resp.headers};
  if (resp.status > 299) {
    // The body of an error status is an error page, not a result: it is dropped.
    reply.error = Error(fmt::format("HTTP Status Code: {} [sending {} bytes]", resp.StatusText(), counted));
    return reply;
  }

  std::string unexpected;
  reply.error = DeliverReply("api-client", method, path, resp, result, &unexpected);
  if (!unexpected.empty()) {
    // The logger is copied under its lock and called outside it, so a slow logger never holds
    // log_mu_ against SetLogger.
    Logger log;
    {
      std::lock_guard<std::mutex> l(log_mu_);
      log = log_;
    }
    if (log) log(unexpected);
  }
  return reply;
}

http::Request NewRequest(std::string_view method, std::string url, const std::map<std::string, std::string>& defaults,
                         std::string_view content_type, std::string_view content_encoding, const Sink& result,
                         std::string body) {
  http::Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  // Content-Type, Content-Encoding and a StreamWriter's Accept headers are applied after the
  // defaults. Content-Type is set even when the body is empty.
  for (const auto& [k, v] : defaults) http::SetHeader(req.headers, k, v);
  http::SetHeader(req.headers, "Content-Type", std::string(content_type));
  if (!content_encoding.empty()) http::SetHeader(req.headers, "Content-Encoding", std::string(content_encoding));
  if (auto* w = std::get_if<StreamWriter>(&result)) {
    if (!w->content_type.empty()) http::SetHeader(req.headers, "Accept", w->content_type);
    if (!w->content_encoding.empty()) http::SetHeader(req.headers, "Accept-Encoding", w->content_encoding);
  }
  req.body = std::move(body);
  return req;
}

Error DeliverReply(std::string_view who, std::string_view method, std::string_view path, http::Response& resp,
                   const Sink& result, std::string* unexpected) {
  const bool wants = !std::holds_alternative<NoResult>(result);
  // With NoResult any body is only reported through `unexpected`, never an error.
  if (!wants) {
    if (!resp.body.empty()) {
      *unexpected = fmt::format("{} {} unexpected payload[{}] {}", method, path, resp.body.size(),
                                kit::quote(PayloadPreview(resp.body)));
    }
    return Error();
  }
  const bool declared_empty = resp.content_length && *resp.content_length == 0;
  // A declared length of 0 or a HEAD reply succeeds without calling the decoder or writing the
  // StreamWriter's target.
  if (declared_empty || method == "HEAD") return Error();
  if (auto* w = std::get_if<StreamWriter>(&result)) {
    // A StreamWriter with a null out drops the body.
    if (w->out) *w->out = std::move(resp.body);
    return Error();
  }
  // NoResult and StreamWriter have returned above, so only a JsonDecoder can remain here.
  const auto& decode = std::get<JsonDecoder>(result);
  if (resp.body.empty()) {
    // An empty body with a positive declared length was cut short; with no declared length it is
    // taken as no result.
    if (resp.content_length && *resp.content_length > 0) return Error(fmt::format("{}: unexpected end of JSON input", who));
    return Error();
  }
  return decode(resp.body);
}

}  // namespace qz::api_client
