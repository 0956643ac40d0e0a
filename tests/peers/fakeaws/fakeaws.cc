/*
 * A fake AWS endpoint for tests. Each request reaches Gate through an Origin server, and Gate may
 * hold GetMetricStatistics calls to measure concurrency. Handle then sends instance-metadata,
 * container-credential and STS paths to their own answers; for other requests it finds the API
 * from the content type and either the form's Version or X-Amz-Target. Those calls must pass an
 * independent SigV4 check against the configured keys. Then HandleQuery (CloudWatch and RDS, XML),
 * HandleLogs or HandleSsm (JSON) answer from data the setters installed. mu_ guards records and
 * stores; gate_mu_ guards the in-flight counters.
 */
#include "fakeaws/fakeaws.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <optional>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qz::peers {
namespace {

using json = nlohmann::json;

// Lower-case hex, two digits per byte, high nibble first: byte 0xA5 gives "a5". Signatures are
// compared in this form, so case matters.
std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (size_t i = 0; i < n; ++i) {
    o += d[p[i] >> 4];
    o += d[p[i] & 15];
  }
  return o;
}

// Hex SHA-256 of a string; used for the payload hash, the canonical-request hash and ListMetrics
// tokens.
std::string Sha(const std::string& s) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), h);
  return Hex(h, sizeof h);
}

// Raw (not hex) HMAC-SHA256 of d under key k, so results can chain as keys in the signing-key
// derivation.
std::string Mac(const std::string& k, const std::string& d) {
  unsigned char o[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()), reinterpret_cast<const unsigned char*>(d.data()), d.size(), o, &n);
  return std::string(reinterpret_cast<char*>(o), n);
}

// The first "key=" found anywhere in the header is used, and its value ends at the next comma or
// space. For "Credential=A/d/r/s/aws4_request, SignedHeaders=host", key "Credential" gives
// "A/d/r/s/aws4_request". Returns "" when absent.
std::string Field(const std::string& auth, const std::string& key) {
  auto p = auth.find(key + "=");
  if (p == std::string::npos) return "";
  p += key.size() + 1;
  auto e = auth.find_first_of(", ", p);
  return auth.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// The protocols of the services, as AWS tells them apart: a form body names its API's
// Version, a JSON call its operation in X-Amz-Target.
enum class Protocol { kQuery, kJson };

// Filled by ApiOf; an empty service makes Handle refuse the request before any signature check.
struct Api {
  Protocol protocol = Protocol::kJson;
  std::string service;  // "" when the request names no API this fake knows
  std::string version;  // Query only
};

// The xmlns of Query replies: the RDS namespace for "rds", the CloudWatch one for any other value,
// including an empty service in errors.
std::string XmlNamespace(const std::string& service) {
  if (service == "rds") return "http://rds.amazonaws.com/doc/2014-10-31/";
  return "http://monitoring.amazonaws.com/doc/2010-08-01/";
}

// Letters, digits and - _ . ~ stay as they are; every other byte becomes %XX with upper-case hex.
// A space gives %20, and '/' gives %2F unless keep_slash is set.
std::string UriEncode(const std::string& s, bool keep_slash) {
  static const char* d = "0123456789ABCDEF";
  std::string o;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      o += static_cast<char>(c);
    } else {
      o += '%';
      o += d[c >> 4];
      o += d[c & 15];
    }
  }
  return o;
}

// '+' becomes a space and %XX a byte. A '%' not followed by two hex digits is copied unchanged:
// "%4" stays "%4".
std::string FormDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The canonical query string: every pair decoded, encoded again, sorted.
std::string CanonicalQuery(const std::string& raw) {
  // Decoding and then encoding again makes differently encoded inputs agree: "a=b+c" and "a=b%20c"
  // both give "a=b%20c". A part without '=' gets an empty value, and empty parts from "&&" are
  // skipped.
  std::vector<std::pair<std::string, std::string>> kv;
  std::stringstream ss(raw);
  for (std::string part; std::getline(ss, part, '&');) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    kv.emplace_back(UriEncode(FormDecode(part.substr(0, eq)), false),
                    eq == std::string::npos ? "" : UriEncode(FormDecode(part.substr(eq + 1)), false));
  }
  // Pairs sort by encoded key, then by value, as the canonical form requires.
  std::sort(kv.begin(), kv.end());
  std::string o;
  for (const auto& [k, v] : kv) o += (o.empty() ? "" : "&") + k + "=" + v;
  return o;
}

