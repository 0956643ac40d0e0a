// The settings of an AWS session: where its region, credentials and endpoints come from, the
// HTTP client it uses and how its calls are retried. Every field has a default that reads the
// process environment as the AWS SDKs do.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/aws/retry.h"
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
  // The shared config file (the region) in place of AWS_CONFIG_FILE and ~/.aws/config.
  std::string shared_config_file{};
  std::string container_endpoint = "http://169.254.170.2";
  std::string imds_endpoint = "http://169.254.169.254";
  bool use_imds = true;            // the last link of the chain
  std::chrono::nanoseconds metadata_timeout = std::chrono::seconds(1);  // each container/IMDS call
  std::optional<http::Client> client{};  // empty: the process-wide default client
  std::function<std::chrono::system_clock::time_point()> now{};  // empty: the system clock
  // The addresses of a host name, for the container endpoint's loopback rule; empty: the
  // system's resolver.
  std::function<std::vector<std::string>(const std::string& host)> resolve{};
  RetryPolicy retry{};
};

// The options' environment, or the process's.
Getenv EnvOf(const SessionOptions& o);

}  // namespace qz::aws
