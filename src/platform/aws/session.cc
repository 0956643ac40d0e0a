#include "platform/aws/session.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/text.h"
#include "platform/xml/xml.h"

namespace qz::aws {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

Getenv EnvOf(const SessionOptions& o) {
  if (o.env) return o.env;
  return [](const std::string& k) {
    const char* v = std::getenv(k.c_str());
    return std::string(v ? v : "");
  };
}

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// section -> key -> value of an INI file; an unreadable file gives nothing.
std::map<std::string, std::map<std::string, std::string>> ReadIni(const std::string& path) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::ifstream f(path);
  std::string line, section;
  while (std::getline(f, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = Trim(line.substr(1, line.size() - 2));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[section][Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return out;
}

std::string Home(const SessionOptions& o, const Getenv& env) { return o.home.empty() ? env("HOME") : o.home; }

std::string Profile(const SessionOptions& o, const Getenv& env) {
  if (!o.profile.empty()) return o.profile;
  std::string p = env("AWS_PROFILE");
  return p.empty() ? "default" : p;
}

std::optional<std::chrono::system_clock::time_point> ParseTime(const std::string& s) {
  std::tm tm{};
  std::istringstream in(s);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

http::Client MetadataClient(const SessionOptions& o) { return o.client ? *o.client : http::DefaultClient(); }

kit::Result<Credentials> FromJsonCredentials(const std::string& body, const std::string& source) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return kit::Error(source + ": credentials reply is not JSON");
  Credentials c;
  c.access_key_id = j.value("AccessKeyId", "");
  c.secret_access_key = j.value("SecretAccessKey", "");
  c.session_token = j.value("Token", "");
  c.source = source;
  if (auto e = ParseTime(j.value("Expiration", ""))) c.expires = *e;
  if (c.access_key_id.empty() || c.secret_access_key.empty()) return kit::Error(source + ": credentials reply lacks keys");
  return c;
}

kit::Result<Credentials> FromEnv(const Getenv& env) {
  Credentials c;
  c.access_key_id = env("AWS_ACCESS_KEY_ID");
  if (c.access_key_id.empty()) c.access_key_id = env("AWS_ACCESS_KEY");
  c.secret_access_key = env("AWS_SECRET_ACCESS_KEY");
  if (c.secret_access_key.empty()) c.secret_access_key = env("AWS_SECRET_KEY");
  c.session_token = env("AWS_SESSION_TOKEN");
  c.source = "env";
  if (c.access_key_id.empty()) return kit::Error("EnvAccessKeyNotFound: AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment");
  if (c.secret_access_key.empty()) return kit::Error("EnvSecretNotFound: AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment");
  return c;
}

kit::Result<Credentials> FromShared(const SessionOptions& o, const Getenv& env) {
  std::string path = o.shared_credentials_file;
  if (path.empty()) path = env("AWS_SHARED_CREDENTIALS_FILE");
  if (path.empty()) path = Home(o, env) + "/.aws/credentials";
  auto ini = ReadIni(path);
  std::string profile = Profile(o, env);
  auto it = ini.find(profile);
  if (it == ini.end()) return kit::Error("SharedCredsLoad: failed to load profile, " + profile + ".");
  Credentials c;
  c.access_key_id = it->second["aws_access_key_id"];
  c.secret_access_key = it->second["aws_secret_access_key"];
  c.session_token = it->second["aws_session_token"];
  c.source = "shared";
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return kit::Error("SharedCredsAccessKey: shared credentials " + profile + " in " + path + " lack keys");
  }
  return c;
}

bool LoopbackOrHttps(const http::Url& u) {
  return u.scheme == "https" || u.host == "127.0.0.1" || u.host == "::1" || u.host == "localhost" ||
         u.host.rfind("169.254.170.", 0) == 0;
}

kit::Result<Credentials> FromContainer(const SessionOptions& o, const Getenv& env) {
  std::string rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  std::string full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  std::string url;
  if (!rel.empty()) {
    url = o.container_endpoint + rel;
  } else if (!full.empty()) {
    auto u = http::Url::Parse(full);
    // A token must not be sent in the clear to a host outside the machine.
    if (!u.ok() || !LoopbackOrHttps(*u)) return kit::Error("container credentials: unsupported full URI host");
    url = full;
  } else {
    return kit::Error("container credentials: not in a container");
  }
  http::Request req{"GET", url, {}, "", o.metadata_timeout, {}};
  if (auto tok = env("AWS_CONTAINER_AUTHORIZATION_TOKEN"); !tok.empty()) req.headers.emplace("Authorization", tok);
  auto resp = MetadataClient(o).Do(req);
  if (!resp.ok()) return kit::Error("container credentials: " + resp.error().message());
  if (resp->status != 200) return kit::Error("container credentials: status " + resp->StatusText());
  return FromJsonCredentials(resp->body, "container");
}

kit::Result<Credentials> FromImds(const SessionOptions& o) {
  if (!o.use_imds) return kit::Error("EC2RoleRequestError: instance metadata is turned off");
  auto client = MetadataClient(o);
  http::Headers h;
  http::Request tok{"PUT", o.imds_endpoint + "/latest/api/token", {}, "", o.metadata_timeout, {}};
  tok.headers.emplace("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto t = client.Do(tok);
  if (t.ok() && t->status == 200 && !t->body.empty()) h.emplace("X-aws-ec2-metadata-token", t->body);
  // Without a token the plain GETs below still work where IMDSv1 is allowed, as the SDKs
  // fall back: a service that refuses the token request, or one whose reply to it never
  // arrives (a container on an instance whose hop limit of 1 drops the token's reply).
  std::string base = o.imds_endpoint + "/latest/meta-data/iam/security-credentials/";
  auto roles = client.Do(http::Request{"GET", base, h, "", o.metadata_timeout, {}});
  if (!roles.ok()) return kit::Error("EC2RoleRequestError: no EC2 instance role found: " + roles.error().message());
  if (roles->status != 200) return kit::Error("EC2RoleRequestError: no EC2 instance role found");
  std::string role = Trim(roles->body.substr(0, roles->body.find('\n')));
  if (role.empty() || role.find('/') != std::string::npos) return kit::Error("EC2RoleRequestError: no EC2 instance role found");
  auto cred = client.Do(http::Request{"GET", base + http::UriEscape(role), h, "", o.metadata_timeout, {}});
  if (!cred.ok()) return kit::Error("EC2RoleRequestError: " + cred.error().message());
  if (cred->status != 200) return kit::Error("EC2RoleRequestError: status " + cred->StatusText());
  return FromJsonCredentials(cred->body, "imds");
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
    if (!u.ok()) return u.error();
    if ((u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      return kit::Error("invalid endpoint " + kit::quote(override_endpoint));
    }
    std::string s = override_endpoint;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  if (auto e = ValidateRegion(region)) return e;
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

kit::Result<Credentials> CredentialChain::Get() {
  std::lock_guard lk(mu_);
  auto now = opts_.now ? opts_.now() : std::chrono::system_clock::now();
  if (cached_ && (!cached_->expires || *cached_->expires - 5min > now)) return *cached_;
  if (opts_.credentials) return *opts_.credentials;
  Getenv env = EnvOf(opts_);
  std::vector<std::string> why;
  for (int step = 0; step < 4; ++step) {
    kit::Result<Credentials> r = step == 0   ? FromEnv(env)
                                 : step == 1 ? FromShared(opts_, env)
                                 : step == 2 ? FromContainer(opts_, env)
                                             : FromImds(opts_);
    if (r.ok()) {
      cached_ = *r;
      return r;
    }
    why.push_back(r.error().message());
  }
  std::string msg = "NoCredentialProviders: no valid providers in chain";
  for (const auto& w : why) msg += "\n\t" + w;
  return kit::Error(msg);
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
  if (region.empty()) {
    std::string path = env("AWS_CONFIG_FILE");
    if (path.empty()) path = Home(opts, env) + "/.aws/config";
    auto ini = ReadIni(path);
    std::string profile = Profile(opts, env);
    std::string section = profile == "default" ? "default" : "profile " + profile;
    region = ini[section]["region"];
  }
  if (region.empty()) return kit::Error("MissingRegion: could not find region configuration");
  if (auto e = ValidateRegion(region)) return e;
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
                                        const std::multimap<std::string, std::string>& params) {
  auto ep = EndpointOf(service);
  if (!ep.ok()) return ep.error();
  auto form = params;
  form.emplace("Action", action);
  form.emplace("Version", version);
  http::Request req{"POST", *ep + "/", {}, http::EncodeQuery(form), 0ns, {}};
  req.headers.emplace("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  auto resp = Send(service, std::move(req));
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
                                           const std::string& operation, const std::string& json_body) {
  auto ep = EndpointOf(service);
  if (!ep.ok()) return ep.error();
  http::Request req{"POST", *ep + "/", {}, json_body, 0ns, {}};
  req.headers.emplace("Content-Type", "application/x-amz-json-1.1");
  req.headers.emplace("X-Amz-Target", target_prefix + "." + operation);
  auto resp = Send(service, std::move(req));
  if (!resp.ok()) return resp.error();
  if (resp->status >= 300) {
    json j = json::parse(resp->body, nullptr, false);
    std::string code, msg;
    if (j.is_object()) {
      code = j.value("__type", "");
      if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
      msg = j.contains("message") ? j.value("message", "") : j.value("Message", "");
    }
    if (code.empty()) code = "UnknownError";
    std::string id = http::HeaderValue(resp->headers, "x-amzn-RequestId");
    return kit::Error(fmt::format("{}: {}\n\tstatus code: {}, request id: {}", code, msg, resp->status, id), resp->status);
  }
  return std::move(resp->body);
}

}  // namespace qz::aws
