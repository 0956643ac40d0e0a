/*
 * Implements the pool that New returns: a map from metric name to its last type, value and update
 * time, guarded by one mutex. Update overwrites an entry stamped with the injected clock. Sample
 * reads that clock once, copies every entry newer than the cutoff into the sample and erases the
 * rest in the same pass.
 */
#include "agents/metricpool/metricpool.h"

namespace qz::metricpool {
namespace {

using Clock = std::chrono::system_clock;

struct MetricData {
  char metricType;
  double value;
  Clock::time_point lastUpdated;
};

class PoolImpl final : public Pool {
 public:
  explicit PoolImpl(Config c) : hostID_(c.HostID), timeout_(c.MetricTimeout), now_(std::move(c.Now)) {
    if (!now_) now_ = [] { return Clock::now(); };
  }

  telemetry::Sample Sample() override {
    Clock::time_point now = now_();  // outside the lock, as the clock may be slow
    auto cutoff = now - std::chrono::duration_cast<Clock::duration>(timeout_);
    telemetry::Sample s;
    s.Host = hostID_;
    s.Timestamp = static_cast<telemetry::Ts>(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = metrics_.begin(); it != metrics_.end();) {
      // Strictly newer: an entry exactly one timeout old is dropped, and a zero timeout keeps only
      // entries stamped after this sample's clock reading.
      if (it->second.lastUpdated > cutoff) {
        s.Points.emplace(it->first, telemetry::Specimen{it->first, it->second.value, it->second.metricType});
        ++it;
      } else {
        it = metrics_.erase(it);
      }
    }
    return s;
  }

  void Update(std::string_view name, char type, double value) override {
    Clock::time_point now = now_();
    std::lock_guard<std::mutex> l(mu_);
    metrics_.insert_or_assign(std::string(name), MetricData{type, value, now});
  }

 private:
  std::mutex mu_;
  const uint64_t hostID_;
  const std::chrono::nanoseconds timeout_;
  TimeProvider now_;
  std::unordered_map<std::string, MetricData> metrics_;
};

}  // namespace

std::unique_ptr<Pool> New(Config config) { return std::make_unique<PoolImpl>(std::move(config)); }

}  // namespace qz::metricpool
