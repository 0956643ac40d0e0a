// Certificates for TLS tests: a throw-away CA and a server certificate it signed,
// made in memory with OpenSSL (EC P-256, valid from a day ago for 30 days).
#pragma once

#include <string>
#include <vector>

namespace qz::tdssim {

struct TestPki {
  std::string ca_cert_pem, ca_key_pem;
  std::string server_cert_pem, server_key_pem;
};

// `names` go into the server certificate's subjectAltName (IP addresses as IP
// entries, the rest as DNS names); the first is also its common name. Throws
// std::runtime_error when OpenSSL fails.
TestPki make_test_pki(const std::vector<std::string>& names = {"localhost", "127.0.0.1", "::1"},
                      const std::string& ca_name = "tdssim test CA");

// Writes text to a file (mode 0600); throws std::runtime_error on failure.
void write_text_file(const std::string& path, const std::string& text);

}  // namespace qz::tdssim
