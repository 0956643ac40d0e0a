// When an AWS call is made again, as the AWS SDKs' "standard" retry mode has it: at most three
// attempts; throttling error codes, the transient codes, the statuses 500, 502, 503 and 504
// and failures to get a reply at all (no connection, a reset, a time-out) are tried again
// after a pause drawn at random below 1 s, then below 2 s (doubling up to 20 s); a quota of
// 500 retry tokens per session (5 a retry, 10 after a time-out, one back for each call that
// worked at once) stops retries while an endpoint keeps failing. Refusals, replies that
// cannot be read, wrong settings and certificates that cannot be trusted are not tried again.
//
// RetryQuota is safe from several threads; the rest is plain computation.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "kit/error.h"

namespace qz::aws {

// Codes carried by kit::Error::code() for failures of the AWS layer itself.
enum AwsErrorCode : int64_t {
  // A setting of the process is wrong (an endpoint variable, the container credentials'
  // URI, the region): trying again changes nothing until it is mended.
  kErrSetting = 2001,
  // No credentials are at hand (none found, or the ones in hand expired and could not be
  // refreshed); no request was sent.
  kErrCredentials = 2002,
};

// A wrong setting or a certificate the process cannot trust: nothing a retry mends.
bool IsSettingError(const kit::Error& e);

// How long one call may take, its retries included. Without a deadline, each attempt is
// bounded by the HTTP client's own time-out.
struct CallLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

struct RetryPolicy {
  int max_attempts = 3;
  std::chrono::milliseconds base{1000};  // the first pause is drawn below this
  std::chrono::milliseconds cap{20000};
};

enum class RetryKind { kNone, kThrottle, kTransient, kTimeout };

// A service's error reply: its HTTP status and error code ("Throttling", ...).
RetryKind ClassifyReply(int status, const std::string& code);
// A failure to get a reply (the HTTP client's error).
RetryKind ClassifyTransport(const kit::Error& e);

// The pause before retry number `retry` (1 for the second attempt): full jitter, drawn
// uniformly from [0, min(cap, base * 2^(retry-1))).
std::chrono::nanoseconds RetryPause(int retry, const RetryPolicy& policy);

class RetryQuota {
 public:
  // Takes the tokens for a retry of this kind; false when too few are left.
  bool Acquire(RetryKind kind);
  // A call succeeded: the tokens its retries took come back, or one token when it needed none.
  void Succeeded(int tokens_taken);
  static int Cost(RetryKind kind) { return kind == RetryKind::kTimeout ? 10 : 5; }

 private:
  static constexpr int kMax = 500;
  std::mutex mu_;
  int tokens_ = kMax;
};

}  // namespace qz::aws
