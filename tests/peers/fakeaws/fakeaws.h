// A fake AWS endpoint on loopback (plain HTTP, or HTTPS with a certificate): it checks the
// SigV4 signature of every request with its own signer, serves scripted SSM
// GetParametersByPath pages, CloudWatch ListMetrics and GetMetricStatistics, RDS
// DescribeDBInstances / DescribeDBClusters (Query protocol, XML) and CloudWatch Logs
// GetLogEvents (JSON 1.1), and also plays the container-credentials and
// instance-metadata endpoints (IMDSv2 token included) so that the credential chain can be
// tested. Everything it receives is recorded; any action can be made to fail or to answer
// with a raw body.
//
// Every reply carries a Date header from the stand-in's clock, as AWS's do. It also plays STS
// AssumeRoleWithWebIdentity (unsigned, as the SDKs send it), checking the role and the token
// it was given. The container endpoint may require an authorization token, and the metadata
// endpoints may be scripted reply by reply.
//
// It refuses what AWS refuses, in the error shape of the request's protocol (an XML
// ErrorResponse for the Query services, a JSON "__type" for the JSON ones): a missing or
// incomplete signature, an unknown key or session token, a session token past its expiry, a
// scope for another region or service, a date more than 5 minutes off, headers signed out
// of order or without host and x-amz-date, a Query call without its service's Version, a
// JSON call without its content type, next-page tokens it did not hand out for that same
// listing, and parameters outside their documented ranges. One endpoint may be limited to
// some services, as a real endpoint serves only its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "httpsorigin/httpsorigin.h"

namespace qz::peers {

struct FakeAwsKeys {
  std::string access_key = "AKIDFAKE";
  std::string secret_key = "fake/secret/key";
  std::string session_token{};  // when set, requests must carry it as X-Amz-Security-Token
  std::string region = "us-east-1";
  // The services this endpoint serves, by signing name ("ssm", "monitoring", "logs", "rds");
  // empty: all of them.
  std::set<std::string> services{};
  // When the session token stops working (the epoch: never); later calls with it are refused
  // as expired, as AWS refuses temporary credentials past their expiry.
  std::chrono::system_clock::time_point token_expires{};
  // HTTPS with this certificate and key when set, as AWS's endpoints serve; else plain HTTP.
  std::string cert_path{}, key_path{};
};

struct SsmPage {
  std::string expect_token{};  // the NextToken this page answers ("" for the first request)
  std::vector<std::pair<std::string, std::string>> params{};  // name, value
  std::string next_token{};
  bool null_entry = false;  // add a JSON null among the parameters
};

struct FakeAwsRecord {
  std::string method, path, target, body;
  bool signature_ok = false;
  std::string signature_problem;
  std::string service{};  // from the signature's scope
  std::string access_key{};  // from the signature's scope
  std::string action{};   // the Query protocol's Action, or the operation of X-Amz-Target
  std::multimap<std::string, std::string> params{};  // the decoded form body (Query protocol)
};

struct FakeMetric {
  std::string ns, name;
  std::vector<std::pair<std::string, std::string>> dims{};  // name, value
};

// Element texts of one datapoint ("Timestamp", "SampleCount", "Sum", ...), written as given.
using FakeDatapoint = std::vector<std::pair<std::string, std::string>>;
// Element texts of one DBInstance or DBCluster ("DBInstanceClass", "MonitoringInterval", ...).
using FakeRecord = std::vector<std::pair<std::string, std::string>>;

class FakeAws {
 public:
  explicit FakeAws(FakeAwsKeys keys = {});
  ~FakeAws();
  bool Start();
  void Stop();
  std::string url() const;  // "http://127.0.0.1:port", "https://..." with a certificate

  void SetSsmPages(const std::string& path, std::vector<SsmPage> pages);
  // Answers the next `count` SSM calls with this error.
  void FailNext(int status, const std::string& type, const std::string& message, int count = 1);
  // Metadata: the role IMDS reports, and the credentials both metadata endpoints hand out.
  void SetMetadataCredentials(const std::string& role, const std::string& access_key, const std::string& secret,
                              const std::string& token, const std::string& expiration = "2099-01-01T00:00:00Z");
  void RequireImdsToken(bool v);  // IMDSv2 only: GETs without the session token get 401
  // The container endpoint answers `status` from its n-th request on (1: every request), as
  // an agent that stopped serving its task's credentials does.
  void FailContainerFrom(int n, int status = 500);
  // The IMDSv2 token's reply comes only after this long, as one a hop limit drops never does.
  void DelayImdsToken(std::chrono::milliseconds delay);
  // Accepts a further key (as after a rotation of temporary credentials), with the same
  // region and services as the first; the key's own session token and expiry count for it.
  void AddKey(const std::string& access_key, const std::string& secret_key, const std::string& session_token,
              std::chrono::system_clock::time_point token_expires = {});
  // The container endpoint answers 401 unless the request's Authorization is this token (""
  // lifts the rule); the tokens it was sent are recorded.
  void RequireContainerToken(const std::string& token);
  std::vector<std::string> ContainerTokens() const;
  // The next replies of one metadata endpoint, in order, in place of its own (and of what was
  // scripted before for it): "container"
  // (the container credentials), "token" (the IMDSv2 token PUT), "imds" (every GET under
  // the instance role path), "region" (placement/region).
  void ScriptMetadata(const std::string& endpoint, std::vector<OriginReply> replies);
  // The clock of the replies' Date header (the service's clock, as a reader of its replies
  // sees it); empty: the system clock. Signatures are always checked on the system clock.
  void SetClock(std::function<std::chrono::system_clock::time_point()> clock);
  // STS AssumeRoleWithWebIdentity: the role and the token it accepts, and the credentials it
  // hands out (accepted by this stand-in's services from then on).
  void SetWebIdentity(const std::string& role_arn, const std::string& token, const std::string& access_key,
                      const std::string& secret, const std::string& session_token,
                      const std::string& expiration = "2099-01-01T00:00:00Z");
  // The region instance metadata reports ("" answers 404).
  void SetImdsRegion(const std::string& region);
  std::vector<FakeAwsRecord> Requests() const;
  // The recorded requests of one action ("ListMetrics", "GetLogEvents", ...).
  std::vector<FakeAwsRecord> Requests(const std::string& action) const;

