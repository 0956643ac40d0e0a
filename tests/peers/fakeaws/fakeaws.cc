#include "fakeaws/fakeaws.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qz::peers {
namespace {

using json = nlohmann::json;

std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (size_t i = 0; i < n; ++i) {
    o += d[p[i] >> 4];
    o += d[p[i] & 15];
  }
  return o;
}

std::string Sha(const std::string& s) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), h);
  return Hex(h, sizeof h);
}

std::string Mac(const std::string& k, const std::string& d) {
  unsigned char o[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()), reinterpret_cast<const unsigned char*>(d.data()), d.size(), o, &n);
  return std::string(reinterpret_cast<char*>(o), n);
}

std::string Field(const std::string& auth, const std::string& key) {
  auto p = auth.find(key + "=");
  if (p == std::string::npos) return "";
  p += key.size() + 1;
  auto e = auth.find_first_of(", ", p);
  return auth.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// Verifies a POST / signature independently of the agent's signer.
std::string CheckSignature(const OriginRequest& r, const FakeAwsKeys& k, std::string& service) {
  std::string auth = r.Header("Authorization");
  if (auth.rfind("AWS4-HMAC-SHA256 ", 0) != 0) return "no SigV4 Authorization header";
  std::string cred = Field(auth, "Credential"), signed_headers = Field(auth, "SignedHeaders"), sig = Field(auth, "Signature");
  std::vector<std::string> scope;
  std::stringstream ss(cred);
  for (std::string part; std::getline(ss, part, '/');) scope.push_back(part);
  if (scope.size() != 5 || scope[4] != "aws4_request") return "bad credential scope";
  if (scope[0] != k.access_key) return "unknown access key";
  if (scope[2] != k.region) return "wrong region " + scope[2];
  service = scope[3];
  std::string date = r.Header("X-Amz-Date");
  if (date.substr(0, 8) != scope[1]) return "date does not match the scope";
  if (!k.session_token.empty() && r.Header("X-Amz-Security-Token") != k.session_token) return "bad session token";
  std::string headers;
  std::stringstream hs(signed_headers);
  bool has_host = false;
  for (std::string h; std::getline(hs, h, ';');) {
    has_host |= h == "host";
    headers += h + ":" + r.Header(h) + "\n";
  }
  if (!has_host) return "host is not signed";
  std::string canon = r.method + "\n" + (r.path.empty() ? "/" : r.path) + "\n" + "" + "\n" + headers + "\n" +
                      signed_headers + "\n" + Sha(r.body);
  std::string sts = "AWS4-HMAC-SHA256\n" + date + "\n" + scope[1] + "/" + scope[2] + "/" + scope[3] +
                    "/aws4_request\n" + Sha(canon);
  std::string key = Mac(Mac(Mac(Mac("AWS4" + k.secret_key, scope[1]), scope[2]), scope[3]), "aws4_request");
  std::string want = Mac(key, sts);
  if (Hex(reinterpret_cast<const unsigned char*>(want.data()), want.size()) != sig) return "signature mismatch";
  return "";
}

OriginReply JsonReply(int status, const json& j) {
  OriginReply out;
  out.status = status;
  out.body = j.dump();
  out.content_type = "application/x-amz-json-1.1";
  out.headers.emplace("x-amzn-RequestId", "fake-request-id");
  return out;
}

}  // namespace

FakeAws::FakeAws(FakeAwsKeys keys) : keys_(std::move(keys)) {
  origin_ = std::make_unique<Origin>([this](const OriginRequest& r) { return Handle(r); });
}
FakeAws::~FakeAws() { Stop(); }
bool FakeAws::Start() { return origin_->Start(); }
void FakeAws::Stop() { origin_->Stop(); }
std::string FakeAws::url() const { return "http://127.0.0.1:" + std::to_string(origin_->port()); }

