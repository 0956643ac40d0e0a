// The credentials of an AWS session, as the AWS SDKs' default chain keeps them.
//
// One source is chosen, the first whose settings are present: the environment keys
// (AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY with AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY, and
// AWS_SESSION_TOKEN), the profile's keys in the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials) or the shared config file
// (AWS_CONFIG_FILE or ~/.aws/config; the credentials file wins key by key), web identity
// (AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN: STS AssumeRoleWithWebIdentity), the
// container endpoint when AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI is set (with
// the token of AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE, read at every fetch, or of
// AWS_CONTAINER_AUTHORIZATION_TOKEN), else the instance metadata service unless
// AWS_EC2_METADATA_DISABLED is true (IMDSv2 session token, falling back to IMDSv1 where the
// token request is refused as unknown or never answered). Once it has given credentials, it
// is the only source asked again; its failures are its own and never lead to another source.
// The choice is logged at INFO once; a profile named by AWS_PROFILE that gives no keys is
// told once at WARN. Each fetch asks its endpoint up to three times over passing failures.
//
// Temporary credentials are refreshed from five minutes before they expire. A refresh that
// fails, or that gives credentials inside those five minutes again, is tried again after a
// pause that doubles from 1 s up to 30 s; meanwhile the credentials in hand serve until they
// expire, and only then do calls fail (code kErrCredentials), each kind of failure told once
// at WARN.
//
// Thread-safety: Get may be called from several threads; one of them refreshes while the
// others go on with the credentials in hand (or wait for the refresh when there are none).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "kit/error.h"
#include "platform/aws/options.h"

namespace qz::aws {

class CredentialChain {
 public:
  explicit CredentialChain(SessionOptions opts) : opts_(std::move(opts)) {}
  // The credentials to sign with now, or why there are none.
  kit::Result<Credentials> Get();
  // A service refused `used` as expired: unless newer ones are in hand meanwhile, they are
  // taken as expired now and the next Get fetches new ones at once.
  void Expire(const Credentials& used);

  static constexpr std::chrono::minutes kRefreshAhead{5};
  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::seconds kLongestPause{30};

 private:
  using Time = std::chrono::system_clock::time_point;
  struct Source {
    enum Kind { kNone, kEnv, kShared, kWebIdentity, kContainer, kImds } kind = kNone;
    std::string name;                // for the log: "the container endpoint (...)"
    std::string why_not_the_others;  // what the earlier links lacked, for an error of the last
  };
  Source Choose() const;
  // From the source; `has_given`: it gave credentials before.
  kit::Result<Credentials> Fetch(const Source& source, bool has_given) const;
  Time Now() const;
  void Warn(const std::string& kind, const std::string& line);
  // Why there are no credentials now: the last failure, or that the ones in hand expired.
  kit::Error None();
  // The next try after the next longer pause.
  void Pause(Time now);

  SessionOptions opts_;
  std::mutex mu_;
  std::condition_variable refreshed_;
  bool refreshing_ = false;
  std::optional<Source> source_;  // kept once it has given credentials
  std::optional<Credentials> cached_;
  Time next_try_{};               // no fetch before this
  std::chrono::nanoseconds pause_{0};
  kit::Error last_failure_;       // of the last try, when it failed
  int failures_ = 0;              // failed refreshes since the last good one
  std::set<std::string> warned_;  // the kinds of failure told since the last good refresh
};

// Whether the instance metadata service may be asked (use_imds, and AWS_EC2_METADATA_DISABLED
// is not "true").
bool ImdsDisabled(const SessionOptions& opts);

// The region of the instance metadata (placement/region), or "" when it cannot be had.
std::string ImdsRegion(const SessionOptions& opts);

// The region of the profile in the shared config file (AWS_CONFIG_FILE or ~/.aws/config):
// the section "[default]" (or "[profile default]") for the default profile, "[profile NAME]"
// for another. "" when there is none.
std::string SharedConfigRegion(const SessionOptions& opts);

}  // namespace qz::aws
