// A fake AWS endpoint on loopback (plain HTTP): it checks the SigV4 signature of every request
// with its own signer, serves scripted SSM GetParametersByPath pages, and also plays the
// container-credentials and instance-metadata endpoints (IMDSv2 token included) so that the
// credential chain can be tested. Everything it receives is recorded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpsorigin/httpsorigin.h"

namespace qz::peers {

struct FakeAwsKeys {
  std::string access_key = "AKIDFAKE";
  std::string secret_key = "fake/secret/key";
  std::string session_token{};  // when set, requests must carry it as X-Amz-Security-Token
  std::string region = "us-east-1";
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
};

class FakeAws {
 public:
  explicit FakeAws(FakeAwsKeys keys = {});
  ~FakeAws();
  bool Start();
  void Stop();
  std::string url() const;  // "http://127.0.0.1:port"

  void SetSsmPages(const std::string& path, std::vector<SsmPage> pages);
  // Answers the next `count` SSM calls with this error.
  void FailNext(int status, const std::string& type, const std::string& message, int count = 1);
  // Metadata: the role IMDS reports, and the credentials both metadata endpoints hand out.
  void SetMetadataCredentials(const std::string& role, const std::string& access_key, const std::string& secret,
                              const std::string& token, const std::string& expiration = "2099-01-01T00:00:00Z");
  void RequireImdsToken(bool v);  // IMDSv2 only: GETs without the session token get 401
  std::vector<FakeAwsRecord> Requests() const;
  std::vector<OriginRequest> AllRequests() const;

 private:
  OriginReply Handle(const OriginRequest& r);
  FakeAwsKeys keys_;
  std::unique_ptr<Origin> origin_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<SsmPage>> pages_;
  int fail_count_ = 0;
  int fail_status_ = 0;
  std::string fail_type_, fail_message_;
  std::string role_, md_key_, md_secret_, md_token_, md_exp_;
  bool require_imds_token_ = false;
  std::vector<FakeAwsRecord> records_;
};

}  // namespace qz::peers
