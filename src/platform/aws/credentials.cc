#include "platform/aws/credentials.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/text.h"
#include "log/log.h"

namespace qz::aws {

Getenv EnvOf(const SessionOptions& o) {
  if (o.env) return o.env;
  return [](const std::string& k) {
    const char* v = std::getenv(k.c_str());
    return std::string(v ? v : "");
  };
}

namespace {

using json = nlohmann::json;
using Time = std::chrono::system_clock::time_point;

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

std::string SharedCredentialsPath(const SessionOptions& o, const Getenv& env) {
  if (!o.shared_credentials_file.empty()) return o.shared_credentials_file;
  if (std::string p = env("AWS_SHARED_CREDENTIALS_FILE"); !p.empty()) return p;
  return Home(o, env) + "/.aws/credentials";
}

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
  const std::string path = SharedCredentialsPath(o, env);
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
  return u.scheme == "https" || u.host == "::1" || u.host == "localhost" || u.host.rfind("127.", 0) == 0 || u.host.rfind("169.254.170.", 0) == 0;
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
    if (!LoopbackOrHttps(*u)) {
      return kit::Error("container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI names the host " +
                            kit::quote(u->host) + ", which is not a loopback address: use https",
                        kErrSetting);
    }
    url = full;
  }
  http::Request req{"GET", url, {}, "", o.metadata_timeout, {}};
  if (auto tok = env("AWS_CONTAINER_AUTHORIZATION_TOKEN"); !tok.empty()) req.headers.emplace("Authorization", tok);
  auto resp = MetadataClient(o).Do(req);
  if (!resp.ok()) return kit::Error("container credentials: " + resp.error().message());
  if (resp->status != 200) return kit::Error("container credentials: status " + resp->StatusText());
  return FromJsonCredentials(resp->body, "container");
}

kit::Result<Credentials> FromImds(const SessionOptions& o) {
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

// The source of each session is told once in the process, however many sessions use it.
void TellSource(const std::string& name) {
  static std::mutex mu;
  static std::set<std::string> told;
  std::lock_guard lk(mu);
  if (told.insert(name).second) log::Printf("AWS credentials from {}", name);
}

}  // namespace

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
  auto shared = FromShared(opts_, env);
  if (shared.ok()) {
    return {Source::kShared,
            "the shared credentials file " + SharedCredentialsPath(opts_, env) + ", profile " + Profile(opts_, env), ""};
  }
  why.push_back(shared.error().message());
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
  std::string text;
  for (const auto& w : why) text += "\n\t" + w;
  if (!opts_.use_imds) {
    return {Source::kNone, "", text + "\n\tEC2RoleRequestError: instance metadata is turned off"};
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
    case Source::kContainer:
      return FromContainer(opts_, env);
    case Source::kImds: {
      auto r = FromImds(opts_);
      // While no source has given credentials, the error says what every link lacked.
      if (!r.ok() && !has_given) {
        return kit::Error("NoCredentialProviders: no valid providers in chain" + source.why_not_the_others + "\n\t" +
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
  const std::optional<Source> chosen = source_;
  lk.unlock();
  // Until a source has given credentials it is chosen again at every try, since a shared
  // credentials file may have been written meanwhile.
  const Source source = chosen ? *chosen : Choose();
  if (source.kind != Source::kNone) TellSource(source.name);
  kit::Result<Credentials> got = Fetch(source, chosen.has_value());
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
  std::string path = opts.shared_config_file;
  if (path.empty()) path = env("AWS_CONFIG_FILE");
  if (path.empty()) path = Home(opts, env) + "/.aws/config";
  auto ini = ReadIni(path);
  const std::string profile = Profile(opts, env);
  std::vector<std::string> sections = {"profile " + profile};
  if (profile == "default") sections = {"default", "profile default"};
  for (const auto& s : sections) {
    if (auto it = ini.find(s); it != ini.end()) {
      if (auto r = it->second.find("region"); r != it->second.end() && !r->second.empty()) return r->second;
    }
  }
  return "";
}

}  // namespace qz::aws