  // ListMetrics answers the metrics whose namespace and dimensions match the filters, at
  // most page_size per page, with an opaque NextToken between pages that only the same
  // listing may send back.
  void SetMetrics(std::vector<FakeMetric> metrics, size_t page_size = 500);
  // GetMetricStatistics of this metric name answers these datapoints (none when unset).
  void SetDatapoints(const std::string& metric_name, std::vector<FakeDatapoint> points);
  // DescribeDBInstances (DescribeDBClusters) answers the records whose "DBInstanceIdentifier"
  // ("DBClusterIdentifier") is the one asked for, and DBInstanceNotFound (DBClusterNotFoundFault)
  // when none is; records without an identifier are answered to every call, so that a test can
  // script replies AWS would not give.
  void SetDbInstances(std::vector<FakeRecord> instances);
  void SetDbClusters(std::vector<FakeRecord> clusters);
  // GetLogEvents answers these events (message, timestamp in ms) one call each, in order;
  // then no events.
  void PushLogEvents(std::vector<std::vector<std::pair<std::string, int64_t>>> replies);
  // The next `count` calls of action fail with this service error (XML for the Query
  // services, JSON for Logs), or answer `raw_body` as it is when `code` is empty; the first
  // `skip` calls are answered normally.
  void FailAction(const std::string& action, int status, const std::string& code, const std::string& message,
                  int count = 1, const std::string& raw_body = "", int skip = 0);
  // The next `count` calls of action are answered only after `delay` (or when the stand-in
  // stops), as a reply lost on the way never comes.
  void DelayAction(const std::string& action, std::chrono::milliseconds delay, int count = 1);
  // While held, GetMetricStatistics calls wait before they are answered.
  void HoldStatistics(bool hold);
  // Waits (up to `max`) until at least n GetMetricStatistics calls are waiting or running.
  bool WaitStatisticsInFlight(size_t n, std::chrono::milliseconds max);
  size_t MaxStatisticsInFlight() const;
  std::vector<OriginRequest> AllRequests() const;

 private:
  OriginReply Handle(const OriginRequest& r);
  OriginReply Gate(const OriginRequest& r);
  OriginReply GateInner(const OriginRequest& r);
  OriginReply HandleQuery(FakeAwsRecord& rec);
  OriginReply HandleLogs(FakeAwsRecord& rec);
  OriginReply HandleSsm(FakeAwsRecord& rec);
  OriginReply HandleSts(const OriginRequest& r);
  // The next scripted reply of a metadata endpoint, if any (mu_ held).
  std::optional<OriginReply> Scripted(const std::string& endpoint);
  std::chrono::system_clock::time_point Now() const;
  FakeAwsKeys keys_;
  std::vector<FakeAwsKeys> more_keys_;
  std::unique_ptr<Origin> origin_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<SsmPage>> pages_;
  int fail_count_ = 0;
  int fail_status_ = 0;
  std::string fail_type_, fail_message_;
  std::string role_, md_key_, md_secret_, md_token_, md_exp_;
  bool require_imds_token_ = false;
  std::chrono::milliseconds imds_token_delay_{0};
  int container_requests_ = 0, container_fail_from_ = 0, container_fail_status_ = 500;
  std::map<std::string, std::pair<std::chrono::milliseconds, int>> delays_;  // action -> delay, count
  std::vector<FakeAwsRecord> records_;
  std::vector<FakeMetric> metrics_;
  size_t page_size_ = 500;
  std::map<std::string, std::pair<std::string, size_t>> list_tokens_;  // token -> (listing, page)
  uint64_t token_salt_ = 0;
  std::map<std::string, std::vector<FakeDatapoint>> datapoints_;
  std::vector<FakeRecord> instances_, clusters_;
  std::vector<std::vector<std::pair<std::string, int64_t>>> log_replies_;
  struct Failure {
    int status = 0;
    std::string code, message, raw;
    int count = 0;
    int skip = 0;
    // True when this call is to fail.
    bool Take() {
      if (skip > 0) {
        --skip;
        return false;
      }
      if (count <= 0) return false;
      --count;
      return true;
    }
  };
  std::map<std::string, Failure> failures_;
  std::string container_token_;
  std::vector<std::string> container_tokens_;
  std::map<std::string, std::vector<OriginReply>> md_scripts_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  std::string wi_role_, wi_token_, wi_key_, wi_secret_, wi_session_token_, wi_exp_;
  std::string imds_region_;
  // Statistics gate, apart from mu_ so that held calls do not block the others.
  mutable std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool hold_ = false;
  size_t in_flight_ = 0, max_in_flight_ = 0;
};

}  // namespace qz::peers
