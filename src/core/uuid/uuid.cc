/*
 * Produces random hex identifiers by filling a buffer from a pluggable byte source, accumulating
 * partial reads and panicking after repeated failures; Rand binds the source to getrandom.
 */
#include "core/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "kit/panic.h"
#include "kit/text.h"

namespace qz::uuid {
namespace {

// Interrupted reads do not count; real failures get this many fresh attempts.
constexpr int kAttempts = 5;

}  // namespace

std::string RandFrom(const Source& source, size_t n) {
  if (n == 0) return {};
  std::vector<unsigned char> buf(n);
  size_t got = 0;
  int failures = 0;
  int last_errno = 0;
  while (got < n) {
    // Cleared so that a source returning 0 without setting errno is reported as "no bytes
    // returned" rather than with a stale error.
    errno = 0;
    long r = source(buf.data() + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    last_errno = errno;
    // Failures need not be consecutive: five failed calls anywhere in one fill panic.
    if (++failures >= kAttempts) {
      kit::panicf("uuid: the cryptographic random source failed {} times: {}", failures,
                  last_errno != 0 ? std::strerror(last_errno) : "no bytes returned");
    }
  }
  return kit::hex(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
}

std::string Rand(size_t n) {
  return RandFrom([](unsigned char* buf, size_t len) -> long { return ::getrandom(buf, len, 0); }, n);
}

}  // namespace qz::uuid