void FakeAws::SetSsmPages(const std::string& path, std::vector<SsmPage> pages) {
  std::lock_guard lk(mu_);
  pages_[path] = std::move(pages);
}
void FakeAws::FailNext(int status, const std::string& type, const std::string& message, int count) {
  std::lock_guard lk(mu_);
  fail_status_ = status;
  fail_type_ = type;
  fail_message_ = message;
  fail_count_ = count;
}
void FakeAws::SetMetadataCredentials(const std::string& role, const std::string& key, const std::string& secret,
                                     const std::string& token, const std::string& exp) {
  std::lock_guard lk(mu_);
  role_ = role;
  md_key_ = key;
  md_secret_ = secret;
  md_token_ = token;
  md_exp_ = exp;
}
void FakeAws::RequireImdsToken(bool v) {
  std::lock_guard lk(mu_);
  require_imds_token_ = v;
}
std::vector<FakeAwsRecord> FakeAws::Requests() const {
  std::lock_guard lk(mu_);
  return records_;
}
std::vector<OriginRequest> FakeAws::AllRequests() const { return origin_->Requests(); }

OriginReply FakeAws::Handle(const OriginRequest& r) {
  std::lock_guard lk(mu_);
  json creds = {{"AccessKeyId", md_key_}, {"SecretAccessKey", md_secret_}, {"Token", md_token_}, {"Expiration", md_exp_}};
  const std::string md = "/latest/meta-data/iam/security-credentials/";
  if (r.path == "/latest/api/token") {
    if (r.method != "PUT" || r.Header("X-aws-ec2-metadata-token-ttl-seconds").empty()) return OriginReply{400};
    return OriginReply{200, {}, "imds-session-token"};
  }
  if (r.path.rfind(md, 0) == 0) {
    if (require_imds_token_ && r.Header("X-aws-ec2-metadata-token") != "imds-session-token") return OriginReply{401};
    if (role_.empty()) return OriginReply{404};
    if (r.path == md) return OriginReply{200, {}, role_ + "\n"};
    if (r.path == md + role_) {
      creds["Code"] = "Success";
      return OriginReply{200, {}, creds.dump()};
    }
    return OriginReply{404};
  }
  if (r.path == "/container/creds") {
    if (role_.empty()) return OriginReply{404};
    return OriginReply{200, {}, creds.dump()};
  }

  FakeAwsRecord rec{r.method, r.path, r.Header("X-Amz-Target"), r.body, false, ""};
  std::string service;
  rec.signature_problem = CheckSignature(r, keys_, service);
  rec.signature_ok = rec.signature_problem.empty();
  records_.push_back(rec);
  if (!rec.signature_ok) {
    return JsonReply(403, {{"__type", "InvalidSignatureException"}, {"message", rec.signature_problem}});
  }
  if (fail_count_ > 0) {
    --fail_count_;
    return JsonReply(fail_status_, {{"__type", "com.amazonaws.ssm#" + fail_type_}, {"message", fail_message_}});
  }
  if (rec.target != "AmazonSSM.GetParametersByPath" || service != "ssm") {
    return JsonReply(400, {{"__type", "UnknownOperationException"}, {"message", "unsupported " + rec.target}});
  }
  json in = json::parse(r.body, nullptr, false);
  if (!in.is_object() || !in.contains("Path")) {
    return JsonReply(400, {{"__type", "ValidationException"}, {"message", "no Path"}});
  }
  std::string path = in["Path"].get<std::string>();
  std::string token = in.value("NextToken", "");
  auto it = pages_.find(path);
  json params = json::array();
  std::string next;
  if (it != pages_.end()) {
    auto page = std::find_if(it->second.begin(), it->second.end(), [&](const SsmPage& p) { return p.expect_token == token; });
    if (page == it->second.end()) {
      return JsonReply(400, {{"__type", "InvalidNextToken"}, {"message", "The specified token is not valid."}});
    }
    for (const auto& [n, v] : page->params) params.push_back({{"Name", n}, {"Value", v}, {"Type", "String"}});
    if (page->null_entry) params.push_back(nullptr);
    next = page->next_token;
  }
  json out = {{"Parameters", params}};
  if (!next.empty()) out["NextToken"] = next;
  return JsonReply(200, out);
}

}  // namespace qz::peers
