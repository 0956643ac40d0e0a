#include "platform/aws/session.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/text.h"
#include "platform/xml/xml.h"

namespace qz::aws {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The error code of a JSON 1.1 error reply: "__type" without its namespace.
std::string JsonErrorCode(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return "";
  std::string code = j.value("__type", "");
  if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  return code;
}

}  // namespace

kit::Error ValidateRegion(const std::string& r) {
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
  if (auto e = ValidateRegion(region)) return kit::Error(e.message(), kErrSetting);
  bool svc_ok = !service.empty() && std::all_of(service.begin(), service.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!svc_ok) return kit::Error("invalid service " + kit::quote(service));
  std::string domain = region.rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
  return "https://" + service + "." + region + "." + domain;
}

std::string EndpointVariableId(const std::string& service) {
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
  std::vector<XmlNode*> open;
  bool seen_root = false;
  for (;;) {
    auto t = reader.Next();
    if (!t.ok()) return malformed;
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
        if (!open.empty()) open.back()->text += (*t)->data;
        break;
      default:
        break;
    }
  }
  if (!seen_root || !open.empty()) return malformed;
  return root;
}

kit::Result<std::shared_ptr<Session>> Session::Create(SessionOptions opts) {
  Getenv env = EnvOf(opts);
  std::string region = opts.region;
  if (region.empty()) region = env("AWS_REGION");
  if (region.empty()) region = env("AWS_DEFAULT_REGION");
  if (region.empty()) region = SharedConfigRegion(opts);
  if (region.empty()) return kit::Error("MissingRegion: could not find region configuration", kErrSetting);
  if (auto e = ValidateRegion(region)) return kit::Error(e.message(), kErrSetting);
  return std::shared_ptr<Session>(new Session(std::move(opts), region));
}

kit::Result<http::Response> Session::Send(const std::string& service, http::Request req) {
  auto creds = chain_.Get();
  if (!creds.ok()) return creds.error();
  auto now = opts_.now ? opts_.now() : std::chrono::system_clock::now();
  auto signed_req = SignV4(req, *creds, region_, service, now);
  if (!signed_req.ok()) return signed_req.error();
  http::Client client = opts_.client ? *opts_.client : http::DefaultClient();
  return client.Do(std::move(req));
}

kit::Result<http::Response> Session::Exchange(const std::string& service, const http::Request& req,
                                              const std::function<std::string(const http::Response&)>& error_code,
                                              const CallLimits& limits) {
  using Clock = std::chrono::steady_clock;
  // A retry is made only when its pause leaves this much of the deadline for the attempt.
  constexpr auto kShortestAttempt = std::chrono::milliseconds(500);
  int taken = 0;
  for (int attempt = 1;; ++attempt) {
    http::Request one = req;
    if (limits.deadline) {
      const auto left = *limits.deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        return kit::Error("RequestCanceled: the call's time ran out before it could be sent", http::kErrTimeout);
      }
      if (one.timeout.count() == 0 || one.timeout > left) {
        one.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
      }
    }
    auto resp = Send(service, std::move(one));
    RetryKind kind = RetryKind::kNone;
    if (!resp.ok()) {
      kind = ClassifyTransport(resp.error());
    } else if (resp->status >= 300) {
      kind = ClassifyReply(resp->status, error_code(*resp));
    } else {
      quota_.Succeeded(taken);
      return resp;
    }
    if (kind == RetryKind::kNone || attempt >= opts_.retry.max_attempts) return resp;
    const auto pause = RetryPause(attempt, opts_.retry);
    if (limits.deadline && Clock::now() + pause + kShortestAttempt > *limits.deadline) return resp;
    if (!quota_.Acquire(kind)) return resp;
    taken += RetryQuota::Cost(kind);
    std::this_thread::sleep_for(pause);
  }
}

kit::Result<std::string> Session::EndpointOf(const std::string& service) const {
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
  http::Request req{"POST", *ep + "/", {}, http::EncodeQuery(form), 0ns, {}};
  req.headers.emplace("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  auto resp = Exchange(
      service, req,
      [](const http::Response& r) {
        auto doc = ParseXml(r.body);
        return doc.ok() ? doc->Text("Error/Code") : std::string();
      },
      limits);
  if (!resp.ok()) return resp.error();
  auto doc = ParseXml(resp->body);
  if (resp->status >= 300) {
    std::string code = doc.ok() ? doc->Text("Error/Code") : "";
    std::string msg = doc.ok() ? doc->Text("Error/Message") : "";
    std::string id = doc.ok() ? doc->Text("RequestId") : "";
    if (id.empty()) id = http::HeaderValue(resp->headers, "x-amzn-RequestId");
    if (code.empty()) code = "SerializationError";
    return kit::Error(fmt::format("{}: {}\n\tstatus code: {}, request id: {}", code, msg, resp->status, id), resp->status);
  }
  return doc;
}

kit::Result<std::string> Session::CallJson(const std::string& service, const std::string& target_prefix,
                                           const std::string& operation, const std::string& json_body,
                                           const CallLimits& limits) {
  auto ep = EndpointOf(service);
  if (!ep.ok()) return ep.error();
  http::Request req{"POST", *ep + "/", {}, json_body, 0ns, {}};
  req.headers.emplace("Content-Type", "application/x-amz-json-1.1");
  req.headers.emplace("X-Amz-Target", target_prefix + "." + operation);
  auto resp = Exchange(service, req, [](const http::Response& r) { return JsonErrorCode(r.body); }, limits);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 300) {
    json j = json::parse(resp->body, nullptr, false);
    std::string code = JsonErrorCode(resp->body), msg;
    if (j.is_object()) msg = j.contains("message") ? j.value("message", "") : j.value("Message", "");
    if (code.empty()) code = "UnknownError";
    std::string id = http::HeaderValue(resp->headers, "x-amzn-RequestId");
    return kit::Error(fmt::format("{}: {}\n\tstatus code: {}, request id: {}", code, msg, resp->status, id), resp->status);
  }
  return std::move(resp->body);
}

}  // namespace qz::aws
