/*
 * Builds and sends security-gateway requests. MakeRequest first checks the dry-run switch, then
 * the path and the process-wide base. It turns a JSON body into a gzip-compressed stream, joins
 * the base, "v1", the path and the query into the URL, and sends the request through the client's
 * own copy of the HTTP client. A reply above 299 becomes an error before any decoding; other
 * replies go to api_client::DeliverReply, and any unexpected body text goes to the logger.
 * SaveSamples writes the samples into a JSON list by hand and reads the reply through
 * DecodeSaveSamplesResponse, which writes the caller's struct only on success.
 */
#include "security-gateway/client/client.h"

#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "api-client/json.h"
#include "kit/text.h"
#include "platform/http/gzip.h"
#include "platform/http/url.h"

namespace qz::security_gateway {

namespace {

using ordered_json = nlohmann::ordered_json;

// The base lives in function-local statics guarded by this mutex, so it is built on first use and
// is read and written only through SetGatewayBase and GatewayBase.
std::mutex& base_mu() {
  static std::mutex m;
  return m;
}
std::string& base_value() {
  static std::string b;
  return b;
}

// Copies the options of base rather than base itself. A time-out of zero or less becomes 60 s, and
// the redirect hook answers every redirect with kRedirectRefused as an error, so a 3xx reply is
// never followed.
http::Client make_http(http::Client base) {
  http::ClientOptions o = base.options();
  if (o.timeout.count() <= 0) o.timeout = std::chrono::seconds(60);
  o.redirect = [](const http::Request&, const std::vector<http::Request>&) { return Error(std::string(kRedirectRefused)); };
  return http::Client(std::move(o));
}

// Casts through unsigned char because std::isxdigit on a negative char value is undefined; the
// std::isalnum check below does the same.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Only already-escaped segments may reach the URL: anything that could start a query or a
// fragment, climb out of the API's path or break the request line is refused.
Error check_path(std::string_view path) {
  auto refuse = [&] { return Error("sg-client: refusing request path " + kit::quote(path)); };
  // The path is read as segments between slashes. A missing leading slash, an empty segment (as in
  // "//" or a trailing "/"), "." or ".." is refused: "/queries/samples" passes, while "/queries/"
  // fails on its empty last segment.
  if (path.empty() || path[0] != '/') return refuse();
  size_t seg_start = 1;
  // i runs one past the end so that the last segment is checked like the others when i reaches
  // path.size().
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string_view seg = path.substr(seg_start, i - seg_start);
      if (seg.empty() || seg == "." || seg == "..") return refuse();
      seg_start = i + 1;
      continue;
    }
    char c = path[i];
    if (c == '%') {
      // A percent sign needs two hex digits after it. Those digits are then checked again as
      // ordinary alphanumerics on the next turns, so "/a%2F" passes while "/a%2" and "/a%zz" are
      // refused.
      if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2])) return refuse();
      continue;
    }
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) continue;
    // Beyond letters, digits and valid escapes, only these characters pass; '?', '#', space and
    // every other character fall through to the refusal.
    if (std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos) continue;
    return refuse();
  }
  return Error();
}

Error shape_error(std::string_view what) { return Error("sg-client: reply is not a SaveSamplesResponse: " + std::string(what)); }

// A missing key or a JSON null reads as 0. Negative integers pass; an unsigned value above
// INT64_MAX, or any value that is not an integer (a float, a string, a bool), is a shape error.
Error read_count(const ordered_json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    *out = 0;
    return Error();
  }
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return shape_error(std::string("\"") + key + "\" is out of range");
    }
  } else if (!it->is_number_integer()) {
    return shape_error(std::string("\"") + key + "\" is not an integer");
  }
  *out = it->get<int64_t>();
  return Error();
}

}  // namespace

void SetGatewayBase(std::string base) {
  std::lock_guard<std::mutex> l(base_mu());
  base_value() = std::move(base);
}

std::string GatewayBase() {
  std::lock_guard<std::mutex> l(base_mu());
  return base_value();
}

RawJsonString RawJsonString::Read(std::string_view raw) {
  // Empty raw text reads as the literal null, so a missing plan is carried as a JSON null and not
  // as an empty value.
  if (raw.empty()) return RawJsonString{"null"};
  return RawJsonString{std::string(raw)};
}

