/*
 * Keeps the process-wide list of excluded wait types and refreshes it from the API.
 * getWaitTypeExclusions builds the request from the Edition and ProductMajorVersion read from
 * showall, calls the fetcher on ticks and replaces the list. Readers call IsExcluded under the
 * same mutex.
 */
#include "agents/qz-mssql-metrics/collectors/waitexclusions.h"

#include <algorithm>

#include "agents/qz-mssql-metrics/showall/showall.h"
#include "agents/qz-mssql-metrics/util/util.h"
#include "api-client/client.h"
#include "api-client/services.h"
#include "log/log.h"

namespace qz::qz_mssql_metrics {

void waitTypeExclusionList::Replace(std::vector<std::string> wait_types) {
  std::lock_guard<std::mutex> l(mu_);
  waitTypes_ = std::move(wait_types);
  loaded_ = true;
}

bool waitTypeExclusionList::IsExcluded(std::string_view wait_type) {
  std::lock_guard<std::mutex> l(mu_);
  // Before the first Replace, every wait type counts as excluded.
  if (!loaded_) return true;
  return std::find(waitTypes_.begin(), waitTypes_.end(), wait_type) != waitTypes_.end();
}

bool waitTypeExclusionList::Loaded() {
  std::lock_guard<std::mutex> l(mu_);
  return loaded_;
}

std::vector<std::string> waitTypeExclusionList::Copy() {
  std::lock_guard<std::mutex> l(mu_);
  return waitTypes_;
}

void waitTypeExclusionList::ResetForTest() {
  std::lock_guard<std::mutex> l(mu_);
  waitTypes_.clear();
  loaded_ = false;
}

waitTypeExclusionList& WaitTypeExclusions() {
  // The list is never deleted, so tasks still reading it at exit never see it destroyed.
  static waitTypeExclusionList* list = new waitTypeExclusionList();  // read by tasks until exit
  return *list;
}

WaitExclusionFetcher FetchWaitExclusionsFrom(api_client::QueriesService& queries) {
  // queries is captured by reference and must outlive the fetcher.
  return [&queries](const api_client::WaitTypeParams& params) {
    WaitExclusionAnswer a;
    api_client::Reply r = queries.GetWaitTypeExclusions(params, &a.wait_types, &a.interval_secs);
    a.error = r.error;
    a.status = r.status_code();
    // A failed call yields an empty list, whatever the service filled in.
    if (a.error) a.wait_types.clear();
    return a;
  };
}

std::string WaitProductName(std::string_view edition) {
  std::string e(edition);
  if (util::ContainsSubstrings(e, {"Business", "Developer", "Enterprise", "Express", "Standard", "Web"})) {
    return "SQL Server";
  }
  if (util::ContainsSubstrings(e, {"Azure SQL Edge", "SQL Azure"})) return "Azure SQL Database";
  return e;
}

void getWaitTypeExclusions(polytick::Subscriber& sub, polytick::TickChannel& ticks, int period,
                           const WaitExclusionFetcher& fetch) {
  showall::CurVars vars = showall::GetVars();
  api_client::WaitTypeParams params{"mssql", WaitProductName(vars.Get("Edition")), vars.Get("ProductMajorVersion")};
  if (params.DBName.empty() || params.DBVersion.empty()) {
    log::Debugf(
        "skipping requesting the exclusion list of wait types since 'Edition' and/or 'ProductMajorVersion' variables "
        "are empty");
    return;
  }
  sub.SetPeriod(period, -1);
  int64_t countdown = 0;
  while (ticks.recv()) {
    // With period 60, the first tick brings countdown to 60 and fetches. With interval 86400,
    // countdown then stands at -86400, and the next fetch comes 1440 ticks later, when it climbs
    // back to 0.
    countdown += period;
    if (countdown < 0) continue;
    WaitExclusionAnswer a = fetch(params);
    if (a.error) {
      log::Debugf("can't get the exclusion list of wait types from API: {}", a.error.message());
      // After an error the empty list is still stored and marked loaded, so no wait type is
      // excluded until a later answer.
      a.wait_types.clear();
    } else if (a.status != 200) {
      log::Debugf("can't get the exclusion list of wait types from API for the given paramaters: {}", a.status);
    }
    int64_t interval = a.interval_secs;
    // Only zero is replaced by the 86400-second default.
    if (interval == 0) {
      log::Debugf("wrong exclusion request interval received from the API; using default (86400 seconds)");
      interval = 86400;
    }
    WaitTypeExclusions().Replace(std::move(a.wait_types));
    countdown = -interval;
  }
}

}  // namespace qz::qz_mssql_metrics
