// The credentials of an AWS session, as the AWS SDKs' default chain keeps them.
//
// One source is chosen, the first whose settings are present: the environment keys
// (AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY with AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY, and
// AWS_SESSION_TOKEN), the profile's keys in the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials), the container endpoint when
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI is set (with
// AWS_CONTAINER_AUTHORIZATION_TOKEN), else the instance metadata service (IMDSv2 session
// token, falling back to IMDSv1). Once it has given credentials, it is the only source asked
// again; its failures are its own and never lead to another source. The choice is logged at
// INFO once.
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

  static constexpr std::chrono::minutes kRefreshAhead{5};
  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::seconds kLongestPause{30};

 private:
  using Time = std::chrono::system_clock::time_point;
  struct Source {
    enum Kind { kNone, kEnv, kShared, kContainer, kImds } kind = kNone;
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

// The region of the profile in the shared config file (AWS_CONFIG_FILE or ~/.aws/config):
// the section "[default]" (or "[profile default]") for the default profile, "[profile NAME]"
// for another. "" when there is none.
std::string SharedConfigRegion(const SessionOptions& opts);

}  // namespace qz::aws