Result<std::string> RawJsonString::Encoded() const {
  // Empty text is written as null without parsing. Any other text must pass
  // nlohmann::json::accept, which also refuses trailing text after the value.
  if (text.empty()) return std::string("null");
  if (!nlohmann::json::accept(text)) return Error("sg-client: raw JSON value is not valid JSON");
  return text;
}

// The body is built by concatenation so each plan goes into the list as its own raw JSON rather
// than as a quoted string. Keys are written in the order text, plan, planErrMsg, qzsgId; an empty
// vector gives "[]".
Result<std::string> EncodeSamples(const std::vector<QuerySample>& samples) {
  std::string out = "[";
  for (size_t i = 0; i < samples.size(); ++i) {
    const QuerySample& s = samples[i];
    auto plan = s.Plan.Encoded();
    // The plan's own error is dropped and only the index is named: the third sample fails as
    // "sample 2: plan is not valid JSON".
    if (!plan.ok()) return Error(fmt::format("sg-client: sample {}: plan is not valid JSON", i));
    if (i > 0) out += ',';
    out += "{\"text\":";
    out += api_client::EncodeJson(ordered_json(s.Text));
    out += ",\"plan\":";
    out += *plan;
    out += ",\"planErrMsg\":";
    out += api_client::EncodeJson(ordered_json(s.PlanErrMsg));
    // The qzsgId key is left out when empty, so it appears only for samples that carry one.
    if (!s.QzSgID.empty()) {
      out += ",\"qzsgId\":";
      out += api_client::EncodeJson(ordered_json(s.QzSgID));
    }
    out += '}';
  }
  out += ']';
  return out;
}

Error DecodeSaveSamplesResponse(std::string_view body, SaveSamplesResponse* out) {
  ordered_json j;
  try {
    j = ordered_json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    return Error("sg-client: reply is not valid JSON: " + kit::json_error_text(e.what(), e.byte, body));
  } catch (const nlohmann::json::exception& e) {
    return Error("sg-client: reply is not valid JSON: " + kit::json_error_text(e.what(), 0, body));
  }
  // A body of JSON null counts as success and leaves out untouched.
  if (j.is_null()) return Error();
  if (!j.is_object()) return shape_error("not an object");
  // Fields fill a local copy first, so a shape error part-way through leaves out as the caller
  // gave it; a null out still runs every check.
  SaveSamplesResponse r;
  if (auto it = j.find("hashes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return shape_error("\"hashes\" is not a list");
    for (const auto& h : *it) {
      if (!h.is_string()) return shape_error("\"hashes\" holds a value that is not a string");
      r.SampleIds.push_back(h.get<std::string>());
    }
  }
  if (Error e = read_count(j, "known", &r.Known)) return e;
  if (Error e = read_count(j, "queued", &r.Queued)) return e;
  if (Error e = read_count(j, "overload", &r.Overload)) return e;
  if (out) *out = std::move(r);
  return Error();
}

std::string BuildQueryString(const std::map<std::string, std::string>& params) {
  return api_client::BuildQueryString(params);
}

Result<std::string> PathSegment(std::string_view value) {
  // An empty segment, "." or ".." would give a path that check_path refuses, so they are refused
  // here. Any other value is percent-escaped by http::UriEscape.
  if (value.empty() || value == "." || value == "..") {
    return Error("sg-client: refusing path segment " + kit::quote(value));
  }
  return http::UriEscape(value);
}

// The header map is filled once here; MakeRequest reads it on every request without taking a lock.
Client::Client(std::string token, http::Client base) : token_(std::move(token)), http_(make_http(std::move(base))) {
  headers_["Accept"] = "application/json";
  headers_["Cache-Control"] = "no-cache, no-store";
  headers_["Pragma"] = "no-cache";
  // With no token the header carries the word alone, as the wire form trims the blank.
  headers_["Authorization"] = token_.empty() ? std::string("Bearer") : "Bearer " + token_;
  headers_["User-Agent"] = std::string(kUserAgent);
}

void Client::SetLogger(Logger log) {
  std::lock_guard<std::mutex> l(log_mu_);
  log_ = std::move(log);
}

// Relies on the constructor's default base, http::DefaultClient(), so the client takes the options
// of whatever default client is installed when this runs.
std::unique_ptr<Client> NewClient(std::string token) { return std::make_unique<Client>(std::move(token)); }

