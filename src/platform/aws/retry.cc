/*
 * Classifies failed AWS attempts into retry kinds, draws the jittered pause before a retry and
 * keeps the token quota a session shares across threads. The session's retry loop runs these in
 * order. It passes each failed attempt to ClassifyReply or ClassifyTransport. When the kind allows
 * a retry, it draws RetryPause, asks RetryQuota::Acquire for the tokens and sleeps. On success it
 * hands the taken tokens back through Succeeded.
 */
#include "platform/aws/retry.h"

#include <algorithm>
#include <array>
#include <random>
#include <string_view>

#include "platform/http/client.h"

namespace qz::aws {
namespace {

// The error codes AWS documents as throttling and as transient, in every service.
constexpr std::array<std::string_view, 14> kThrottlingCodes = {
    "Throttling",          "ThrottlingException",
    "ThrottledException",  "RequestThrottledException",
    "TooManyRequestsException", "ProvisionedThroughputExceededException",
    "TransactionInProgressException", "RequestLimitExceeded",
    "BandwidthLimitExceeded", "LimitExceededException",
    "RequestThrottled",    "SlowDown",
    "PriorRequestNotComplete", "EC2ThrottledException",
};
// (PriorRequestNotComplete, transient too, is a throttle first.)
constexpr std::array<std::string_view, 2> kTransientCodes = {"RequestTimeout", "RequestTimeoutException"};

// Linear search over a short list; each string_view entry is compared with the std::string code.
bool In(const auto& list, const std::string& code) { return std::find(list.begin(), list.end(), code) != list.end(); }

}  // namespace

bool IsSettingError(const kit::Error& e) {
  if (e.code() == kErrSetting) return true;
  // A handshake cut short may be passing; a certificate that does not verify stays so.
  return e.code() == http::kErrTls && e.message().find("failed to verify certificate") != std::string::npos;
}

RetryKind ClassifyReply(int status, const std::string& code) {
  // A 429 or a throttling code is a throttle whatever the status; both code lists are checked
  // before the 5xx statuses.
  if (In(kThrottlingCodes, code) || status == 429) return RetryKind::kThrottle;
  if (In(kTransientCodes, code)) return RetryKind::kTransient;
  if (status == 500 || status == 502 || status == 503 || status == 504) return RetryKind::kTransient;
  return RetryKind::kNone;
}

RetryKind ClassifyTransport(const kit::Error& e) {
  // A null error (no failure) and setting errors are never retried. A time-out gets its own kind
  // so the quota charges it 10 tokens instead of 5.
  if (!e || IsSettingError(e)) return RetryKind::kNone;
  switch (e.code()) {
    case http::kErrTimeout:
      return RetryKind::kTimeout;
    case http::kErrCanceled:
    case http::kErrBodyTooLarge:
    case http::kErrRedirect:
    case http::kErrBadRequest:
    case kErrCredentials:
      return RetryKind::kNone;
    default:
      return RetryKind::kTransient;
  }
}

std::chrono::nanoseconds RetryPause(int retry, const RetryPolicy& policy) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Example with the defaults: retry 1 shifts by 0, giving a ceiling of 1 s; retry 3 gives 4 s;
  // retry 6 would give 32 s and is cut to the 20 s cap. The clamp bounds the shift to 0..30.
  const int shift = std::clamp(retry - 1, 0, 30);
  const auto ceiling = std::min<std::chrono::nanoseconds>(policy.cap, policy.base * (int64_t{1} << shift));
  // A zero or negative base or cap means no pause, rather than an empty distribution range.
  if (ceiling.count() <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, ceiling.count() - 1)(rng));
}

bool RetryQuota::Acquire(RetryKind kind) {
  std::lock_guard lk(mu_);
  const int cost = Cost(kind);
  // Too few tokens refuses the retry without taking any. An endpoint that keeps failing therefore
  // drains the quota, and retries stop until successful calls refill it.
  if (tokens_ < cost) return false;
  tokens_ -= cost;
  return true;
}

void RetryQuota::Succeeded(int tokens_taken) {
  std::lock_guard lk(mu_);
  // A call that needed no retry (tokens_taken 0) brings back one token; the total never rises
  // above 500.
  tokens_ = std::min(kMax, tokens_ + (tokens_taken > 0 ? tokens_taken : 1));
}

}  // namespace qz::aws
