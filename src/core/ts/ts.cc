/*
 * Period arithmetic on 32-bit Unix seconds, plus a jitter that hashes the second (optionally
 * salted) with MD5 through OpenSSL's EVP interface, so the same second, span and salt always give
 * the same offset.
 */
#include "core/ts/ts.h"

#include <openssl/evp.h>

#include "kit/panic.h"

namespace qz::ts {
namespace {

void RequireSpan(uint32_t n, const char* what) {
  if (n == 0) kit::panicf("ts: {} with an empty span", what);
}

}  // namespace

std::chrono::system_clock::time_point Ts::Time() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s_));
}

Ts Ts::Floor(uint32_t n) const {
  RequireSpan(n, "Floor");
  // Example: s_ = 125, n = 60 gives 125 - 5 = 120.
  return Ts(s_ - s_ % n);
}

Ts Ts::Ceil(uint32_t n) const {
  RequireSpan(n, "Ceil");
  uint32_t r = s_ % n;
  // Example: s_ = 125, n = 60 gives r = 5 and 125 + 55 = 180; the addition wraps near the 32-bit
  // top.
  return r == 0 ? *this : Ts(s_ + (n - r));
}

Ts Ts::RandomlyWithinNext(uint32_t n, std::optional<uint32_t> salt) const {
  RequireSpan(n, "RandomlyWithinNext");
  uint32_t x = salt ? s_ + *salt : s_;
  unsigned char in[4] = {static_cast<unsigned char>(x >> 24), static_cast<unsigned char>(x >> 16),
                         static_cast<unsigned char>(x >> 8), static_cast<unsigned char>(x)};
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only the first four digest bytes are used, read big-endian; a failed digest panics rather than
  // return an unjittered time.
  if (EVP_Digest(in, sizeof in, h, &len, EVP_md5(), nullptr) != 1 || len < 4) kit::panic("ts: MD5 unavailable");
  uint32_t k = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
  return Ts(s_ + k % n);
}

Ts Ts::RandomlyWithin(uint32_t n, std::optional<uint32_t> salt) const {
  RequireSpan(n, "RandomlyWithin");
  // Hashing the floored second makes the pick depend only on the period: with n = 60, t = 125 and
  // t = 170 both hash 120.
  return Floor(n).RandomlyWithinNext(n, salt);
}

Ts FromTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Seconds before the epoch wrap through uint64: -1 becomes 4294967295.
  return Ts(static_cast<uint32_t>(static_cast<uint64_t>(secs)));
}

Ts Now() { return FromTime(std::chrono::system_clock::now()); }

}  // namespace qz::ts
