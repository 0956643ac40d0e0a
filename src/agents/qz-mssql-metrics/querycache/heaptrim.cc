/*
 * Decides after each poll whether a burst of heavy polls has settled and, if it has, returns the
 * free heap once, remembering the burst's last busy poll and the time of the last trim.
 */
#include "agents/qz-mssql-metrics/querycache/heaptrim.h"

#include <utility>

#include "core/os/os.h"
#include "log/log.h"

namespace qz::querycache {

using Clock = std::chrono::steady_clock;

BurstTrim::BurstTrim(HeapTrimOptions opts) : opts_(std::move(opts)) {
  if (!opts_.trim) opts_.trim = os::ReturnFreeHeap;
  if (!opts_.now) opts_.now = [] { return Clock::now(); };
}

bool BurstTrim::AfterPoll(size_t rows_read, bool work_done) {
  const Clock::time_point now = opts_.now();
  // A busy poll only moves the burst's time forward; it never trims.
  if (rows_read >= opts_.burst_rows) {
    busy_ = now;
    return false;
  }
  if (!busy_) return false;
  if (!work_done && now - *busy_ < opts_.max_settle) return false;
  if (last_trim_ && now - *last_trim_ < opts_.min_interval) return false;
  const Clock::time_point start = Clock::now();
  const std::chrono::microseconds cpu = opts_.trim();
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  log::Debugf("query statistics: free heap returned to the system ({:.1f} ms of CPU, {:.1f} ms in all)",
              double(cpu.count()) / 1000.0, double(took.count()) / 1000.0);
  // The next trim needs a new burst.
  busy_.reset();
  last_trim_ = now;
  return true;
}

}  // namespace qz::querycache
