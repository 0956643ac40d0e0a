/*
 * Implements the session: region and endpoint resolution, a small XML tree builder for Query
 * replies, SigV4 signing of each attempt with a clock offset, and the retry loop. CallQuery and
 * CallJson build a POST and pass it to Exchange with a protocol-specific reader of error replies.
 * They then turn a final error reply into a kit::Error whose code is the HTTP status. Exchange
 * calls Send once per attempt. Send takes credentials from the chain and signs with the host clock
 * plus skew_ns_, which CorrectSkew updates from a refused reply's Date header.
 */
#include "platform/aws/session.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include <ctime>
#include <strings.h>

#include <fmt/format.h>

#include "kit/text.h"
#include "log/log.h"
#include "platform/aws/json_reply.h"
#include "platform/xml/xml.h"

namespace qz::aws {
namespace {

using namespace std::chrono_literals;

// The error code of a JSON 1.1 error reply: "__type" without its namespace.
std::string JsonErrorCode(const std::string& body) {
  // Example: a "__type" of "a.b#ParameterNotFound" becomes "ParameterNotFound". A code without '#'
  // is kept whole, and a body that is not a JSON object gives "".
  auto j = JsonObject::Parse(body);
  if (!j) return "";
  std::string code = j->Text("__type").value_or("");
  if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  return code;
}

std::string JsonErrorMessage(const std::string& body) {
  auto j = JsonObject::Parse(body);
  if (!j) return "";
  // Lower-case "message" wins when present and not null; the capitalised "Message" is only the
  // fallback.
  if (j->Has("message")) return j->Text("message").value_or("");
  return j->Text("Message").value_or("");
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A refusal that says the request's time is too far from the service's clock.
bool SkewError(const ReplyError& e) {
  // These four codes are skew refusals on their own. The two signature codes count only when the
  // message, lower-cased, says the signature expired.
  if (e.code == "RequestTimeTooSkewed" || e.code == "RequestExpired" || e.code == "RequestInTheFuture" ||
      e.code == "AuthFailure") {
    return true;
  }
  return (e.code == "InvalidSignatureException" || e.code == "SignatureDoesNotMatch") &&
         Lower(e.message).find("signature expired") != std::string::npos;
}

// A refusal of the credentials' session token as expired.
bool ExpiredTokenError(const ReplyError& e) {
  // RequestExpired is also a skew code. Exchange tries the clock correction first, so a token
  // refetch happens for it only when the Date header gave nothing to correct or the correction was
  // already used.
  return e.code == "ExpiredToken" || e.code == "ExpiredTokenException" || e.code == "RequestExpired";
}

// A difference from the service's clock worth signing with (the Date header has whole
// seconds, and a service refuses only minutes).
constexpr auto kSkewWorthCorrecting = 30s;

}  // namespace

kit::Error ValidateRegion(const std::string& r) {
  // Example: "us-east-1" passes; "US-EAST-1", "-west" and any 64-character text fail.
  bool ok = !r.empty() && r.size() <= 63 && r.front() != '-' && r.back() != '-' &&
            std::all_of(r.begin(), r.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  return ok ? kit::Error() : kit::Error("invalid region " + kit::quote(r));
}

kit::Result<std::string> Endpoint(const std::string& service, const std::string& region, const std::string& override_endpoint) {
  if (!override_endpoint.empty()) {
    auto u = http::Url::Parse(override_endpoint);
    if (!u.ok()) return kit::Error(u.error().message(), kErrSetting);
    if ((u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      return kit::Error("invalid endpoint " + kit::quote(override_endpoint), kErrSetting);
    }
    std::string s = override_endpoint;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  // Without an override the region becomes part of the host name, so it is checked again here and
  // a bad one is a setting error.
  if (auto e = ValidateRegion(region)) return kit::Error(e.message(), kErrSetting);
  bool svc_ok = !service.empty() && std::all_of(service.begin(), service.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!svc_ok) return kit::Error("invalid service " + kit::quote(service));
  std::string domain = region.rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
  return "https://" + service + "." + region + "." + domain;
}

std::string EndpointVariableId(const std::string& service) {
  // The two CloudWatch signing names are mapped by hand. Every other name is upper-cased with '-'
  // turned to '_', so "ssm" gives "SSM" and "a-b" gives "A_B".
  if (service == "monitoring") return "CLOUDWATCH";
  if (service == "logs") return "CLOUDWATCH_LOGS";
  std::string id;
  for (char c : service) id += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

const XmlNode* XmlNode::Child(const std::string& n) const {
  for (const auto& c : children) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

std::string XmlNode::Text(const std::string& path) const {
  const XmlNode* n = this;
  size_t pos = 0;
  // Each '/'-separated segment picks the first child of that name, so "Error/Code" looks up Error,
  // then Code. Later siblings with the same name are never reached, and a missing child ends the
  // walk with "".
  while (n && pos <= path.size()) {
    auto slash = path.find('/', pos);
    n = n->Child(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return n ? n->text : "";
}

kit::Result<XmlNode> ParseXml(const std::string& text) {
  // The elements from the root down, with the text and CDATA directly inside each;
  // comments and processing instructions carry nothing here.
  const kit::Error malformed("XML: the reply is not a well-formed document");
  xml::Reader reader(text);
  XmlNode root;
  // The stack of elements not yet closed. Pointers into children vectors stay valid because only
  // the innermost open element gains children, and its parent's vector is not touched until it
  // closes.
  std::vector<XmlNode*> open;
  bool seen_root = false;
  for (;;) {
    auto t = reader.Next();
    if (!t.ok()) return malformed;
    // No token left: the end of the text.
    if (!*t) break;
    switch ((*t)->kind) {
      case xml::Kind::StartElement: {
        XmlNode* n = &root;
        if (!open.empty()) {
          open.back()->children.emplace_back();
          n = &open.back()->children.back();
        } else if (seen_root) {
          return malformed;
        }
        seen_root = true;
        n->name = std::move((*t)->name.local);
        open.push_back(n);
        break;
      }
      case xml::Kind::EndElement:
        if (open.empty()) return malformed;
        open.pop_back();
        break;
      case xml::Kind::CharData:
        // Text outside every element is dropped. Text split around child elements is concatenated
        // into the element's own text.
        if (!open.empty()) open.back()->text += (*t)->data;
        break;
      default:
        break;
    }
  }
  // Empty input, or elements still open at the end, is malformed too.
  if (!seen_root || !open.empty()) return malformed;
  return root;
}

kit::Result<std::shared_ptr<Session>> Session::Create(SessionOptions opts) {
  Getenv env = EnvOf(opts);
  std::string region = opts.region;
  // The first non-empty source wins: the option, AWS_REGION, AWS_DEFAULT_REGION, the shared config
  // file, then ImdsRegion. Whichever is found is then validated.
  if (region.empty()) region = env("AWS_REGION");
  if (region.empty()) region = env("AWS_DEFAULT_REGION");
  if (region.empty()) region = SharedConfigRegion(opts);
  if (region.empty()) region = ImdsRegion(opts);
  if (region.empty()) return kit::Error("MissingRegion: could not find region configuration", kErrSetting);
  if (auto e = ValidateRegion(region)) return kit::Error(e.message(), kErrSetting);
  // The chain signs nothing, but web identity asks the STS endpoint of the region.
  opts.region = region;
  return std::shared_ptr<Session>(new Session(std::move(opts), region));
}

std::optional<std::chrono::system_clock::time_point> ReplyDate(const http::Headers& headers) {
  const std::string date = http::HeaderValue(headers, "Date");
  if (date.empty()) return std::nullopt;
  std::tm tm{};
  // Only the exact RFC 1123 GMT form is accepted, and the whole header must be consumed; timegm
  // reads the fields as UTC.
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  const std::time_t t = timegm(&tm);
  // A time at or before the epoch, including timegm's -1 failure, counts as unreadable.
  if (t <= 0) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::chrono::system_clock::time_point Session::Now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

bool Session::CorrectSkew(const std::string& service, const http::Response& reply) {
  auto date = ReplyDate(reply.headers);
  if (!date) return false;
  // The Date has whole seconds, cut: the middle of its second is the best guess.
  const auto offset = std::chrono::round<std::chrono::seconds>(*date + 500ms - Now());
  const auto known = std::chrono::nanoseconds(skew_ns_.load());
  const auto change = offset - known;
  // Only a change of 30 s or more from the offset already in use is taken. A second refusal
  // showing the same Date returns false, and the reply is then classified as usual.
  if (change < kSkewWorthCorrecting && change > -kSkewWorthCorrecting) return false;
  // The whole offset replaces the old one rather than adding to it, because Now() is always the
  // raw host clock.
  skew_ns_ = std::chrono::nanoseconds(offset).count();
  log::Printf("AWS {} refused the request's time as off its clock by {}: requests are signed with the service's time "
              "from now on",
              service, kit::format_duration(offset));
  return true;
}

kit::Result<http::Response> Session::Send(const std::string& service, http::Request req, Credentials* used) {
  // Credentials are taken per attempt, so an Expire made by Exchange takes effect on the resend. A
  // failure here returns before anything is sent.
  auto creds = chain_.Get();
  if (!creds.ok()) return creds.error();
  if (used) *used = *creds;
  // The signing time is the host clock shifted by the last corrected skew. SignV4 writes its
  // headers into req in place, so the request sent is the signed one.
  const auto now = Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               std::chrono::nanoseconds(skew_ns_.load()));
  auto signed_req = SignV4(req, *creds, region_, service, now);
  if (!signed_req.ok()) return signed_req.error();
  // The client from the options, else the process default, copied for this attempt.
  http::Client client = opts_.client ? *opts_.client : http::DefaultClient();
  return client.Do(std::move(req));
}

kit::Result<http::Response> Session::Exchange(const std::string& service, const http::Request& req,
                                              const std::function<ReplyError(const http::Response&)>& error_of,
                                              const CallLimits& limits) {
  using Clock = std::chrono::steady_clock;
  // A retry is made only when its pause leaves this much of the deadline for the attempt.
  constexpr auto kShortestAttempt = std::chrono::milliseconds(500);
  // The quota tokens this call's retries took, returned to the quota when the call succeeds.
  int taken = 0;
  // Sent again at once, each once a call and apart from the standard retries: after the
  // service's clock corrected the signing time, and after its refusal of the session token
  // as expired dropped the credentials in hand.
  bool corrected = false, refetched = false;
  for (int attempt = 1;; ++attempt) {
    // Each attempt starts from a fresh copy of the caller's request, because Send signs and
    // consumes the one it gets.
    http::Request one = req;
    if (limits.deadline) {
      const auto left = *limits.deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        return kit::Error("RequestCanceled: the call's time ran out before it could be sent", http::kErrTimeout);
      }
      // The attempt's time-out becomes the time left when none is set (0) or the set one would
      // outlast the deadline. Example: a 30 s time-out with 4 s left becomes 4 s.
      if (one.timeout.count() == 0 || one.timeout > left) {
        one.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
      }
    }
    Credentials used;
    auto resp = Send(service, std::move(one), &used);
    RetryKind kind = RetryKind::kNone;
    if (!resp.ok()) {
      kind = ClassifyTransport(resp.error());
    } else if (resp->status >= 300) {
      const ReplyError err = error_of(*resp);
      if (!corrected && SkewError(err) && CorrectSkew(service, *resp)) {
        corrected = true;
        // The decrement keeps the immediate resend from using up one of max_attempts.
        --attempt;
        continue;
      }
      // Only chain credentials are expired, and only the ones this attempt was signed with. With
      // fixed credentials from the options, the refusal is classified as usual.
      if (!refetched && ExpiredTokenError(err) && !opts_.credentials) {
        refetched = true;
        chain_.Expire(used);
        --attempt;
        continue;
      }
      kind = ClassifyReply(resp->status, err.code);
    } else {
      // Any status below 300 is a success.
      quota_.Succeeded(taken);
      return resp;
    }
    // With max_attempts 3, attempts 1 and 2 may be followed by a retry, while attempt 3's reply or
    // failure is returned as it is.
    if (kind == RetryKind::kNone || attempt >= opts_.retry.max_attempts) return resp;
    const auto pause = RetryPause(attempt, opts_.retry);
    // Example: with 2 s left and a 1.8 s pause, 1.8 s plus the 0.5 s minimum passes the deadline,
    // so the current reply is returned without sleeping.
    if (limits.deadline && Clock::now() + pause + kShortestAttempt > *limits.deadline) return resp;
    // The quota is asked only after every other check passed, so a retry that is not made takes no
    // tokens.
    if (!quota_.Acquire(kind)) return resp;
    taken += RetryQuota::Cost(kind);
    std::this_thread::sleep_for(pause);
  }
}

kit::Result<std::string> Session::EndpointOf(const std::string& service) const {
  // An endpoint in the options wins for every service. Next come the service's variable and then
  // AWS_ENDPOINT_URL. A bad variable is an error naming it, not a fall-through to the next source.
  if (!opts_.endpoint.empty()) return Endpoint(service, region_, opts_.endpoint);
  Getenv env = EnvOf(opts_);
  for (const std::string& var : {"AWS_ENDPOINT_URL_" + EndpointVariableId(service), std::string("AWS_ENDPOINT_URL")}) {
    std::string url = env(var);
    if (url.empty()) continue;
    auto ep = Endpoint(service, region_, url);
    if (!ep.ok()) return ep.error().wrap(var);
    return ep;
  }
  return Endpoint(service, region_, "");
}

kit::Result<XmlNode> Session::CallQuery(const std::string& service, const std::string& action, const std::string& version,
                                        const std::multimap<std::string, std::string>& params, const CallLimits& limits) {
  auto ep = EndpointOf(service);
  if (!ep.ok()) return ep.error();
  auto form = params;
  form.emplace("Action", action);
  form.emplace("Version", version);
  // The request has no query string and a zero time-out; Exchange replaces the zero with the time
  // left when a deadline is set.
  http::Request req{"POST", *ep + "/", {}, http::EncodeQuery(form), 0ns, {}};
  req.headers.emplace("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  auto resp = Exchange(
      service, req,
      [](const http::Response& r) {
        auto doc = ParseXml(r.body);
        // An error body that is not XML gives an empty code and message. These match no skew,
        // token or throttling code, so only the status decides the retry.
        return doc.ok() ? ReplyError{doc->Text("Error/Code"), doc->Text("Error/Message")} : ReplyError{};
      },
      limits);
  if (!resp.ok()) return resp.error();
  auto doc = ParseXml(resp->body);
  if (resp->status >= 300) {
    // The code and message come from the Error element, the request id from the body's RequestId
    // or else the x-amzn-RequestId header. SerializationError is used when the body names no code,
    // and the kit::Error code is the HTTP status.
    std::string code = doc.ok() ? doc->Text("Error/Code") : "";
    std::string msg = doc.ok() ? doc->Text("Error/Message") : "";
    std::string id = doc.ok() ? doc->Text("RequestId") : "";
    if (id.empty()) id = http::HeaderValue(resp->headers, "x-amzn-RequestId");
    if (code.empty()) code = "SerializationError";
    return kit::Error(fmt::format("{}: {}; status code: {}, request id: {}", code, msg, resp->status, id), resp->status);
  }
  return doc;
}

kit::Result<std::string> Session::CallJson(const std::string& service, const std::string& target_prefix,
                                           const std::string& operation, const std::string& json_body,
                                           const CallLimits& limits, http::Headers* reply_headers) {
  auto ep = EndpointOf(service);
  if (!ep.ok()) return ep.error();
  http::Request req{"POST", *ep + "/", {}, json_body, 0ns, {}};
  req.headers.emplace("Content-Type", "application/x-amz-json-1.1");
  req.headers.emplace("X-Amz-Target", target_prefix + "." + operation);
  auto resp = Exchange(
      service, req,
      [](const http::Response& r) { return ReplyError{JsonErrorCode(r.body), JsonErrorMessage(r.body)}; }, limits);
  if (!resp.ok()) return resp.error();
  // The headers are handed back for error replies too, since this comes before the status check.
  if (reply_headers) *reply_headers = resp->headers;
  if (resp->status >= 300) {
    std::string code = JsonErrorCode(resp->body), msg = JsonErrorMessage(resp->body);
    // UnknownError is used when the body has no readable "__type".
    if (code.empty()) code = "UnknownError";
    std::string id = http::HeaderValue(resp->headers, "x-amzn-RequestId");
    return kit::Error(fmt::format("{}: {}; status code: {}, request id: {}", code, msg, resp->status, id), resp->status);
  }
  return std::move(resp->body);
}

}  // namespace qz::aws
