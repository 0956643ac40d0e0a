// An AWS session: the region, the credential chain and the HTTP client that every AWS call of
// the agent goes through, plus the two wire protocols the agent needs (Query with form bodies
// and XML replies, JSON 1.1 with X-Amz-Target). Every call is retried as the SDKs' standard
// retry mode has it (retry.h), within the call's limits.
//
// A Session is made once and then shared: calls may run from several threads at once (the
// credential cache and the retry quota have their own mutexes). Nothing here logs keys,
// session tokens or the bodies of replies, which may hold secret parameter values.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/error.h"
#include "platform/aws/credentials.h"
#include "platform/aws/options.h"
#include "platform/aws/retry.h"
#include "platform/aws/sigv4.h"
#include "platform/http/client.h"

namespace qz::aws {

// Region texts become part of host names, so only [a-z0-9-] (1 to 63 characters, no leading or
// trailing '-') passes. The error reads `invalid region "x"` with Go's quoting.
kit::Error ValidateRegion(const std::string& region);

// "https://<service>.<region>.amazonaws.com" (".amazonaws.com.cn" for cn- regions), or the
// override when one is set.
kit::Result<std::string> Endpoint(const std::string& service, const std::string& region,
                                  const std::string& override_endpoint);

// The part of the endpoint variable AWS_ENDPOINT_URL_<ID> for a service's signing name:
// "ssm" SSM, "monitoring" CLOUDWATCH, "logs" CLOUDWATCH_LOGS, "rds" RDS.
std::string EndpointVariableId(const std::string& service);

// The Date header of a reply (RFC 1123), when it has a readable one.
std::optional<std::chrono::system_clock::time_point> ReplyDate(const http::Headers& headers);

// The error code and message of a service's error reply.
struct ReplyError {
  std::string code, message;
};

struct XmlNode {
  std::string name;  // local name, without a namespace prefix
  std::string text;  // the concatenated text directly inside the element
  std::vector<XmlNode> children;
  // The first child named `name`, or null.
  const XmlNode* Child(const std::string& name) const;
  // The text of a path of children ("Error/Code"), or "".
  std::string Text(const std::string& path) const;
};
// Parses a whole XML document without touching the network or expanding external entities.
kit::Result<XmlNode> ParseXml(const std::string& text);

class Session {
 public:
  // Resolves and validates the region (a wrong one is a kErrSetting error). Credentials are
  // resolved at the first call.
  static kit::Result<std::shared_ptr<Session>> Create(SessionOptions opts);

  const std::string& region() const { return region_; }
  kit::Result<Credentials> GetCredentials() { return chain_.Get(); }

  // Query protocol: POST of Action, Version and `params` as a form body; the XML reply.
  // An error reply reads "Code: Message; status code: 400, request id: ID".
  kit::Result<XmlNode> CallQuery(const std::string& service, const std::string& action, const std::string& version,
                                 const std::multimap<std::string, std::string>& params, const CallLimits& limits = {});

  // JSON 1.1: POST of `json_body` with X-Amz-Target "<target_prefix>.<operation>"; the reply
  // body text (and, when asked, the reply's headers). An error reply reads
  // "Code: message; status code: 400, request id: ID".
  kit::Result<std::string> CallJson(const std::string& service, const std::string& target_prefix,
                                    const std::string& operation, const std::string& json_body,
                                    const CallLimits& limits = {}, http::Headers* reply_headers = nullptr);

 private:
  Session(SessionOptions opts, std::string region) : opts_(opts), region_(std::move(region)), chain_(std::move(opts)) {}
  std::chrono::system_clock::time_point Now() const;
  // Signs and sends one attempt; `used`: the credentials it was signed with.
  kit::Result<http::Response> Send(const std::string& service, http::Request req, Credentials* used);
  // Sends `req` with the standard retries; `error_of` reads the service's error code and
  // message from an error reply. A refusal of the request's time is sent again at once with
  // the time of the reply's Date header, a refusal of the session token as expired after new
  // credentials are fetched (each once a call). The last attempt's reply or failure.
  kit::Result<http::Response> Exchange(const std::string& service, const http::Request& req,
                                       const std::function<ReplyError(const http::Response&)>& error_of,
                                       const CallLimits& limits);
  // Takes the difference between the reply's Date and this host's clock for the signer when
  // it is large enough to matter and new; false when there is nothing to correct.
  bool CorrectSkew(const std::string& service, const http::Response& reply);
  // The explicit endpoint, else the endpoint variables, else the public one.
  kit::Result<std::string> EndpointOf(const std::string& service) const;

  SessionOptions opts_;
  std::string region_;
  CredentialChain chain_;
  RetryQuota quota_;
  // The service's clock less this host's, as the last refusal of a request's time showed it.
  std::atomic<int64_t> skew_ns_{0};
};

}  // namespace qz::aws
