// The wait types the hosted API says are not worth reporting, per product and major
// version, kept in one process-wide list. The task getWaitTypeExclusions fetches it once a
// minute is due; the session sampler asks IsExcluded before reporting a statement's wait.
//
// Thread-safety: the list and its loaded flag are guarded by one mutex, held for the whole
// replacement or lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "kit/error.h"

namespace qz::api_client {
class QueriesService;
}

namespace qz::qz_mssql_metrics {

class waitTypeExclusionList {
 public:
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  // Replaces the list and marks it loaded.
  void Replace(std::vector<std::string> wait_types);
  // True while no answer has been stored yet, and for the listed names afterwards.
  bool IsExcluded(std::string_view wait_type);
  bool Loaded();
  std::vector<std::string> Copy();
  void ResetForTest();

 private:
  std::mutex mu_;
  std::vector<std::string> waitTypes_;
  bool loaded_ = false;
};

waitTypeExclusionList& WaitTypeExclusions();

// One answer of the API: the error of the call, its status code, the list and the refresh
// interval in seconds.
struct WaitExclusionAnswer {
  kit::Error error;
  int status = 0;
  std::vector<std::string> wait_types;
  int64_t interval_secs = 0;
};
using WaitExclusionFetcher = std::function<WaitExclusionAnswer(const api_client::WaitTypeParams& params)>;

// The fetcher over the API's queries service.
WaitExclusionFetcher FetchWaitExclusionsFrom(api_client::QueriesService& queries);

// "SQL Server", "Azure SQL Database" or the edition itself.
std::string WaitProductName(std::string_view edition);

// The task body: waits for the server variables, then asks the API at the first delivered
// tick and again once the interval the API answered with has passed. Returns when ticks
// closes, or at once when Edition or ProductMajorVersion is empty (the list then stays
// unloaded). period: the subscription's period in ticks (60).
void getWaitTypeExclusions(polytick::Subscriber& sub, polytick::TickChannel& ticks, int period,
                           const WaitExclusionFetcher& fetch);

}  // namespace qz::qz_mssql_metrics
