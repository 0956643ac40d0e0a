/*
 * A small certificate authority for tests, built on OpenSSL. Create makes a temporary directory
 * and a P-256 key, then a self-signed CA certificate valid from an hour before creation for ten
 * days, and writes it to ca.crt. Issue makes a fresh key and a leaf certificate signed by the CA
 * key, then writes stem.crt and stem.key into the same directory. Impl owns the CA key and
 * certificate and frees them, and its mutex serialises Issue. The Authority destructor removes the
 * directory with every file in it.
 */
#include "testca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace qz::testca {
namespace {

// The key is written as unencrypted PEM into a memory BIO. The bytes are copied into the string
// before the BIO is freed.
std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string CertPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// With issuer and subject set in the context, values such as "hash" and "keyid" can derive key
// identifiers. A value OpenSSL cannot build leaves no extension and no error.
void AddExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (e) {
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
}

// nb and na are offsets in seconds from now. Version 2 means X.509 v3. The caller sets the issuer,
// extensions and signature.
X509* NewCert(EVP_PKEY* key, const std::string& cn, long nb, long na) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial a positive DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), nb);
  X509_gmtime_adj(X509_getm_notAfter(x), na);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return x;
}

// Returns the stream state after the write, so a failed open or write returns false.
bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
  return static_cast<bool>(f);
}

}  // namespace

struct Authority::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::mutex mu;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

kit::Result<std::unique_ptr<Authority>> Authority::Create(const std::string& name) {
  std::unique_ptr<Authority> a(new Authority());
  a->impl_ = std::make_unique<Impl>();
  // mkdtemp replaces XXXXXX in place, so the buffer must be writable.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qz-testca-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return kit::Error("testca: cannot make a temporary directory");
  a->dir_ = tmpl;
  a->impl_->key = EVP_EC_gen("P-256");
  if (!a->impl_->key) return kit::Error("testca: key generation failed");
  // The certificate is back-dated an hour (-3600) so it is already valid, and it lasts 10 days.
  X509* x = NewCert(a->impl_->key, name, -3600, 10L * 24 * 3600);
  // Issuer equals subject: the certificate is self-signed.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  AddExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(x, x, NID_subject_key_identifier, "hash");
  X509_sign(x, a->impl_->key, EVP_sha256());
  a->impl_->cert = x;
  a->ca_pem_ = CertPem(x);
  a->ca_path_ = a->dir_ + "/ca.crt";
  if (!WriteFile(a->ca_path_, a->ca_pem_)) return kit::Error("testca: cannot write " + a->ca_path_);
  return a;
}

Authority::~Authority() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

kit::Result<Cert> Authority::Issue(const CertSpec& spec, const std::string& file_stem) {
  std::lock_guard lk(impl_->mu);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return kit::Error("testca: key generation failed");
  // X509_gmtime_adj takes these counts as seconds, so the spec's durations must count seconds.
  X509* x = NewCert(key, spec.common_name, static_cast<long>(spec.not_before.count()),
                    static_cast<long>(spec.not_after.count()));
  X509_set_issuer_name(x, X509_get_subject_name(impl_->cert));
  std::string san;
  for (const auto& d : spec.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : spec.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExt(x, impl_->cert, NID_subject_alt_name, san);
  AddExt(x, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(x, impl_->cert, NID_ext_key_usage, "serverAuth");
  // keyid copies the subject key identifier that Create put on the CA certificate.
  AddExt(x, impl_->cert, NID_authority_key_identifier, "keyid");
  X509_sign(x, impl_->key, EVP_sha256());
  Cert c;
  c.cert_pem = CertPem(x);
  c.key_pem = KeyPem(key);
  c.cert_path = dir_ + "/" + file_stem + ".crt";
  c.key_path = dir_ + "/" + file_stem + ".key";
  // Only the PEM copies outlive this call, because the leaf certificate and key are freed here.
  X509_free(x);
  EVP_PKEY_free(key);
  if (!WriteFile(c.cert_path, c.cert_pem) || !WriteFile(c.key_path, c.key_pem)) {
    return kit::Error("testca: cannot write " + c.cert_path);
  }
  return c;
}

}  // namespace qz::testca
