// AWS Signature Version 4: signs an HTTP request in place with an access key, for one region
// and service. Pure computation on OpenSSL's SHA-256 and HMAC; safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "kit/error.h"
#include "platform/http/client.h"

namespace qz::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  // When temporary credentials stop working; absent for long-term keys.
  std::optional<std::chrono::system_clock::time_point> expires;
  std::string source;  // the provider that gave them: "env", "shared", "container", "imds"
};

// The pieces of a signature, kept for tests and for the verifying peer.
struct SigningParts {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;x-amz-date"
  std::string signature;       // lower-case hex
  std::string authorization;   // the whole Authorization header value
};

// Adds X-Amz-Date (and X-Amz-Security-Token for temporary credentials) and Authorization to
// `req`, signing its method, path, query, every header it carries (but User-Agent and
// Authorization) plus Host, and the SHA-256 of its body (or the x-amz-content-sha256 header
// when set). `now` is passed in so signatures are reproducible. Fails on a URL it cannot read.
kit::Result<SigningParts> SignV4(http::Request& req, const Credentials& creds, const std::string& region,
                                 const std::string& service, std::chrono::system_clock::time_point now);

// "20150830T123600Z"
std::string AmzDate(std::chrono::system_clock::time_point t);
std::string Sha256Hex(std::string_view data);

}  // namespace qz::aws
