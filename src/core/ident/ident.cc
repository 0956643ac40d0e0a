#include "core/ident/ident.h"

#include <openssl/evp.h>

#include "kit/panic.h"

namespace qz::ident {

namespace {

// One digest context per thread, reused: creating one per id would cost more than
// hashing a typical digest.
struct Md5 {
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Md5() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

}  // namespace

uint64_t IDFromBytes(std::string_view bytes) {
  thread_local Md5 m;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (m.md == nullptr || m.ctx == nullptr || EVP_DigestInit_ex2(m.ctx, m.md, nullptr) != 1 ||
      EVP_DigestUpdate(m.ctx, bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(m.ctx, out, &len) != 1 ||
      len < 8) {
    kit::panic("ident: MD5 is not available");
  }
  uint64_t id = 0;
  for (int i = 0; i < 8; i++) id = (id << 8) | out[i];
  return id;
}

}  // namespace qz::ident
