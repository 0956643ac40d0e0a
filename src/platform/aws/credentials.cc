#include "platform/aws/credentials.h"

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <map>
#include <sstream>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/os/trusted.h"
#include "kit/scope.h"
#include "kit/text.h"
#include "log/log.h"
#include "platform/aws/json_reply.h"
#include "platform/aws/session.h"

namespace qz::aws {

Getenv EnvOf(const SessionOptions& o) {
  if (o.env) return o.env;
  return [](const std::string& k) {
    const char* v = std::getenv(k.c_str());
    return std::string(v ? v : "");
  };
}

namespace {

using Time = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

// The bound of a token file (a container's authorization token, a web identity token).
constexpr size_t kMaxTokenFileBytes = 64 << 10;
// A credential endpoint is asked up to this many times in one fetch, after pauses that
// double from the first, as the SDKs retry their credential providers.
constexpr int kFetchAttempts = 3;
constexpr auto kFirstFetchPause = 100ms;
// STS is reached over the network, not on the host or the link: it gets longer than the
// metadata services.
constexpr auto kStsTimeout = 10s;

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The bound of a shared credentials or config file.
constexpr size_t kMaxSharedFileBytes = 1 << 20;

// section -> key -> value of the shared file `path` (`what` names it for the log). It
// decides which identity signs, so it is read as the agent reads every file that decides
// something: one another user could have written or swapped, that is no regular file or
// that is past the bound is refused, said once at WARN with the reason, and gives nothing,
// as does a file that is not there.
std::map<std::string, std::map<std::string, std::string>> ReadIni(const std::string& path, const char* what) {
  std::map<std::string, std::map<std::string, std::string>> out;
  auto file = os::ReadTrustedFile(path, kMaxSharedFileBytes);
  if (!file.ok()) {
    const int64_t code = file.error().code();
    if (code == ENOENT || code == ENOTDIR) return out;
    static std::mutex mu;
    static std::set<std::string> told;
    std::lock_guard lk(mu);
    if (told.insert(file.error().message()).second) {
      log::Warnf("AWS {} not used: {}", what, kit::outside_text(file.error().message()));
    }
    return out;
  }
  std::istringstream f(file->content);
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

constexpr const char* kCredentialsFile = "shared credentials file";
constexpr const char* kConfigFile = "shared config file";

std::string Home(const SessionOptions& o, const Getenv& env) { return o.home.empty() ? env("HOME") : o.home; }

std::string Profile(const SessionOptions& o, const Getenv& env) {
  if (!o.profile.empty()) return o.profile;
  std::string p = env("AWS_PROFILE");
  return p.empty() ? "default" : p;
}

std::string SharedCredentialsPath(const SessionOptions& o, const Getenv& env) {
  if (!o.shared_credentials_file.empty()) return o.shared_credentials_file;
  if (std::string p = env("AWS_SHARED_CREDENTIALS_FILE"); !p.empty()) return p;
  return Home(o, env) + "/.aws/credentials";
}

std::string SharedConfigPath(const SessionOptions& o, const Getenv& env) {
  if (!o.shared_config_file.empty()) return o.shared_config_file;
  if (std::string p = env("AWS_CONFIG_FILE"); !p.empty()) return p;
  return Home(o, env) + "/.aws/config";
}

// The sections of the shared config file that hold a profile.
std::vector<std::string> ConfigSections(const std::string& profile) {
  if (profile == "default") return {"default", "profile default"};
  return {"profile " + profile};
}

// The content of a token file, read as the agent reads every file that decides something:
// refused when another user could have written it, and bounded.
kit::Result<std::string> ReadTokenFile(const std::string& path) {
  auto f = os::ReadTrustedFile(path, kMaxTokenFileBytes);
  if (!f.ok()) return f.error();
  std::string token = Trim(f->content);
  if (token.empty()) return kit::Error(path + ": the token file is empty");
  return token;
}

// A failure worth asking the endpoint again for: no reply (a time-out, a reset, a request
// that could not be written from what an earlier reply gave), or a reply of a passing kind.
bool PassingFailure(const kit::Result<http::Response>& r) {
  if (!r.ok()) return r.error().code() != http::kErrCanceled && !IsSettingError(r.error());
  return r->status == 429 || r->status >= 500;
}

void FetchPause(int attempt) { std::this_thread::sleep_for(kFirstFetchPause * (1 << attempt)); }

std::optional<Time> ParseTime(const std::string& s) {
  std::tm tm{};
  std::istringstream in(s);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string TimeText(Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

http::Client MetadataClient(const SessionOptions& o) { return o.client ? *o.client : http::DefaultClient(); }

kit::Result<Credentials> FromJsonCredentials(const std::string& body, const std::string& source) {
  auto malformed = [&](const char* field) {
    return kit::Error(source + ": UnknownError: credentials reply lacks " + field);
  };
  auto j = JsonObject::Parse(body);
  if (!j) return kit::Error(source + ": UnknownError: credentials reply is not a JSON object");
  Credentials c;
  c.source = source;
  auto key = j->Text("AccessKeyId");
  if (!key || key->empty()) return malformed("AccessKeyId");
  auto secret = j->Text("SecretAccessKey");
  if (!secret || secret->empty()) return malformed("SecretAccessKey");
  c.access_key_id = *key;
  c.secret_access_key = *secret;
  if (j->Has("Token")) {
    auto token = j->Text("Token");
    if (!token) return malformed("Token");
    c.session_token = *token;
  }
  // The key id and the token go into every request's headers: ones no request can carry are
  // a reply gone wrong, refused here rather than at every call.
  if (!http::SendableHeaderValue(c.access_key_id) || c.access_key_id.size() > 1024) {
    return kit::Error(source + ": UnknownError: credentials reply holds an AccessKeyId that cannot be sent");
  }
  if (!http::SendableHeaderValue(c.session_token)) {
    return kit::Error(fmt::format("{}: UnknownError: credentials reply holds a Token of {} bytes that cannot be sent "
                                  "in a request header",
                                  source, c.session_token.size()));
  }
  if (j->Has("Expiration")) {
    auto exp = j->Text("Expiration");
    if (!exp) return malformed("Expiration");
    if (auto e = ParseTime(*exp)) c.expires = *e;
  }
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

// The static keys of the profile: those of the shared credentials file, else those of the
// shared config file ("[profile NAME]", "[default]"), key by key, as the SDKs merge the two.
// `from` tells which file gave the access key.
kit::Result<Credentials> FromShared(const SessionOptions& o, const Getenv& env, std::string* from = nullptr) {
  const std::string path = SharedCredentialsPath(o, env);
  const std::string config_path = SharedConfigPath(o, env);
  const std::string profile = Profile(o, env);
  auto ini = ReadIni(path, kCredentialsFile);
  auto cfg = ReadIni(config_path, kConfigFile);
  const std::map<std::string, std::string>* in_credentials = nullptr;
  const std::map<std::string, std::string>* in_config = nullptr;
  if (auto it = ini.find(profile); it != ini.end()) in_credentials = &it->second;
  for (const auto& section : ConfigSections(profile)) {
    if (auto it = cfg.find(section); it != cfg.end()) {
      in_config = &it->second;
      break;
    }
  }
  if (!in_credentials && !in_config) return kit::Error("SharedCredsLoad: failed to load profile, " + profile + ".");
  auto value = [&](const std::string& key, bool* from_config) {
    for (const auto* m : {in_credentials, in_config}) {
      if (!m) continue;
      if (auto v = m->find(key); v != m->end() && !v->second.empty()) {
        if (from_config) *from_config = m == in_config;
        return v->second;
      }
    }
    return std::string();
  };
  Credentials c;
  bool key_from_config = false;
  c.access_key_id = value("aws_access_key_id", &key_from_config);
  c.secret_access_key = value("aws_secret_access_key", nullptr);
  c.session_token = value("aws_session_token", nullptr);
  c.source = "shared";
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return kit::Error("SharedCredsAccessKey: shared credentials " + profile + " in " + path +
                      (in_config ? " and " + config_path : std::string()) + " lack keys");
  }
  if (from) {
    *from = key_from_config ? "the shared config file " + config_path : "the shared credentials file " + path;
  }
  return c;
}

// The addresses of a name, by the system's resolver.
std::vector<std::string> SystemResolve(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    if (::inet_ntop(a->ai_family, src, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

bool LoopbackAddress(const std::string& a) {
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, a.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The hosts the container credentials may be fetched from in the clear: a loopback address,
// the ECS and EKS agents' link-local addresses, or a name all of whose addresses are
// loopback. The text of a name counts for nothing ("127.attacker.example" is no loopback).
bool PlainHttpHostAllowed(const std::string& host, const SessionOptions& o) {
  if (LoopbackAddress(host)) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    return a == 0xA9FEAA02 || a == 0xA9FEAA17;  // 169.254.170.2, 169.254.170.23
  }
  in6_addr v6{}, eks{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    ::inet_pton(AF_INET6, "fd00:ec2::23", &eks);
    return std::memcmp(&v6, &eks, sizeof v6) == 0;
  }
  const std::vector<std::string> addrs = o.resolve ? o.resolve(host) : SystemResolve(host);
  return !addrs.empty() && std::all_of(addrs.begin(), addrs.end(), LoopbackAddress);
}

kit::Result<Credentials> FromContainer(const SessionOptions& o, const Getenv& env) {
  std::string rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  std::string full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  std::string url;
  if (!rel.empty()) {
    url = o.container_endpoint + rel;
  } else {
    auto u = http::Url::Parse(full);
    if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      return kit::Error("container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI is not an http or https URL",
                        kErrSetting);
    }
    // The authorization token must not travel in the clear to a host outside the machine.
    if (u->scheme != "https" && !PlainHttpHostAllowed(u->host, o)) {
      return kit::Error("container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI names the host " +
                            kit::quote(u->host) + ", which is not a loopback address: use https",
                        kErrSetting);
    }
    url = full;
  }
  auto client = MetadataClient(o);
  kit::Result<http::Response> resp = kit::Error("not asked");
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    if (attempt > 0) FetchPause(attempt - 1);
    http::Request req{"GET", url, {}, "", o.metadata_timeout, {}};
    // The token file rotates (EKS Pod Identity): it is read again at every fetch, and wins
    // over the token in the environment.
    if (std::string file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
      auto tok = ReadTokenFile(file);
      if (!tok.ok()) {
        return kit::Error("container credentials: AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE " + tok.error().message());
      }
      req.headers.emplace("Authorization", *tok);
    } else if (auto tok = env("AWS_CONTAINER_AUTHORIZATION_TOKEN"); !tok.empty()) {
      req.headers.emplace("Authorization", tok);
    }
    resp = client.Do(req);
    if (!PassingFailure(resp)) break;
  }
  if (!resp.ok()) return kit::Error("container credentials: " + resp.error().message());
  if (resp->status != 200) return kit::Error("container credentials: status " + resp->StatusText());
  return FromJsonCredentials(resp->body, "container");
}

// The IMDSv2 session token; nullopt where the service answers the token request as one
// without IMDSv2 does (403, 404, 405) or never answers it (a hop limit drops the reply), so
// that the plain GETs of IMDSv1 are tried. Any other failure is tried again, then is the
// fetch's. A token is only ever taken from a 200 reply.
kit::Result<std::optional<std::string>> ImdsToken(const http::Client& client, const SessionOptions& o) {
  kit::Result<http::Response> t = kit::Error("not asked");
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    if (attempt > 0) FetchPause(attempt - 1);
    http::Request tok{"PUT", o.imds_endpoint + "/latest/api/token", {}, "", o.metadata_timeout, {}};
    tok.headers.emplace("X-aws-ec2-metadata-token-ttl-seconds", "21600");
    t = client.Do(tok);
    if (!t.ok() && t.error().code() == http::kErrTimeout) return std::optional<std::string>();
    if (t.ok() && (t->status == 403 || t->status == 404 || t->status == 405)) return std::optional<std::string>();
    if (t.ok() && t->status == 200 && !t->body.empty()) return std::optional<std::string>(t->body);
    if (!PassingFailure(t)) break;
  }
  if (!t.ok()) return kit::Error("the session token request failed: " + t.error().message());
  return kit::Error("the session token request was answered " + t->StatusText());
}

// One GET of the instance metadata, with its session token when there is one; a 401 (the
// token expired or was refused) fetches a new token first, passing failures are tried again.
kit::Result<http::Response> ImdsGet(const http::Client& client, const SessionOptions& o, const std::string& path,
                                    std::optional<std::string>& token) {
  kit::Result<http::Response> r = kit::Error("not asked");
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    if (attempt > 0) FetchPause(attempt - 1);
    http::Headers h;
    if (token) h.emplace("X-aws-ec2-metadata-token", *token);
    r = client.Do(http::Request{"GET", o.imds_endpoint + path, h, "", o.metadata_timeout, {}});
    if (r.ok() && r->status == 401 && attempt + 1 < kFetchAttempts) {
      auto fresh = ImdsToken(client, o);
      if (!fresh.ok()) return fresh.error();
      token = *fresh;
      continue;
    }
    if (!PassingFailure(r)) break;
  }
  return r;
}

kit::Result<Credentials> FromImds(const SessionOptions& o) {
  auto client = MetadataClient(o);
  auto token = ImdsToken(client, o);
  if (!token.ok()) return kit::Error("EC2RoleRequestError: no EC2 instance role found: " + token.error().message());
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  auto roles = ImdsGet(client, o, base, *token);
  if (!roles.ok()) return kit::Error("EC2RoleRequestError: no EC2 instance role found: " + roles.error().message());
  if (roles->status != 200) return kit::Error("EC2RoleRequestError: no EC2 instance role found");
  std::string role = Trim(roles->body.substr(0, roles->body.find('\n')));
  if (role.empty() || role.find('/') != std::string::npos) return kit::Error("EC2RoleRequestError: no EC2 instance role found");
  auto cred = ImdsGet(client, o, base + http::UriEscape(role), *token);
  if (!cred.ok()) return kit::Error("EC2RoleRequestError: " + cred.error().message());
  if (cred->status != 200) return kit::Error("EC2RoleRequestError: status " + cred->StatusText());
  return FromJsonCredentials(cred->body, "imds");
}

// The endpoint of STS: AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL (or the session's own
// override), else the regional endpoint (the global one without a region).
kit::Result<std::string> StsEndpoint(const SessionOptions& o, const Getenv& env) {
  if (!o.endpoint.empty()) return Endpoint("sts", o.region, o.endpoint);
  for (const char* var : {"AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL"}) {
    if (std::string url = env(var); !url.empty()) {
      auto ep = Endpoint("sts", o.region, url);
      if (!ep.ok()) return ep.error().wrap(var);
      return ep;
    }
  }
  if (o.region.empty()) return std::string("https://sts.amazonaws.com");
  return Endpoint("sts", o.region, "");
}

// AssumeRoleWithWebIdentity with the token of AWS_WEB_IDENTITY_TOKEN_FILE for the role of
// AWS_ROLE_ARN (EKS IRSA). The call is not signed: the token is the proof.
kit::Result<Credentials> FromWebIdentity(const SessionOptions& o, const Getenv& env) {
  const std::string file = env("AWS_WEB_IDENTITY_TOKEN_FILE");
  const std::string role = env("AWS_ROLE_ARN");
  auto ep = StsEndpoint(o, env);
  if (!ep.ok()) return kit::Error("WebIdentityErr: " + ep.error().message(), kErrSetting);
  std::string session = env("AWS_ROLE_SESSION_NAME");
  if (session.empty()) {
    session = fmt::format("qz-mssql-metrics-{}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
  }
  auto client = MetadataClient(o);
  kit::Result<http::Response> resp = kit::Error("not asked");
  std::string code;
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    if (attempt > 0) FetchPause(attempt - 1);
    // Read at every fetch: the token is replaced well before it expires.
    auto token = ReadTokenFile(file);
    if (!token.ok()) return kit::Error("WebIdentityErr: AWS_WEB_IDENTITY_TOKEN_FILE " + token.error().message());
    std::multimap<std::string, std::string> form{{"Action", "AssumeRoleWithWebIdentity"},
                                                 {"Version", "2011-06-15"},
                                                 {"RoleArn", role},
                                                 {"RoleSessionName", session},
                                                 {"WebIdentityToken", *token}};
    http::Request req{"POST", *ep + "/", {}, http::EncodeQuery(form), kStsTimeout, {}};
    req.headers.emplace("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    resp = client.Do(req);
    code.clear();
    if (resp.ok() && resp->status != 200) {
      auto doc = ParseXml(resp->body);
      if (doc.ok()) code = doc->Text("Error/Code");
      // STS could not reach the identity provider: passing, as the SDKs take it.
      if (code == "IDPCommunicationError" || ClassifyReply(resp->status, code) != RetryKind::kNone) continue;
    }
    if (!PassingFailure(resp)) break;
  }
  if (!resp.ok()) return kit::Error("WebIdentityErr: failed to retrieve credentials: " + resp.error().message());
  auto doc = ParseXml(resp->body);
  if (resp->status != 200) {
    std::string msg = doc.ok() ? doc->Text("Error/Message") : "";
    return kit::Error(fmt::format("WebIdentityErr: failed to retrieve credentials: {}: {}; status code: {}",
                                  code.empty() ? std::string("UnknownError") : kit::outside_text(code),
                                  kit::outside_text(msg), resp->status));
  }
  const XmlNode* c = doc.ok() ? doc->Child("AssumeRoleWithWebIdentityResult") : nullptr;
  c = c ? c->Child("Credentials") : nullptr;
  if (!c) return kit::Error("WebIdentityErr: UnknownError: the AssumeRoleWithWebIdentity reply holds no credentials");
  Credentials out;
  out.access_key_id = Trim(c->Text("AccessKeyId"));
  out.secret_access_key = Trim(c->Text("SecretAccessKey"));
  out.session_token = Trim(c->Text("SessionToken"));
  out.source = "webidentity";
  if (auto e = ParseTime(Trim(c->Text("Expiration")))) out.expires = *e;
  if (out.access_key_id.empty() || out.secret_access_key.empty()) {
    return kit::Error("WebIdentityErr: UnknownError: the AssumeRoleWithWebIdentity reply lacks keys");
  }
  return out;
}

// The source of each session is told once in the process, however many sessions use it.
void TellSource(const std::string& name) {
  static std::mutex mu;
  static std::set<std::string> told;
  std::lock_guard lk(mu);
  if (told.insert(name).second) log::Printf("AWS credentials from {}", name);
}

}  // namespace

bool ImdsDisabled(const SessionOptions& o) {
  Getenv env = EnvOf(o);
  return !o.use_imds || strcasecmp(Trim(env("AWS_EC2_METADATA_DISABLED")).c_str(), "true") == 0;
}

std::string ImdsRegion(const SessionOptions& o) {
  if (ImdsDisabled(o)) return "";
  auto client = MetadataClient(o);
  auto token = ImdsToken(client, o);
  if (!token.ok()) return "";
  auto r = ImdsGet(client, o, "/latest/meta-data/placement/region", *token);
  if (!r.ok() || r->status != 200) return "";
  std::string region = Trim(r->body);
  return ValidateRegion(region) ? "" : region;
}

void CredentialChain::Expire(const Credentials& used) {
  std::lock_guard lk(mu_);
  if (!cached_ || cached_->access_key_id != used.access_key_id || cached_->session_token != used.session_token) return;
  const Time now = Now();
  if (!cached_->expires || *cached_->expires > now) cached_->expires = now;
  next_try_ = Time{};
  pause_ = std::chrono::nanoseconds(0);
}

CredentialChain::Time CredentialChain::Now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

CredentialChain::Source CredentialChain::Choose() const {
  Getenv env = EnvOf(opts_);
  std::vector<std::string> why;
  auto env_keys = FromEnv(env);
  if (env_keys.ok()) {
    const char* var = env("AWS_ACCESS_KEY_ID").empty() ? "AWS_ACCESS_KEY" : "AWS_ACCESS_KEY_ID";
    return {Source::kEnv, std::string("the environment (") + var + ")", ""};
  }
  why.push_back(env_keys.error().message());
  std::string from;
  auto shared = FromShared(opts_, env, &from);
  if (shared.ok()) return {Source::kShared, from + ", profile " + Profile(opts_, env), ""};
  why.push_back(shared.error().message());
  // A profile the operator named that gives nothing is said, once, before another source
  // takes its place.
  if (const std::string named = opts_.profile.empty() ? env("AWS_PROFILE") : opts_.profile; !named.empty()) {
    static std::mutex mu;
    static std::set<std::string> told;
    std::lock_guard lk(mu);
    if (told.insert(named).second) {
      log::Warnf("AWS profile {} (AWS_PROFILE) has no keys in the shared credentials file {} or the shared config "
                 "file {}; the credentials come from the next source of the chain",
                 kit::quote(named), SharedCredentialsPath(opts_, env), SharedConfigPath(opts_, env));
    }
  }
  if (std::string file = env("AWS_WEB_IDENTITY_TOKEN_FILE"), role = env("AWS_ROLE_ARN"); !file.empty() && !role.empty()) {
    return {Source::kWebIdentity,
            "web identity (AWS_WEB_IDENTITY_TOKEN_FILE " + file + ", AWS_ROLE_ARN " + kit::outside_text(role) + ")", ""};
  }
  why.push_back("WebIdentityErr: AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are not both set");
  if (std::string rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    return {Source::kContainer,
            "the container endpoint " + opts_.container_endpoint + rel + " (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI)", ""};
  }
  if (std::string full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
    auto u = http::Url::Parse(full);
    return {Source::kContainer,
            "the container endpoint " + (u.ok() ? u->Redacted() : kit::quote(full)) + " (AWS_CONTAINER_CREDENTIALS_FULL_URI)",
            ""};
  }
  why.push_back("container credentials: not in a container");
  // One line: the reasons go into log lines, which escape a line break inside a value.
  std::string text = "; caused by: " + why.front();
  for (size_t i = 1; i < why.size(); ++i) text += "; " + why[i];
  if (ImdsDisabled(opts_)) {
    return {Source::kNone, "", text + "; EC2RoleRequestError: instance metadata is turned off"};
  }
  return {Source::kImds, "the instance metadata service", text};
}

kit::Result<Credentials> CredentialChain::Fetch(const Source& source, bool has_given) const {
  Getenv env = EnvOf(opts_);
  switch (source.kind) {
    case Source::kEnv:
      return FromEnv(env);
    case Source::kShared:
      return FromShared(opts_, env);
    case Source::kWebIdentity:
      return FromWebIdentity(opts_, env);
    case Source::kContainer:
      return FromContainer(opts_, env);
    case Source::kImds: {
      auto r = FromImds(opts_);
      // While no source has given credentials, the error says what every link lacked.
      if (!r.ok() && !has_given) {
        return kit::Error("NoCredentialProviders: no valid providers in chain" + source.why_not_the_others + "; " +
                          r.error().message());
      }
      return r;
    }
    case Source::kNone:
      break;
  }
  return kit::Error("NoCredentialProviders: no valid providers in chain" + source.why_not_the_others);
}

void CredentialChain::Warn(const std::string& kind, const std::string& line) {
  if (warned_.insert(kind).second) log::Warnf("{}", line);
}

kit::Error CredentialChain::None() {
  if (!cached_) return last_failure_;
  const std::string why = last_failure_ ? last_failure_.message() : "not refreshed in time";
  const std::string when = TimeText(*cached_->expires);
  Warn("expired\n" + why, fmt::format("AWS credentials from {} expired at {} and could not be refreshed; AWS calls wait "
                                      "for new ones: {}",
                                      source_->name, when, why));
  return kit::Error(fmt::format("ExpiredCredentials: the AWS credentials from {} expired at {} and could not be "
                                "refreshed: {}",
                                source_->name, when, why),
                    last_failure_.code() == kErrSetting ? kErrSetting : kErrCredentials);
}

void CredentialChain::Pause(Time now) {
  pause_ = pause_.count() == 0 ? std::chrono::nanoseconds(kFirstPause)
                               : std::min<std::chrono::nanoseconds>(pause_ * 2, kLongestPause);
  next_try_ = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(pause_);
}

kit::Result<Credentials> CredentialChain::Get() {
  if (opts_.credentials) return *opts_.credentials;
  std::unique_lock lk(mu_);
  for (;;) {
    const Time now = Now();
    const bool valid = cached_ && (!cached_->expires || now < *cached_->expires);
    const bool fresh = cached_ && (!cached_->expires || now < *cached_->expires - kRefreshAhead);
    if (fresh) return *cached_;
    if (refreshing_) {
      if (valid) return *cached_;
      refreshed_.wait(lk);
      continue;
    }
    if (now < next_try_) {
      if (valid) return *cached_;
      return None();
    }
    break;
  }
  refreshing_ = true;
  // Whatever way the refresh ends, the callers waiting for it are let go.
  QZ_DEFER(if (!lk.owns_lock()) lk.lock(); refreshing_ = false; refreshed_.notify_all(););
  const std::optional<Source> chosen = source_;
  lk.unlock();
  // Until a source has given credentials it is chosen again at every try, since a shared
  // credentials file may have been written meanwhile.
  kit::Result<Credentials> got = kit::Error("credentials: the refresh failed");
  Source source;
  try {
    source = chosen ? *chosen : Choose();
    if (source.kind != Source::kNone) TellSource(source.name);
    got = Fetch(source, chosen.has_value());
  } catch (const std::exception& e) {
    got = kit::Error(std::string("credentials: the refresh failed: ") + e.what());
  }
  lk.lock();
  refreshing_ = false;
  refreshed_.notify_all();
  const Time now = Now();
  if (got.ok() && got->expires && *got->expires <= now) {
    got = kit::Error("the credentials from " + source.name + " had expired at " + TimeText(*got->expires));
  }
  if (got.ok()) {
    if (failures_ > 0 && cached_) {
      log::Printf("AWS credentials from {} refreshed after {} failed tries", source.name, failures_);
    }
    source_ = source;
    cached_ = *got;
    failures_ = 0;
    warned_.clear();
    last_failure_ = kit::Error();
    // Credentials issued with less than the refresh lead left are asked for again only
    // after a pause, however short their life.
    if (cached_->expires && *cached_->expires - kRefreshAhead <= now) {
      Pause(now);
    } else {
      pause_ = std::chrono::nanoseconds(0);
      next_try_ = Time{};
    }
    return *cached_;
  }
  ++failures_;
  Pause(now);
  const kit::Error& err = got.error();
  last_failure_ = kit::Error(err.message(), err.code() == kErrSetting ? kErrSetting : kErrCredentials);
  if (cached_ && now < cached_->expires.value_or(Time::max())) {
    Warn("refresh\n" + err.message(),
         fmt::format("AWS credentials from {} could not be refreshed; the ones in hand serve until they expire at {}: {}",
                     source.name, TimeText(*cached_->expires), err.message()));
    return *cached_;
  }
  return None();
}

std::string SharedConfigRegion(const SessionOptions& opts) {
  Getenv env = EnvOf(opts);
  auto ini = ReadIni(SharedConfigPath(opts, env), kConfigFile);
  const std::string profile = Profile(opts, env);
  for (const auto& s : ConfigSections(profile)) {
    if (auto it = ini.find(s); it != ini.end()) {
      if (auto r = it->second.find("region"); r != it->second.end() && !r->second.empty()) return r->second;
    }
  }
  return "";
}

}  // namespace qz::aws