// Every value of a header, trimmed, runs of blanks folded, joined by commas.
std::string CanonicalHeader(const OriginRequest& r, const std::string& name) {
  std::string out;
  bool first = true;
  // Header names are lower-cased before comparing with the signed name, which CheckSignature
  // already requires to be lower-case. Each matching value contributes in the multimap's order.
  for (const auto& [k, v] : r.headers) {
    std::string lk = k;
    for (auto& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lk != name) continue;
    std::string folded;
    bool blank = false;
    // Leading blanks are dropped because blank stays false while folded is empty, inner runs
    // become one space, and trailing runs never emit. "  a \t b  " gives "a b".
    for (char c : v) {
      if (c == ' ' || c == '\t') {
        blank = !folded.empty();
        continue;
      }
      if (blank) folded += ' ';
      blank = false;
      folded += c;
    }
    out += (first ? "" : ",") + folded;
    first = false;
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> ParseAmzDate(const std::string& s) {
  // Only the 16-character basic form yyyyMMddTHHmmssZ is accepted. It is read as UTC through
  // timegm; anything else yields nullopt, which CheckSignature reports as an incomplete signature.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  std::tm tm{};
  std::istringstream in(s);
  in >> std::get_time(&tm, "%Y%m%dT%H%M%SZ");
  if (in.fail()) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The inverse of ParseAmzDate, used only to build the expired-signature message.
std::string AmzDateOf(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Why AWS would refuse a request's signature: the codes of both protocols and the message.
struct Refusal {
  // Query (XML) callers get query_status and query_code, JSON callers json_status and json_code;
  // Refuse picks the pair by protocol, so one Refusal serves both.
  int query_status;
  std::string query_code;
  int json_status;
  std::string json_code;
  std::string message;
  std::string detail;  // for the test's record
};

// A missing or malformed signature part: 403 for Query, 400 for JSON, with the message also kept
// as the detail.
Refusal Incomplete(const std::string& message) {
  return {403, "IncompleteSignature", 400, "IncompleteSignatureException", message, message};
}
// Unknown key or token mismatch: the public message is fixed, while the detail records which of
// the two failed.
Refusal BadToken(const std::string& detail) {
  return {403, "InvalidClientTokenId", 400, "UnrecognizedClientException",
          "The security token included in the request is invalid.", detail};
}
// The signature itself is judged wrong: 403 in both protocols.
Refusal Mismatch(const std::string& message, const std::string& detail) {
  return {403, "SignatureDoesNotMatch", 403, "InvalidSignatureException", message, detail};
}

// Verifies a signature independently of the agent's signer, as AWS does for `service`.
std::optional<Refusal> CheckSignature(const OriginRequest& r, const FakeAwsKeys& k, const std::string& service,
                                      std::string& scope_service, std::string& access_key,
                                      std::chrono::system_clock::time_point now) {
  // The checks run in a fixed order and the first failure wins, so a test can provoke each refusal
  // alone. The order is header, algorithm, fields, scope shape, key, token, date presence and
  // format, terminator, date against scope, region, service, clock skew, signed-header list, and
  // finally the recomputed signature.
  std::string auth = r.Header("Authorization");
  if (auth.empty()) {
    return Refusal{403, "MissingAuthenticationToken", 400, "MissingAuthenticationTokenException",
                   "Request is missing Authentication Token", "no Authorization header"};
  }
  // rfind with position 0 is a prefix test.
  if (auth.rfind("AWS4-HMAC-SHA256 ", 0) != 0) return Incomplete("Unsupported authorization type");
  std::string cred = Field(auth, "Credential"), signed_headers = Field(auth, "SignedHeaders"), sig = Field(auth, "Signature");
  if (cred.empty() || signed_headers.empty() || sig.empty()) {
    return Incomplete("Authorization header requires 'Credential', 'Signature' and 'SignedHeaders' parameters.");
  }
  std::vector<std::string> scope;
  std::stringstream ss(cred);
  for (std::string part; std::getline(ss, part, '/');) scope.push_back(part);
  // The scope must split into exactly five parts: key/date/region/service/terminator.
  if (scope.size() != 5) return Incomplete("Credential is not of the form key/date/region/service/aws4_request.");
  // These outputs are set before the later checks, so Handle can record the key and service even
  // for a refused request.
  access_key = scope[0];
  scope_service = scope[3];
  if (scope[0] != k.access_key) return BadToken("unknown access key " + scope[0]);
  std::string token = r.Header("X-Amz-Security-Token");
  // The token must equal the configured one exactly; when the configured token is empty, the
  // request must send none.
  if (token != k.session_token) return BadToken(token.empty() ? "no session token" : "bad session token");
  std::string date = r.Header("X-Amz-Date");
  if (date.empty()) {
    return Incomplete("Authorization header requires existence of either a 'X-Amz-Date' or a 'Date' header.");
  }
  auto when = ParseAmzDate(date);
  if (!when) return Incomplete("X-Amz-Date must be in the ISO8601 Long Format \"yyyyMMdd'T'HHmmss'Z'\"");
  if (scope[4] != "aws4_request") {
    return Mismatch("Credential should be scoped with a valid terminator: 'aws4_request', not '" + scope[4] + "'.",
                    "bad terminator");
  }
  // The scope's date must equal the first eight characters of X-Amz-Date.
  if (date.substr(0, 8) != scope[1]) {
    return Mismatch("Date in Credential scope does not match YYYYMMDD from ISO-8601 version of date from HTTP: '" +
                        scope[1] + "' != '" + date.substr(0, 8) + "'",
                    "date does not match the scope");
  }
  if (scope[2] != k.region) return Mismatch("Credential should be scoped to a valid region.", "wrong region " + scope[2]);
  if (scope[3] != service) {
    return Mismatch("Credential should be scoped to correct service: '" + service + "'.", "wrong service " + scope[3]);
  }
  // Skew is taken against the caller's now, not the injected clock. A date six minutes in the past
  // gives a skew of +6 min and is refused, while exactly five minutes passes.
  auto skew = now - *when;
  // SigV4 allows five minutes either way.
  if (skew > std::chrono::minutes(5) || skew < -std::chrono::minutes(5)) {
    return Mismatch("Signature expired: " + date + " is now earlier than " + AmzDateOf(now - std::chrono::minutes(5)) +
                        " (" + AmzDateOf(now) + " - 5 min.)",
                    "date too far off");
  }
  std::vector<std::string> names;
  std::stringstream hs(signed_headers);
  for (std::string h; std::getline(hs, h, ';');) names.push_back(h);
  // Names must be non-empty, lower-case and strictly ascending. "host;x-amz-date" passes;
  // "x-amz-date;host" and "host;host" fail.
  bool lower = std::all_of(names.begin(), names.end(), [](const std::string& h) {
    return !h.empty() && std::none_of(h.begin(), h.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
  });
  bool sorted = std::is_sorted(names.begin(), names.end()) && std::adjacent_find(names.begin(), names.end()) == names.end();
  if (!lower || !sorted) return Mismatch("The request signature we calculated does not match the signature you provided.", "signed headers not in canonical order");
  for (const char* must : {"host", "x-amz-date"}) {
    if (std::find(names.begin(), names.end(), must) == names.end()) {
      return Mismatch(std::string("'") + must + "' must be a 'SignedHeader' in the AWS Authorization.",
                      std::string(must) + " is not signed");
    }
  }
  std::string headers;
  // One "name:value\n" line per signed name; a signed name the request lacks contributes "name:"
  // with an empty value.
  for (const auto& h : names) headers += h + ":" + CanonicalHeader(r, h) + "\n";
  // The path is encoded twice with '/' kept, so a space becomes %20 and then %2520.
  std::string path = r.path.empty() ? "/" : r.path;
  // Canonical request: method, path, query, header lines, then a blank line, the signed-name list
  // and the hex SHA-256 of the body.
  std::string canon = r.method + "\n" + UriEncode(UriEncode(path, true), true) + "\n" + CanonicalQuery(r.query) + "\n" +
                      headers + "\n" + signed_headers + "\n" + Sha(r.body);
  // The string to sign carries the algorithm, the request date, the scope and the hash of the
  // canonical request.
  std::string sts = "AWS4-HMAC-SHA256\n" + date + "\n" + scope[1] + "/" + scope[2] + "/" + scope[3] +
                    "/aws4_request\n" + Sha(canon);
  // The signing key is an HMAC chain that starts from "AWS4" plus the secret and runs over date,
  // region, service and terminator.
  std::string key = Mac(Mac(Mac(Mac("AWS4" + k.secret_key, scope[1]), scope[2]), scope[3]), "aws4_request");
  std::string want = Mac(key, sts);
  // The computed MAC is compared as lower-case hex, so an upper-case signature from a client
  // fails.
  if (Hex(reinterpret_cast<const unsigned char*>(want.data()), want.size()) != sig) {
    return Mismatch("The request signature we calculated does not match the signature you provided. Check your AWS "
                    "Secret Access Key and signing method. Consult the service documentation for details.",
                    "signature mismatch");
  }
  return std::nullopt;
}

// Every JSON reply carries the JSON 1.1 content type and a fixed request id.
OriginReply JsonReply(int status, const json& j) {
  OriginReply out;
  out.status = status;
  out.body = j.dump();
  out.content_type = "application/x-amz-json-1.1";
  out.headers.emplace("x-amzn-RequestId", "fake-request-id");
  return out;
}

// Repeated keys are all kept. An empty segment from "&&" adds an empty key, and a segment without
// '=' gets an empty value.
std::multimap<std::string, std::string> ParseForm(const std::string& body) {
  std::multimap<std::string, std::string> out;
  std::stringstream ss(body);
  for (std::string kv; std::getline(ss, kv, '&');) {
    auto eq = kv.find('=');
    out.emplace(FormDecode(kv.substr(0, eq)), eq == std::string::npos ? "" : FormDecode(kv.substr(eq + 1)));
  }
  return out;
}

// Returns "" when absent, so callers cannot tell absence from an empty value.
std::string Param(const std::multimap<std::string, std::string>& p, const std::string& k) {
  auto it = p.find(k);
  return it == p.end() ? "" : it->second;
}

// Only <, > and & are escaped; quotes pass through, so the result is meant for element text, not
// attributes.
std::string XmlEscape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      default: o += c;
    }
  }
  return o;
}

// Each pair becomes <k>escaped v</k> in the given order; names go out unescaped.
std::string Elements(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string o;
  for (const auto& [k, v] : fields) o += "<" + k + ">" + XmlEscape(v) + "</" + k + ">";
  return o;
}

OriginReply XmlReply(int status, const std::string& body) {
  OriginReply out;
  out.status = status;
  out.body = body;
  out.content_type = "text/xml";
  out.headers.emplace("x-amzn-RequestId", "fake-request-id");
  return out;
}

// For action "ListMetrics" this wraps inner in ListMetricsResponse and ListMetricsResult, then
// adds ResponseMetadata with the fixed request id.
std::string XmlResult(const std::string& service, const std::string& action, const std::string& inner) {
  return "<" + action + "Response xmlns=\"" + XmlNamespace(service) + "\"><" + action + "Result>" + inner + "</" +
         action + "Result><ResponseMetadata><RequestId>fake-request-id</RequestId></ResponseMetadata></" + action +
         "Response>";
}

OriginReply XmlError(const std::string& service, int status, const std::string& code, const std::string& message) {
  // The error Type is Receiver for a 5xx status and Sender otherwise.
  return XmlReply(status, "<ErrorResponse xmlns=\"" + XmlNamespace(service) + "\"><Error><Type>" +
                              (status >= 500 ? "Receiver" : "Sender") + "</Type><Code>" + XmlEscape(code) +
                              "</Code><Message>" + XmlEscape(message) +
                              "</Message></Error><RequestId>fake-request-id</RequestId></ErrorResponse>");
}

OriginReply JsonError(int status, const std::string& code, const std::string& message) {
  // The code goes in "__type", the field JSON-protocol clients read the error code from.
  return JsonReply(status, {{"__type", code}, {"message", message}});
}

OriginReply Refuse(const Api& api, const Refusal& r) {
  // The error format follows the caller's protocol, not the service, so refusals of unknown APIs
  // still come in the expected shape.
  if (api.protocol == Protocol::kQuery) return XmlError(api.service, r.query_status, r.query_code, r.message);
  return JsonError(r.json_status, r.json_code, r.message);
}

// Which API a request calls, from its body's Version or its X-Amz-Target.
Api ApiOf(const OriginRequest& r, const std::multimap<std::string, std::string>& form) {
  // Form-encoded bodies are Query: Version picks monitoring or rds. Otherwise the API is JSON, and
  // the X-Amz-Target prefix before the first '.' picks ssm or logs. Any other version or prefix
  // leaves service empty.
  Api api;
  if (r.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    api.protocol = Protocol::kQuery;
    api.version = Param(form, "Version");
    if (api.version == "2010-08-01") api.service = "monitoring";
    if (api.version == "2014-10-31") api.service = "rds";
    return api;
  }
  std::string target = r.Header("X-Amz-Target");
  // Without a '.', find gives npos and substr keeps the whole target.
  std::string prefix = target.substr(0, target.find('.'));
  if (prefix == "AmazonSSM") api.service = "ssm";
  if (prefix == "Logs_20140328") api.service = "logs";
  return api;
}

// The dimension filters of a Query request: name to value.
std::vector<std::pair<std::string, std::string>> DimensionParams(const std::multimap<std::string, std::string>& p) {
  // Reads Dimensions.member.1.Name, .2.Name and onward until the first missing index. A gap ends
  // the list, so later members are ignored, and a Name without Value gets an empty value.
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 1;; ++i) {
    std::string k = "Dimensions.member." + std::to_string(i);
    if (p.find(k + ".Name") == p.end()) return out;
    out.emplace_back(Param(p, k + ".Name"), Param(p, k + ".Value"));
  }
}

}  // namespace