Reply Client::MakeRequest(std::string_view method, std::string_view path,
                          const std::map<std::string, std::string>& params, Body body, Sink result,
                          std::stop_token stop) {
  Reply reply;
  // The dry-run switch is checked before anything else, so a write gets 200 OK and no error even
  // when the path or the base would have failed, and the result sink is never written.
  if (read_only_.load() && method != "GET" && method != "HEAD") {
    reply.response = ApiResponse{"200 OK", 200, {}};
    return reply;
  }
  if (Error e = check_path(path)) {
    reply.error = e;
    return reply;
  }
  // The base is read on every request, so a SetGatewayBase call made after the client exists
  // changes where later requests go.
  std::string base = GatewayBase();
  if (base.empty()) {
    reply.error = Error("sg-client: no security gateway set");
    return reply;
  }

  std::string wire;
  std::string content_type = "application/json";
  std::string content_encoding;
  // A JSON body is checked with accept and then rewritten as a stream that asks for gzip, so it
  // takes the Stream branch below. NoBody leaves wire empty with the JSON content type.
  if (auto* j = std::get_if<JsonBody>(&body)) {
    if (!nlohmann::json::accept(j->text)) {
      reply.error = Error("sg-client: request body is not valid JSON");
      return reply;
    }
    body = Stream{std::move(j->text), "application/json", "", true};
  }
  if (auto* s = std::get_if<Stream>(&body)) {
    content_type = s->content_type;
    // gzip_enabled_ is fixed true and compression_level_ is fixed at -1, so every stream that asks
    // for gzip is compressed at level -1.
    if (gzip_enabled_ && s->gzip_it) {
      auto z = http::Gzip(s->data, compression_level_);
      if (!z.ok()) {
        reply.error = z.error();
        return reply;
      }
      wire = std::move(*z);
      content_encoding = "gzip";
    } else {
      // The gateway's streams carry no encoding of their own.
      wire = std::move(s->data);
    }
  }

  std::string url = fmt::format("{}/{}{}{}", base, kAPIVersion, path, BuildQueryString(params));
  // The parse only catches a malformed URL before anything is sent; the parsed value is discarded
  // and the text itself goes into the request.
  if (auto parsed = http::Url::Parse(url); !parsed.ok()) {
    reply.error = parsed.error();
    return reply;
  }

  http::Request req =
      api_client::NewRequest(method, std::move(url), headers_, content_type, content_encoding, result, std::move(wire));
  req.stop = std::move(stop);
  auto r = http_.Do(std::move(req));
  if (!r.ok()) {
    reply.error = r.error();
    return reply;
  }
  http::Response& resp = *r;
  // A status of 0 means the HTTP layer gave back no status line, and it is reported as an error.
  if (resp.status == 0) {
    reply.error = Error("HTTP nil response");
    return reply;
  }
  // The status and headers are filled in before the status check, so callers see them even on a
  // failed reply.
  reply.response = ApiResponse{resp.StatusText(), resp.status, resp.headers};
  if (resp.status > 299) {
    // An error page is not a result, even when it looks like one.
    reply.error = Error("HTTP Status Code: " + resp.StatusText());
    return reply;
  }

  std::string unexpected;
  // DeliverReply decodes the body into result, and any text it did not expect comes back in
  // unexpected.
  reply.error = api_client::DeliverReply("sg-client", method, path, resp, result, &unexpected);
  if (!unexpected.empty()) {
    // The logger is copied under log_mu_ and called after the lock is released, so a slow logger,
    // or one that calls SetLogger, does not hold up other requests.
    Logger log;
    {
      std::lock_guard<std::mutex> l(log_mu_);
      log = log_;
    }
    if (log) log(unexpected);
  }
  return reply;
}

Reply QueriesService::SaveSamples(const std::vector<QuerySample>& samples, SaveSamplesResponse* out,
                                  std::stop_token stop) {
  auto body = EncodeSamples(samples);
  if (!body.ok()) {
    Reply r;
    r.error = body.error();
    return r;
  }
  // out is written only from inside DecodeSaveSamplesResponse, so an encoding failure, a transport
  // error or a status above 299 leaves it untouched.
  JsonDecoder decode = [out](std::string_view text) { return DecodeSaveSamplesResponse(text, out); };
  return c_->MakeRequest("POST", "/queries/samples", {}, JsonBody{std::move(*body)}, std::move(decode),
                         std::move(stop));
}

}  // namespace qz::security_gateway
