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

std::multimap<std::string, std::string> ParseForm(const std::string& body) {
  auto decode = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::multimap<std::string, std::string> out;
  std::stringstream ss(body);
  for (std::string kv; std::getline(ss, kv, '&');) {
    auto eq = kv.find('=');
    out.emplace(decode(kv.substr(0, eq)), eq == std::string::npos ? "" : decode(kv.substr(eq + 1)));
  }
  return out;
}

std::string Param(const std::multimap<std::string, std::string>& p, const std::string& k) {
  auto it = p.find(k);
  return it == p.end() ? "" : it->second;
}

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

std::string XmlResult(const std::string& action, const std::string& inner) {
  return "<" + action + "Response xmlns=\"http://fake.amazonaws.com/doc/\"><" + action + "Result>" + inner + "</" + action +
         "Result><ResponseMetadata><RequestId>fake-request-id</RequestId></ResponseMetadata></" + action + "Response>";
}

// The dimension filters of a Query request: name to value.
std::vector<std::pair<std::string, std::string>> DimensionParams(const std::multimap<std::string, std::string>& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 1;; ++i) {
    std::string k = "Dimensions.member." + std::to_string(i);
    if (p.find(k + ".Name") == p.end()) return out;
    out.emplace_back(Param(p, k + ".Name"), Param(p, k + ".Value"));
  }
}

}  // namespace

OriginReply FakeAws::Gate(const OriginRequest& r) {
  if (r.body.find("Action=GetMetricStatistics") == std::string::npos) return Handle(r);
  {
    std::unique_lock lk(gate_mu_);
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    gate_cv_.notify_all();
    gate_cv_.wait(lk, [&] { return !hold_; });
  }
  OriginReply reply = Handle(r);
  std::lock_guard lk(gate_mu_);
  --in_flight_;
  return reply;
}

void FakeAws::HoldStatistics(bool hold) {
  std::lock_guard lk(gate_mu_);
  hold_ = hold;
  gate_cv_.notify_all();
}

bool FakeAws::WaitStatisticsInFlight(size_t n, std::chrono::milliseconds max) {
  std::unique_lock lk(gate_mu_);
  return gate_cv_.wait_for(lk, max, [&] { return in_flight_ >= n; });
}

