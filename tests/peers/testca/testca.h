// A throw-away certification authority for tests: makes a CA and server certificates with
// OpenSSL in a fresh temporary directory, which is removed when the Authority goes away.
//
// Certificates use P-256 keys (quick to make). Issue() may be called from several threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kit/error.h"

namespace qz::testca {

struct Cert {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_path;  // files in the authority's directory
  std::string key_path;
};

struct CertSpec {
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ips = {"127.0.0.1", "::1"};
  std::string common_name = "localhost";
  // Validity relative to now; a negative not_after makes an expired certificate.
  std::chrono::seconds not_before = std::chrono::hours(-1);
  std::chrono::seconds not_after = std::chrono::hours(24);
};

class Authority {
 public:
  // A new self-signed CA named `name`.
  static kit::Result<std::unique_ptr<Authority>> Create(const std::string& name = "qz test CA");
  ~Authority();
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& ca_path() const { return ca_path_; }
  const std::string& dir() const { return dir_; }

  // A server certificate signed by this CA, written to <dir>/<file_stem>.crt/.key.
  kit::Result<Cert> Issue(const CertSpec& spec, const std::string& file_stem = "server");

 private:
  Authority() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string dir_, ca_pem_, ca_path_;
};

}  // namespace qz::testca
