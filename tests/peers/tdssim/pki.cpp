/*
 * Builds a throw-away TLS chain in memory: a new P-256 key with a self-signed CA certificate, then
 * a second key with a server certificate signed by that CA, all four returned as PEM text.
 * unique_ptrs with the Free deleter own the OpenSSL objects, so they are released on every exit,
 * including when check throws. write_text_file puts such text on disk.
 */
#include "pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace qz::tdssim {

namespace {

template <class T, void (*F)(T*)>
struct Free {
  // Adapts an OpenSSL free function to a unique_ptr deleter.
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving issuer and subject lets extensions such as the key identifier be derived; for a
  // self-signed certificate both are the certificate itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  // X509_add_ext stores a copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::string& san) {
  Cert c(X509_new());
  // Version value 2 means X.509 v3, which the extensions need.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial a positive ASN.1 integer.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Valid from one day back, covering a clock up to a day behind, to 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A null issuer makes the certificate self-signed: its issuer name is its own subject, and
  // issuer_key must then be its own key.
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  if (ca) {
    add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c.get(), iss, NID_basic_constraints, "CA:FALSE");
    add_ext(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(c.get(), iss, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) add_ext(c.get(), iss, NID_subject_alt_name, san);
  }
  add_ext(c.get(), iss, NID_subject_key_identifier, "hash");
  check(X509_sign(c.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return c;
}

std::string pem_cert(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, size_t(n));
  BIO_free(b);
  return s;
}

std::string pem_key(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher is given, so the private key PEM is unencrypted.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, size_t(n));
  BIO_free(b);
  return s;
}

bool is_ip(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string>& names, const std::string& ca_name) {
  if (names.empty()) throw std::runtime_error("test certificate: no names");
  Key ca_key = new_key();
  Cert ca = make_cert(ca_key.get(), ca_name, nullptr, ca_key.get(), true, "");
  std::string san;
  // IP literals become IP entries and the rest DNS entries, comma-joined: {"localhost", "::1"}
  // gives "DNS:localhost,IP:::1".
  for (const auto& n : names) san += (san.empty() ? "" : ",") + std::string(is_ip(n) ? "IP:" : "DNS:") + n;
  Key srv_key = new_key();
  Cert srv = make_cert(srv_key.get(), names[0], ca.get(), ca_key.get(), false, san);
  return TestPki{pem_cert(ca.get()), pem_key(ca_key.get()), pem_cert(srv.get()), pem_key(srv_key.get())};
}

void write_text_file(const std::string& path, const std::string& text) {
  // Mode 0600 applies only when the file is created; an existing file is truncated and keeps its
  // mode.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  size_t off = 0;
  while (off < text.size()) {
    // Loops because write may store fewer bytes than asked; a result of 0 or an error closes the
    // file and throws.
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    off += size_t(n);
  }
  close(fd);
}

}  // namespace qz::tdssim