std::chrono::system_clock::time_point FakeAws::Now() const {
  // The caller must hold mu_, which guards clock_. In this file Now feeds only the Date header;
  // signature and expiry checks use system time.
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

// Every reply gets a GMT Date header from Now(), unless one spelled exactly "Date" is already set.
// mu_ is taken only around the clock read, after GateInner has returned, because Handle takes mu_
// itself.
OriginReply FakeAws::Gate(const OriginRequest& r) {
  OriginReply reply = GateInner(r);
  std::time_t t;
  {
    std::lock_guard lk(mu_);
    t = std::chrono::system_clock::to_time_t(Now());
  }
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (reply.headers.find("Date") == reply.headers.end()) reply.headers.emplace("Date", date);
  return reply;
}

OriginReply FakeAws::GateInner(const OriginRequest& r) {
  // The gate is a substring test on the raw body, made before any signature check, so refused
  // calls are gated and counted too.
  if (r.body.find("Action=GetMetricStatistics") == std::string::npos) return Handle(r);
  {
    std::unique_lock lk(gate_mu_);
    // in_flight_ counts requests both held and being handled; it drops only after Handle returns.
    // max_in_flight_ keeps the peak.
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    // Wakes WaitStatisticsInFlight so it rechecks the count, then blocks this request while hold_
    // is set.
    gate_cv_.notify_all();
    gate_cv_.wait(lk, [&] { return !hold_; });
  }
  OriginReply reply = Handle(r);
  std::lock_guard lk(gate_mu_);
  --in_flight_;
  return reply;
}

// Releasing with false wakes every held request at once. Setting true holds only requests that
// reach the wait afterwards.
void FakeAws::HoldStatistics(bool hold) {
  std::lock_guard lk(gate_mu_);
  hold_ = hold;
  gate_cv_.notify_all();
}

// True once at least n gated requests are in flight together, false on timeout. With the hold on
// and three calls arrived, WaitStatisticsInFlight(3, limit) returns true.
bool FakeAws::WaitStatisticsInFlight(size_t n, std::chrono::milliseconds max) {
  std::unique_lock lk(gate_mu_);
  return gate_cv_.wait_for(lk, max, [&] { return in_flight_ >= n; });
}

size_t FakeAws::MaxStatisticsInFlight() const {
  std::lock_guard lk(gate_mu_);
  return max_in_flight_;
}

// A copy filtered by action, taken under mu_ so it is consistent with concurrent requests.
std::vector<FakeAwsRecord> FakeAws::Requests(const std::string& action) const {
  std::lock_guard lk(mu_);
  std::vector<FakeAwsRecord> out;
  for (const auto& r : records_) {
    if (r.action == action) out.push_back(r);
  }
  return out;
}

void FakeAws::SetMetrics(std::vector<FakeMetric> metrics, size_t page_size) {
  std::lock_guard lk(mu_);
  metrics_ = std::move(metrics);
  // A page size of 0 becomes 1. With 0 every page would be empty while a next token is always
  // issued, so paging would never end.
  page_size_ = page_size == 0 ? 1 : page_size;
}
void FakeAws::SetDatapoints(const std::string& metric_name, std::vector<FakeDatapoint> points) {
  std::lock_guard lk(mu_);
  // Datapoints are keyed by metric name alone; namespace and dimensions of the request do not
  // affect the answer.
  datapoints_[metric_name] = std::move(points);
}
void FakeAws::SetDbInstances(std::vector<FakeRecord> instances) {
  std::lock_guard lk(mu_);
  instances_ = std::move(instances);
}
void FakeAws::SetDbClusters(std::vector<FakeRecord> clusters) {
  std::lock_guard lk(mu_);
  clusters_ = std::move(clusters);
}
// Each inner vector is the event list of one GetLogEvents reply; HandleLogs consumes them oldest
// first.
void FakeAws::PushLogEvents(std::vector<std::vector<std::pair<std::string, int64_t>>> replies) {
  std::lock_guard lk(mu_);
  for (auto& r : replies) log_replies_.push_back(std::move(r));
}
void FakeAws::FailAction(const std::string& action, int status, const std::string& code, const std::string& message,
                         int count, const std::string& raw_body, int skip) {
  std::lock_guard lk(mu_);
  // Replaces any earlier failure for the action; count and skip are stored in the Failure and
  // judged by its Take on each call.
  failures_[action] = Failure{status, code, message, raw_body, count, skip};
}

OriginReply FakeAws::HandleQuery(FakeAwsRecord& rec) {
  // Runs under mu_, which Handle holds.
  const auto& p = rec.params;
  const std::string& svc = rec.service;
  // A scripted failure wins over normal handling. An empty code sends raw as the body with the
  // given status instead of an XML error.
  if (auto f = failures_.find(rec.action); f != failures_.end() && f->second.Take()) {
    if (f->second.code.empty()) return XmlReply(f->second.status, f->second.raw);
    return XmlError(svc, f->second.status, f->second.code, f->second.message);
  }
  if (rec.action == "ListMetrics" && svc == "monitoring") {
    std::string ns = Param(p, "Namespace");
    auto filters = DimensionParams(p);
    if (filters.size() > 10) return XmlError(svc, 400, "InvalidParameterValue", "At most 10 dimension filters are allowed.");
    // A token stands for one page of one listing: the same namespace and filters.
    std::string listing = ns;
    // The listing key is the namespace plus one "\nname=value" line per filter: namespace "N" with
    // filter a=1 gives "N\na=1".
    for (const auto& [n, v] : filters) listing += "\n" + n + "=" + v;
    std::vector<const FakeMetric*> match;
    // A metric matches when its namespace equals the asked one (any namespace when none is asked)
    // and every filter pair appears exactly among its dims.
    for (const auto& m : metrics_) {
      if (!ns.empty() && m.ns != ns) continue;
      bool all = std::all_of(filters.begin(), filters.end(), [&](const auto& f) {
        return std::find(m.dims.begin(), m.dims.end(), f) != m.dims.end();
      });
      if (all) match.push_back(&m);
    }
    // Without a token the first page is served. A token must be one this fake issued for the same
    // listing; otherwise the reply is InvalidParameterValue.
    size_t page = 0;
    if (auto t = p.find("NextToken"); t != p.end()) {
      auto known = list_tokens_.find(t->second);
      if (known == list_tokens_.end() || known->second.first != listing) {
        return XmlError(svc, 400, "InvalidParameterValue", "The value of NextToken is not valid.");
      }
      page = known->second.second;
    }
    std::string inner = "<Metrics>";
    // Page k covers indices k*size up to (k+1)*size-1. With five matches and size 2 the pages are
    // 0–1, 2–3 and 4.
    for (size_t i = page * page_size_; i < match.size() && i < (page + 1) * page_size_; ++i) {
      inner += "<member><Namespace>" + XmlEscape(match[i]->ns) + "</Namespace><MetricName>" + XmlEscape(match[i]->name) +
               "</MetricName><Dimensions>";
      for (const auto& [n, v] : match[i]->dims) inner += "<member>" + Elements({{"Name", n}, {"Value", v}}) + "</member>";
      inner += "</Dimensions></member>";
    }
    inner += "</Metrics>";
    // A token is issued only while matches remain. With five matches and size 2, page 0 hands out
    // a token for page 1 and page 1 one for page 2. Page 2 gets none, since 3*2=6 is not below 5.
    if ((page + 1) * page_size_ < match.size()) {
      // The token is a 32-hex prefix of the hash of the instance's random salt and the count of
      // tokens issued so far. Each new token therefore differs, and tokens from another instance
      // are unknown here.
      std::string token = Sha(std::to_string(token_salt_) + "/" + std::to_string(list_tokens_.size())).substr(0, 32);
      list_tokens_[token] = {listing, page + 1};
      inner += "<NextToken>" + token + "</NextToken>";
    }
    return XmlReply(200, XmlResult(svc, "ListMetrics", inner));
  }
  if (rec.action == "GetMetricStatistics" && svc == "monitoring") {
    // The first missing required parameter is the one reported.
    for (const char* must : {"Namespace", "MetricName", "StartTime", "EndTime", "Period"}) {
      if (p.find(must) == p.end()) {
        return XmlError(svc, 400, "MissingParameter", std::string("The parameter ") + must + " is required.");
      }
    }
    // At least one plain or extended statistic must be named; only the first member of each list
    // is looked for.
    if (p.find("Statistics.member.1") == p.end() && p.find("ExtendedStatistics.member.1") == p.end()) {
      return XmlError(svc, 400, "MissingParameter", "Must specify either Statistics or ExtendedStatistics.");
    }
    std::string inner = "<Label>" + XmlEscape(Param(p, "MetricName")) + "</Label><Datapoints>";
    if (auto it = datapoints_.find(Param(p, "MetricName")); it != datapoints_.end()) {
      for (const auto& d : it->second) inner += "<member>" + Elements(d) + "</member>";
    }
    return XmlReply(200, XmlResult(svc, "GetMetricStatistics", inner + "</Datapoints>"));
  }
  // Each stored record is a list of field pairs. When an identifier is asked, records whose
  // identifier field differs are skipped, and records without that field are always kept.
  if ((rec.action == "DescribeDBInstances" || rec.action == "DescribeDBClusters") && svc == "rds") {
    const bool instances = rec.action == "DescribeDBInstances";
    const std::string key = instances ? "DBInstanceIdentifier" : "DBClusterIdentifier";
    const std::string element = instances ? "DBInstance" : "DBCluster";
    const std::string asked = Param(p, key);
    std::string inner;
    for (const auto& d : instances ? instances_ : clusters_) {
      auto id = std::find_if(d.begin(), d.end(), [&](const auto& f) { return f.first == key; });
      if (id != d.end() && !asked.empty() && id->second != asked) continue;
      inner += "<" + element + ">" + Elements(d) + "</" + element + ">";
    }
    // An asked identifier that matches nothing gives the not-found fault (404). With no identifier
    // asked and nothing stored, the reply is an empty list with 200.
    if (!asked.empty() && inner.empty()) {
      return XmlError(svc, 404, instances ? "DBInstanceNotFound" : "DBClusterNotFoundFault",
                      element + " " + asked + " not found.");
    }
    return XmlReply(200, XmlResult(svc, rec.action, "<" + element + "s>" + inner + "</" + element + "s>"));
  }
  // Any other action, or an action asked of the wrong service, ends here.
  return XmlError(svc, 400, "InvalidAction",
                  "Could not find operation " + rec.action + " for version " + Param(p, "Version"));
}

OriginReply FakeAws::HandleLogs(FakeAwsRecord& rec) {
  if (auto f = failures_.find(rec.action); f != failures_.end() && f->second.Take()) {
    if (f->second.code.empty()) {
      // A raw failure keeps the JSON content type and request id but replaces the body with the
      // stored text.
      OriginReply raw = JsonReply(f->second.status, nullptr);
      raw.body = f->second.raw;
      return raw;
    }
    return JsonError(f->second.status, f->second.code, f->second.message);
  }
  // GetLogEvents is the only Logs operation served.
  if (rec.target != "Logs_20140328.GetLogEvents") {
    return JsonError(400, "UnknownOperationException", "Unknown operation " + rec.target);
  }
  // Parsing does not throw: malformed JSON yields a discarded value, which fails is_object and
  // gets a SerializationException.
  json in = json::parse(rec.body, nullptr, false);
  if (!in.is_object()) return JsonError(400, "SerializationException", "Start of structure or map found where not expected.");
  // A field counts as given only when it is present, a string and non-empty.
  auto text = [&](const char* k) { return in.contains(k) && in[k].is_string() && !in[k].get<std::string>().empty(); };
  if (!text("logGroupName") || !text("logStreamName")) {
    return JsonError(400, "InvalidParameterException", "1 validation error detected: logGroupName and logStreamName are required");
  }
  if (in.contains("startFromHead") && !in["startFromHead"].is_boolean()) {
    return JsonError(400, "SerializationException", "startFromHead is not a boolean");
  }
  for (const char* k : {"startTime", "endTime"}) {
    // Times must be non-negative integers; a float or a negative number is refused.
    if (in.contains(k) && !(in[k].is_number_integer() && in[k].get<int64_t>() >= 0)) {
      return JsonError(400, "InvalidParameterException", std::string(k) + " must be a whole number of milliseconds");
    }
  }
  if (in.contains("limit") && !(in["limit"].is_number_integer() && in["limit"].get<int64_t>() >= 1 &&
                                in["limit"].get<int64_t>() <= 10000)) {
    return JsonError(400, "InvalidParameterException", "limit must be between 1 and 10000");
  }
  json events = json::array();
  // Each valid call takes the oldest pushed reply, or answers with no events once none are left.
  // timestamp and ingestionTime both get the pushed value, and the paging tokens are fixed.
  if (!log_replies_.empty()) {
    for (const auto& [msg, t] : log_replies_.front()) events.push_back({{"message", msg}, {"timestamp", t}, {"ingestionTime", t}});
    log_replies_.erase(log_replies_.begin());
  }
  return JsonReply(200, {{"events", events}, {"nextForwardToken", "f/1"}, {"nextBackwardToken", "b/1"}});
}

OriginReply FakeAws::HandleSsm(FakeAwsRecord& rec) {
  // FailNext failures apply to every SSM call, whatever its target and before any validation; the
  // type gets the SSM namespace prefix.
  if (fail_count_ > 0) {
    --fail_count_;
    return JsonError(fail_status_, "com.amazonaws.ssm#" + fail_type_, fail_message_);
  }
  if (rec.target != "AmazonSSM.GetParametersByPath") {
    return JsonError(400, "UnknownOperationException", "Unknown operation " + rec.target);
  }
  json in = json::parse(rec.body, nullptr, false);
  if (!in.is_object()) return JsonError(400, "SerializationException", "Start of structure or map found where not expected.");
  if (!in.contains("Path") || !in["Path"].is_string()) {
    return JsonError(400, "ValidationException", "1 validation error detected: Value null at 'path' failed to satisfy "
                                                 "constraint: Member must not be null");
  }
  std::string path = in["Path"].get<std::string>();
  // The path must start with '/' and be at most 2048 characters.
  if (path.empty() || path[0] != '/' || path.size() > 2048) {
    return JsonError(400, "ValidationException", "The parameter doesn't meet the parameter name requirements. The "
                                                 "parameter name must begin with a forward slash \"/\".");
  }
  for (const char* k : {"Recursive", "WithDecryption"}) {
    if (in.contains(k) && !in[k].is_boolean()) return JsonError(400, "SerializationException", std::string(k) + " is not a boolean");
  }
  // MaxResults, when given, must be an integer from 1 to 10.
  if (in.contains("MaxResults") && !(in["MaxResults"].is_number_integer() && in["MaxResults"].get<int64_t>() >= 1 &&
                                     in["MaxResults"].get<int64_t>() <= 10)) {
    return JsonError(400, "ValidationException", "MaxResults must be between 1 and 10");
  }
  std::string token;
  // A NextToken, when present, must be a non-empty string; the first call sends none, so token
  // stays "".
  if (in.contains("NextToken")) {
    if (!in["NextToken"].is_string() || in["NextToken"].get<std::string>().empty()) {
      return JsonError(400, "InvalidNextToken", "The specified token is not valid.");
    }
    token = in["NextToken"].get<std::string>();
  }
  auto it = pages_.find(path);
  json params = json::array();
  std::string next;
  // With no pages for the path and no token, the reply is an empty Parameters list. Otherwise the
  // page whose expect_token equals the sent token is served, and a token with no page is refused.
  // Pages {"" → "t1"} and {"t1" → ""} give page one plus NextToken t1, then page two with no
  // token.
  if (it != pages_.end() || !token.empty()) {
    if (it == pages_.end()) return JsonError(400, "InvalidNextToken", "The specified token is not valid.");
    auto page = std::find_if(it->second.begin(), it->second.end(), [&](const SsmPage& p) { return p.expect_token == token; });
    if (page == it->second.end()) return JsonError(400, "InvalidNextToken", "The specified token is not valid.");
    for (const auto& [n, v] : page->params) params.push_back({{"Name", n}, {"Value", v}, {"Type", "SecureString"}});
    // null_entry appends a JSON null to Parameters, so clients meet an entry that is not an
    // object.
    if (page->null_entry) params.push_back(nullptr);
    next = page->next_token;
  }
  json out = {{"Parameters", params}};
  if (!next.empty()) out["NextToken"] = next;
  return JsonReply(200, out);
}

// The random salt makes ListMetrics tokens differ between instances. Origin calls Gate for every
// request; an empty cert path makes url() report http.
FakeAws::FakeAws(FakeAwsKeys keys) : keys_(std::move(keys)), token_salt_(std::random_device{}()) {
  origin_ = std::make_unique<Origin>([this](const OriginRequest& r) { return Gate(r); }, keys_.cert_path, keys_.key_path);
}
// Stopping in the destructor body ends serving before any member the handler uses is destroyed.
FakeAws::~FakeAws() { Stop(); }
bool FakeAws::Start() { return origin_->Start(); }
void FakeAws::Stop() { origin_->Stop(); }
// The scheme follows whether a certificate path was given; the host is always the IPv4 loopback.
std::string FakeAws::url() const {
  return std::string(keys_.cert_path.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(origin_->port());
}

void FakeAws::SetSsmPages(const std::string& path, std::vector<SsmPage> pages) {
  std::lock_guard lk(mu_);
  // Replaces all pages of that path.
  pages_[path] = std::move(pages);
}
void FakeAws::FailNext(int status, const std::string& type, const std::string& message, int count) {
  std::lock_guard lk(mu_);
  fail_status_ = status;
  fail_type_ = type;
  fail_message_ = message;
  // Replaces any earlier SSM failure setting; HandleSsm counts fail_count_ down by one per call.
  fail_count_ = count;
}
void FakeAws::SetMetadataCredentials(const std::string& role, const std::string& key, const std::string& secret,
                                     const std::string& token, const std::string& exp) {
  // These credentials feed both the instance-metadata role answer and the container-credential
  // answer.
  std::lock_guard lk(mu_);
  role_ = role;
  md_key_ = key;
  md_secret_ = secret;
  md_token_ = token;
  md_exp_ = exp;
}
void FakeAws::AddKey(const std::string& access_key, const std::string& secret_key, const std::string& session_token,
                     std::chrono::system_clock::time_point token_expires) {
  std::lock_guard lk(mu_);
  // Copies keys_ so region, services and certificate settings stay the same and only the
  // credentials and expiry change. Handle picks among the extra keys by the access key in the
  // Credential field.
  FakeAwsKeys k = keys_;
  k.access_key = access_key;
  k.secret_key = secret_key;
  k.session_token = session_token;
  k.token_expires = token_expires;
  more_keys_.push_back(std::move(k));
}
void FakeAws::RequireImdsToken(bool v) {
  std::lock_guard lk(mu_);
  require_imds_token_ = v;
}
void FakeAws::DelayImdsToken(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  imds_token_delay_ = delay;
}
std::vector<FakeAwsRecord> FakeAws::Requests() const {
  std::lock_guard lk(mu_);
  return records_;
}
// Every request the Origin saw, including metadata and container calls that never enter records_.
std::vector<OriginRequest> FakeAws::AllRequests() const { return origin_->Requests(); }

OriginReply FakeAws::Handle(const OriginRequest& r) {
  // mu_ is held for the whole request, so the handlers called below, Scripted and HandleSts run
  // under it and must not take it again.
  std::lock_guard lk(mu_);
  json creds = {{"AccessKeyId", md_key_}, {"SecretAccessKey", md_secret_}, {"Token", md_token_}, {"Expiration", md_exp_}};
  const std::string md = "/latest/meta-data/iam/security-credentials/";
  // The IMDSv2 token endpoint requires a PUT with the TTL header, or it answers 400. A scripted
  // "token" reply comes next; otherwise the fixed session token is sent with the configured delay.
  if (r.path == "/latest/api/token") {
    if (r.method != "PUT" || r.Header("X-aws-ec2-metadata-token-ttl-seconds").empty()) return OriginReply{400};
    if (auto s = Scripted("token")) return *s;
    OriginReply token{200, {}, "imds-session-token"};
    token.delay = imds_token_delay_;
    return token;
  }
  if (r.path == "/latest/meta-data/placement/region") {
    // When tokens are required, metadata reads must carry exactly the token this fake hands out;
    // otherwise the reply is 401.
    if (require_imds_token_ && r.Header("X-aws-ec2-metadata-token") != "imds-session-token") return OriginReply{401};
    if (auto s = Scripted("region")) return *s;
    // With no region set the endpoint answers 404.
    if (imds_region_.empty()) return OriginReply{404};
    return OriginReply{200, {}, imds_region_};
  }
  if (r.path.rfind(md, 0) == 0) {
    if (require_imds_token_ && r.Header("X-aws-ec2-metadata-token") != "imds-session-token") return OriginReply{401};
    if (auto s = Scripted("imds")) return *s;
    // Without a role every credential path is 404. The listing path returns the role name plus a
    // newline, the role's own path returns the credentials with Code "Success", and any other name
    // gets 404.
    if (role_.empty()) return OriginReply{404};
    if (r.path == md) return OriginReply{200, {}, role_ + "\n"};
    if (r.path == md + role_) {
      creds["Code"] = "Success";
      return OriginReply{200, {}, creds.dump()};
    }
    return OriginReply{404};
  }
  if (r.path == "/container/creds") {
    // Each call is counted and its Authorization kept before any check, so tests also see rejected
    // calls. The checks then run in order: token (401), script, fail-from, role.
    ++container_requests_;
    container_tokens_.push_back(r.Header("Authorization"));
    if (!container_token_.empty() && r.Header("Authorization") != container_token_) {
      return OriginReply{401, {}, "{\"message\":\"unauthorized\"}"};
    }
    if (auto s = Scripted("container")) return *s;
    // With FailContainerFrom(3, 500), the first two calls succeed and the third and every later
    // one get 500, since the count is raised before this test.
    if (container_fail_from_ > 0 && container_requests_ >= container_fail_from_) {
      return OriginReply{container_fail_status_, {}, "{\"message\":\"credentials unavailable\"}"};
    }
    if (role_.empty()) return OriginReply{404};
    return OriginReply{200, {}, creds.dump()};
  }

  // STS is recognised by its version in a form POST and goes to HandleSts before any signature
  // handling.
  if (r.method == "POST" && r.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0 &&
      r.body.find("Version=2011-06-15") != std::string::npos) {
    return HandleSts(r);
  }
  FakeAwsRecord rec{r.method, r.path, r.Header("X-Amz-Target"), r.body, false, ""};
  Api api;
  // The action is the form's Action for Query calls, or the part of X-Amz-Target after its last
  // '.' for JSON calls.
  if (r.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    rec.params = ParseForm(r.body);
    rec.action = Param(rec.params, "Action");
  } else if (auto dot = rec.target.rfind('.'); dot != std::string::npos) {
    rec.action = rec.target.substr(dot + 1);
  }
  api = ApiOf(r, rec.params);
  std::string scope_service;
  std::optional<Refusal> refusal;
  // Refusals come in order: not a POST, unknown API, a service outside the configured set (an
  // empty set allows all), a JSON call without the JSON 1.1 content type, and then the signature.
  if (r.method != "POST") {
    refusal = Refusal{400, "InvalidAction", 400, "UnknownOperationException", "Only POST is served here", "not a POST"};
  } else if (api.service.empty()) {
    // For an unknown API only the code of the caller's own protocol is filled in.
    refusal = api.protocol == Protocol::kQuery
                  ? Refusal{400, "InvalidAction", 400, "", "Could not find operation " + rec.action + " for version " + api.version,
                            "unknown API version"}
                  : Refusal{400, "", 400, "UnknownOperationException", "Unknown operation " + rec.target, "unknown target"};
  } else if (!keys_.services.empty() && keys_.services.count(api.service) == 0) {
    refusal = Refusal{400, "InvalidAction", 400, "UnknownOperationException",
                      "Unknown operation: this endpoint does not serve " + api.service, "service not served here"};
  } else if (api.protocol == Protocol::kJson && r.Header("Content-Type").rfind("application/x-amz-json-1.1", 0) != 0) {
    refusal = Refusal{400, "", 400, "UnknownOperationException", "Unsupported content type", "not x-amz-json-1.1"};
  } else {
    // The key named in the signature's scope decides the secret, token and expiry.
    const FakeAwsKeys* keys = &keys_;
    const std::string named = Field(r.Header("Authorization"), "Credential");
    // The last extra key whose access key followed by '/' starts the Credential wins; with none,
    // keys_ is used.
    for (const auto& k : more_keys_) {
      if (named.rfind(k.access_key + "/", 0) == 0) keys = &k;
    }
    refusal = CheckSignature(r, *keys, api.service, scope_service, rec.access_key, std::chrono::system_clock::now());
    // Expiry applies only to keys with a session token and a non-epoch expiry, and only after the
    // signature has passed; it is judged by system time.
    if (!refusal && !keys->session_token.empty() && keys->token_expires.time_since_epoch().count() != 0 &&
        std::chrono::system_clock::now() >= keys->token_expires) {
      refusal = Refusal{403, "ExpiredToken", 400, "ExpiredTokenException",
                        "The security token included in the request is expired", "expired token"};
    }
  }
  // A refused request is recorded under the service named in its scope, which is empty when the
  // refusal came before the scope was read. An accepted one is recorded under the detected API.
  rec.service = refusal ? scope_service : api.service;
  rec.signature_ok = !refusal;
  if (refusal) rec.signature_problem = refusal->detail;
  // Recorded before answering, so Requests lists refused calls too.
  records_.push_back(rec);
  if (refusal) return Refuse(api, *refusal);
  // SSM and Logs calls have their own handlers; every other accepted call is Query (monitoring or
  // rds).
  OriginReply reply = api.service == "ssm" ? HandleSsm(rec) : api.service == "logs" ? HandleLogs(rec) : HandleQuery(rec);
  // DelayAction delays the next count replies of that action, counting down once per reply by
  // setting the reply's delay.
  if (auto d = delays_.find(rec.action); d != delays_.end() && d->second.second > 0) {
    --d->second.second;
    reply.delay = d->second.first;
  }
  return reply;
}

void FakeAws::FailContainerFrom(int n, int status) {
  std::lock_guard lk(mu_);
  container_fail_from_ = n;
  container_fail_status_ = status;
}

void FakeAws::DelayAction(const std::string& action, std::chrono::milliseconds delay, int count) {
  std::lock_guard lk(mu_);
  // Replaces any earlier delay and count for the action.
  delays_[action] = {delay, count};
}

}  // namespace qz::peers

namespace qz::peers {

std::optional<OriginReply> FakeAws::Scripted(const std::string& endpoint) {
  // Pops the next scripted reply for an endpoint name ("token", "region", "imds" or "container").
  // Handle calls it with mu_ held, and an empty queue falls back to the normal answer.
  auto it = md_scripts_.find(endpoint);
  if (it == md_scripts_.end() || it->second.empty()) return std::nullopt;
  OriginReply r = std::move(it->second.front());
  it->second.erase(it->second.begin());
  return r;
}

void FakeAws::RequireContainerToken(const std::string& token) {
  std::lock_guard lk(mu_);
  // An empty token turns the container Authorization check off.
  container_token_ = token;
}
std::vector<std::string> FakeAws::ContainerTokens() const {
  std::lock_guard lk(mu_);
  return container_tokens_;
}
void FakeAws::ScriptMetadata(const std::string& endpoint, std::vector<OriginReply> replies) {
  std::lock_guard lk(mu_);
  // Replaces the whole queue for that endpoint.
  md_scripts_[endpoint] = std::move(replies);
}
void FakeAws::SetClock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lk(mu_);
  // The clock affects only the Date header that Gate adds.
  clock_ = std::move(clock);
}
void FakeAws::SetImdsRegion(const std::string& region) {
  std::lock_guard lk(mu_);
  imds_region_ = region;
}
void FakeAws::SetWebIdentity(const std::string& role_arn, const std::string& token, const std::string& access_key,
                             const std::string& secret, const std::string& session_token, const std::string& expiration) {
  {
    std::lock_guard lk(mu_);
    wi_role_ = role_arn;
    wi_token_ = token;
    wi_key_ = access_key;
    wi_secret_ = secret;
    wi_session_token_ = session_token;
    wi_exp_ = expiration;
  }
  // The issued credentials are also registered as an extra key, so calls signed with them verify.
  // AddKey is called after mu_ is released because it takes mu_ itself.
  AddKey(access_key, secret, session_token);
}

// STS answers in the Query protocol's XML; AssumeRoleWithWebIdentity needs no signature.
OriginReply FakeAws::HandleSts(const OriginRequest& r) {
  // Recorded with signature_ok true, since this call needs no signature; the error lambda turns it
  // false and stores the code as the problem.
  FakeAwsRecord rec{r.method, r.path, "", r.body, true, ""};
  rec.params = ParseForm(r.body);
  rec.action = Param(rec.params, "Action");
  rec.service = "sts";
  records_.push_back(rec);
  auto error = [&](int status, const std::string& code, const std::string& message) {
    // records_.back() is this request's record, pushed just above while mu_ is held by Handle.
    records_.back().signature_ok = false;
    records_.back().signature_problem = code;
    return XmlReply(status, "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type><Code>" +
                                code + "</Code><Message>" + XmlEscape(message) +
                                "</Message></Error><RequestId>fake-request-id</RequestId></ErrorResponse>");
  };
  // AssumeRoleWithWebIdentity is the only STS action served.
  if (rec.action != "AssumeRoleWithWebIdentity") return error(400, "InvalidAction", "Could not find operation " + rec.action);
  if (!keys_.services.empty() && keys_.services.count("sts") == 0) {
    return error(400, "InvalidAction", "this endpoint does not serve sts");
  }
  const std::string role = Param(rec.params, "RoleArn"), token = Param(rec.params, "WebIdentityToken"),
                    session = Param(rec.params, "RoleSessionName");
  // The session name must be 2 to 64 characters, each alphanumeric or one of +=,.@_-. "a" fails
  // and "agent-1" passes. It is checked before the role and token.
  const bool session_ok = session.size() >= 2 && session.size() <= 64 &&
                          std::all_of(session.begin(), session.end(), [](char c) {
                            return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("+=,.@_-", c) != nullptr;
                          });
  if (!session_ok) return error(400, "ValidationError", "RoleSessionName does not satisfy its constraints");
  // The role must be configured and match exactly; with no web identity set, every call gets
  // AccessDenied.
  if (wi_role_.empty() || role != wi_role_) return error(403, "AccessDenied", "Not authorized to perform sts:AssumeRoleWithWebIdentity");
  // The token must equal the configured one exactly.
  if (token != wi_token_) return error(400, "InvalidIdentityToken", "The web identity token that was passed could not be validated");
  // The credentials in the reply are the ones SetWebIdentity also registered with AddKey, so the
  // client's next signed calls verify.
  return XmlReply(200, "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                       "<AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>" + wi_key_ +
                       "</AccessKeyId><SecretAccessKey>" + XmlEscape(wi_secret_) + "</SecretAccessKey><SessionToken>" +
                       XmlEscape(wi_session_token_) + "</SessionToken><Expiration>" + wi_exp_ +
                       "</Expiration></Credentials><SubjectFromWebIdentityToken>system:serviceaccount:qz:agent"
                       "</SubjectFromWebIdentityToken></AssumeRoleWithWebIdentityResult><ResponseMetadata><RequestId>"
                       "fake-request-id</RequestId></ResponseMetadata></AssumeRoleWithWebIdentityResponse>");
}

}  // namespace qz::peers
