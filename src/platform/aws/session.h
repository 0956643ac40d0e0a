// An AWS session: the region, the credential chain and the HTTP client that every AWS call of
// the agent goes through, plus the two wire protocols the agent needs (Query with form bodies
// and XML replies, JSON 1.1 with X-Amz-Target).
//
// A Session is made once and then shared: calls may run from several threads at once (the
// credential cache has its own mutex). Nothing here logs keys, session tokens or the bodies of
// replies, which may hold secret parameter values.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/error.h"
#include "platform/aws/sigv4.h"
#include "platform/http/client.h"

namespace qz::aws {

using Getenv = std::function<std::string(const std::string& name)>;

struct SessionOptions {
  std::string region{};            // empty: AWS_REGION, AWS_DEFAULT_REGION, then the shared config file
  std::string profile{};           // empty: AWS_PROFILE, else "default"
  // e.g. "http://127.0.0.1:4566": replaces every service's endpoint. Empty: the SDKs' standard
  // settings AWS_ENDPOINT_URL_<SERVICE> (SSM, CLOUDWATCH, CLOUDWATCH_LOGS, RDS), then
  // AWS_ENDPOINT_URL, then the service's public endpoint for the region.
  std::string endpoint{};
  std::optional<Credentials> credentials{};  // fixed credentials instead of the chain
  Getenv env{};                    // empty: the process environment
  std::string home{};              // empty: $HOME, for ~/.aws/credentials and ~/.aws/config
  // The shared credentials file in place of AWS_SHARED_CREDENTIALS_FILE and ~/.aws/credentials.
  std::string shared_credentials_file{};
  std::string container_endpoint = "http://169.254.170.2";
  std::string imds_endpoint = "http://169.254.169.254";
  bool use_imds = true;            // the last link of the chain
  std::chrono::nanoseconds metadata_timeout = std::chrono::seconds(1);  // each container/IMDS call
  std::optional<http::Client> client{};  // empty: the process-wide default client
  std::function<std::chrono::system_clock::time_point()> now{};  // empty: the system clock
};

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

// The standard credential chain, in order: environment variables (AWS_ACCESS_KEY_ID or
// AWS_ACCESS_KEY, AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY, AWS_SESSION_TOKEN), the shared
// credentials file (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials, the profile's section),
// container credentials (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI, with
// AWS_CONTAINER_AUTHORIZATION_TOKEN), then the instance metadata service (IMDSv2 session
// token, falling back to IMDSv1). Temporary credentials are cached until five minutes before
// they expire.
class CredentialChain {
 public:
  explicit CredentialChain(SessionOptions opts) : opts_(std::move(opts)) {}
  // The first provider that has credentials; the error names every provider that had none.
  kit::Result<Credentials> Get();

 private:
  SessionOptions opts_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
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
  // Resolves and validates the region. Credentials are resolved at the first call.
  static kit::Result<std::shared_ptr<Session>> Create(SessionOptions opts);

  const std::string& region() const { return region_; }
  kit::Result<Credentials> GetCredentials() { return chain_.Get(); }

  // Query protocol: POST of Action, Version and `params` as a form body; the XML reply.
  // An error reply reads "Code: Message\n\tstatus code: 400, request id: ID".
  kit::Result<XmlNode> CallQuery(const std::string& service, const std::string& action, const std::string& version,
                                 const std::multimap<std::string, std::string>& params);

  // JSON 1.1: POST of `json_body` with X-Amz-Target "<target_prefix>.<operation>"; the reply
  // body text. An error reply reads "Code: message\n\tstatus code: 400, request id: ID".
  kit::Result<std::string> CallJson(const std::string& service, const std::string& target_prefix,
                                    const std::string& operation, const std::string& json_body);

 private:
  Session(SessionOptions opts, std::string region) : opts_(opts), region_(std::move(region)), chain_(std::move(opts)) {}
  kit::Result<http::Response> Send(const std::string& service, http::Request req);
  // The explicit endpoint, else the endpoint variables, else the public one.
  kit::Result<std::string> EndpointOf(const std::string& service) const;

  SessionOptions opts_;
  std::string region_;
  CredentialChain chain_;
};

}  // namespace qz::aws