size_t FakeAws::MaxStatisticsInFlight() const {
  std::lock_guard lk(gate_mu_);
  return max_in_flight_;
}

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
  page_size_ = page_size == 0 ? 1 : page_size;
}
void FakeAws::SetDatapoints(const std::string& metric_name, std::vector<FakeDatapoint> points) {
  std::lock_guard lk(mu_);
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
void FakeAws::PushLogEvents(std::vector<std::vector<std::pair<std::string, int64_t>>> replies) {
  std::lock_guard lk(mu_);
  for (auto& r : replies) log_replies_.push_back(std::move(r));
}
void FakeAws::FailAction(const std::string& action, int status, const std::string& code, const std::string& message,
                         int count, const std::string& raw_body, int skip) {
  std::lock_guard lk(mu_);
  failures_[action] = Failure{status, code, message, raw_body, count, skip};
}

OriginReply FakeAws::HandleQuery(FakeAwsRecord& rec) {
  const auto& p = rec.params;
  if (auto f = failures_.find(rec.action); f != failures_.end() && f->second.Take()) {
    if (f->second.code.empty()) return XmlReply(f->second.status, f->second.raw);
    return XmlReply(f->second.status, "<ErrorResponse><Error><Type>Sender</Type><Code>" + XmlEscape(f->second.code) +
                                          "</Code><Message>" + XmlEscape(f->second.message) +
                                          "</Message></Error><RequestId>fake-request-id</RequestId></ErrorResponse>");
  }
  if (rec.action == "ListMetrics" && rec.service == "monitoring") {
    std::string ns = Param(p, "Namespace");
    auto filters = DimensionParams(p);
    std::vector<const FakeMetric*> match;
    for (const auto& m : metrics_) {
      if (!ns.empty() && m.ns != ns) continue;
      bool all = std::all_of(filters.begin(), filters.end(), [&](const auto& f) {
        return std::find(m.dims.begin(), m.dims.end(), f) != m.dims.end();
      });
      if (all) match.push_back(&m);
    }
    std::string token = Param(p, "NextToken");
    size_t page = 0;
    if (!token.empty()) {
      if (token.rfind("page-", 0) != 0) return XmlReply(400, "<ErrorResponse><Error><Code>InvalidNextToken</Code></Error></ErrorResponse>");
      page = std::stoul(token.substr(5));
    }
    std::string inner = "<Metrics>";
    for (size_t i = page * page_size_; i < match.size() && i < (page + 1) * page_size_; ++i) {
      inner += "<member><Namespace>" + XmlEscape(match[i]->ns) + "</Namespace><MetricName>" + XmlEscape(match[i]->name) +
               "</MetricName><Dimensions>";
      for (const auto& [n, v] : match[i]->dims) inner += "<member>" + Elements({{"Name", n}, {"Value", v}}) + "</member>";
      inner += "</Dimensions></member>";
    }
    inner += "</Metrics>";
    if ((page + 1) * page_size_ < match.size()) inner += "<NextToken>page-" + std::to_string(page + 1) + "</NextToken>";
    return XmlReply(200, XmlResult("ListMetrics", inner));
  }
  if (rec.action == "GetMetricStatistics" && rec.service == "monitoring") {
    std::string inner = "<Label>" + XmlEscape(Param(p, "MetricName")) + "</Label><Datapoints>";
    if (auto it = datapoints_.find(Param(p, "MetricName")); it != datapoints_.end()) {
      for (const auto& d : it->second) inner += "<member>" + Elements(d) + "</member>";
    }
    return XmlReply(200, XmlResult("GetMetricStatistics", inner + "</Datapoints>"));
  }
  if (rec.action == "DescribeDBInstances" && rec.service == "rds") {
    std::string inner = "<DBInstances>";
    for (const auto& d : instances_) inner += "<DBInstance>" + Elements(d) + "</DBInstance>";
    return XmlReply(200, XmlResult("DescribeDBInstances", inner + "</DBInstances>"));
  }
  if (rec.action == "DescribeDBClusters" && rec.service == "rds") {
    std::string inner = "<DBClusters>";
    for (const auto& d : clusters_) inner += "<DBCluster>" + Elements(d) + "</DBCluster>";
    return XmlReply(200, XmlResult("DescribeDBClusters", inner + "</DBClusters>"));
  }
  return XmlReply(400, "<ErrorResponse><Error><Code>InvalidAction</Code><Message>unsupported " + XmlEscape(rec.action) +
                           "</Message></Error></ErrorResponse>");
}

OriginReply FakeAws::HandleLogs(FakeAwsRecord& rec) {
  if (auto f = failures_.find(rec.action); f != failures_.end() && f->second.Take()) {
    if (f->second.code.empty()) {
      OriginReply raw = JsonReply(f->second.status, nullptr);
      raw.body = f->second.raw;
      return raw;
    }
    return JsonReply(f->second.status, {{"__type", f->second.code}, {"message", f->second.message}});
  }
  if (rec.target != "Logs_20140328.GetLogEvents") {
    return JsonReply(400, {{"__type", "UnknownOperationException"}, {"message", "unsupported " + rec.target}});
  }
  json in = json::parse(rec.body, nullptr, false);
  if (!in.is_object() || !in.contains("logGroupName") || !in.contains("logStreamName")) {
    return JsonReply(400, {{"__type", "InvalidParameterException"}, {"message", "no log group or stream"}});
  }
  json events = json::array();
  if (!log_replies_.empty()) {
    for (const auto& [msg, t] : log_replies_.front()) events.push_back({{"message", msg}, {"timestamp", t}, {"ingestionTime", t}});
    log_replies_.erase(log_replies_.begin());
  }
  return JsonReply(200, {{"events", events}, {"nextForwardToken", "f/1"}, {"nextBackwardToken", "b/1"}});
}

FakeAws::FakeAws(FakeAwsKeys keys) : keys_(std::move(keys)) {
  origin_ = std::make_unique<Origin>([this](const OriginRequest& r) { return Gate(r); });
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
  rec.service = service;
  if (r.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    rec.params = ParseForm(r.body);
    if (auto a = rec.params.find("Action"); a != rec.params.end()) rec.action = a->second;
  } else if (auto dot = rec.target.rfind('.'); dot != std::string::npos) {
    rec.action = rec.target.substr(dot + 1);
  }
  records_.push_back(rec);
  if (!rec.signature_ok) {
    return JsonReply(403, {{"__type", "InvalidSignatureException"}, {"message", rec.signature_problem}});
  }
  if (fail_count_ > 0) {
    --fail_count_;
    return JsonReply(fail_status_, {{"__type", "com.amazonaws.ssm#" + fail_type_}, {"message", fail_message_}});
  }
  if (service == "monitoring" || service == "rds") return HandleQuery(rec);
  if (service == "logs") return HandleLogs(rec);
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
