#include "core/ident/ident.h"

// The low-level one-shot MD5 is deprecated in OpenSSL 3 in favour of EVP, but it skips the
// provider dispatch and context set-up that cost more than hashing a typical digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace qz::ident {

uint64_t IDFromBytes(std::string_view bytes) {
  unsigned char out[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  uint64_t id = 0;
  for (int i = 0; i < 8; i++) id = (id << 8) | out[i];
  return id;
}

}  // namespace qz::ident
