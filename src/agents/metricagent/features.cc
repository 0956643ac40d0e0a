#include "agents/metricagent/features.h"

#include <signal.h>

#include <atomic>
#include <mutex>

#include "agents/metricagent/options/options.h"
#include "agents/metricagent/startup.h"
#include "api-client/client.h"
#include "kit/task.h"
#include "log/log.h"

namespace qz::metricagent {
namespace {

std::atomic<bool> g_dyn{false};
std::mutex g_mu;
// Held by the signal listener for the whole of a signal and by the registration of "Query
// Samples", so that a signal that comes before the registration is reflected by it: the
// switch and the feature always agree, whatever the order.
std::mutex g_dyn_mu;
features::FeaturePtr g_db_conn;
features::FeaturePtr g_samples;

}  // namespace

features::FeaturePtr DBConnectionFeature() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_db_conn;
}

features::FeaturePtr QuerySamplesFeature() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_samples;
}

bool DynSampleText() { return g_dyn.load(); }

void InitFeatures(const std::shared_ptr<polytick::Ticker>& ticker) {
  const auto& o = Settings();
  FeatureSettings s;
  s.disable_sampling = o.disable_sampling;
  s.disable_sampling_text = o.disable_sampling_text;
  s.dyn_sample_text = o.dyn_sample_text;
  s.comment_pattern = !o.query_comment_pattern.empty();
  s.gateway = HasGateway();
  InitFeaturesWith(s, ticker);
}

void InitFeaturesWith(const FeatureSettings& s, const std::shared_ptr<polytick::Ticker>& ticker) {
  auto db = features::Register("DB Connection", "DB Connection");
  db->SetState(features::Initializing);
  std::unique_lock<std::mutex> dyn_lock(g_dyn_mu);
  auto qs = features::Register("Query Samples", "Query samples");
  qs->SetState(!s.disable_sampling || s.dyn_sample_text ? features::Initializing : features::Disabled);
  const char* def = s.disable_sampling ? "disabled"
                    : s.disable_sampling_text ? "metadata"
                    : s.comment_pattern ? "comments"
                                        : "enabled";
  qs->SetAttribute("default", def);
  if (s.dyn_sample_text && g_dyn.load()) {
    // Signal 51 came before the registration: as its handling would have left the feature.
    qs->SetAttribute("dyn", "enabled");
  } else if (s.dyn_sample_text) {
    qs->OverrideOkState(features::Initializing, features::SeverityDefault, "");
    qs->SetAttribute("dyn", "allowed");
  } else {
    qs->SetAttribute("dyn", "forbidden");
  }
  qs->SetAttribute("sdv", s.gateway ? "on" : "off");
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_db_conn = db;
    g_samples = qs;
  }
  dyn_lock.unlock();
  if (!ticker) return;
  auto sub = ticker->Subscribe("FeatureSendLoop");
  GoRobust([sub] {
    auto* c = APIClient();
    if (c == nullptr) return;
    auto client = features::FromClient(*c);
    features::SendLoop(AgentName(), HostID(), *client, sub->C(), sub.get());
    sub->Unsubscribe();
  });
}

void HandleDynSignal(int signal, bool dyn_sample_text) {
  if (!dyn_sample_text) return;
  std::lock_guard<std::mutex> dyn_lock(g_dyn_mu);
  auto qs = QuerySamplesFeature();
  if (signal == kSignalDynSampleTextOff) {
    log::Print("Resetting dyn sample text");
    g_dyn.store(false);
    if (qs) {
      qs->OverrideOkState(features::Initializing, features::SeverityDefault, "");
      qs->SetState(features::Initializing);
      qs->SetAttribute("dyn", "allowed");
    }
  } else if (signal == kSignalDynSampleTextOn) {
    log::Print("Enabling dyn sample text");
    if (qs) {
      qs->OverrideOkState(features::Uninitialized, features::SeverityDefault, "");
      qs->SetState(features::Initializing);
      qs->SetAttribute("dyn", "enabled");
    }
    g_dyn.store(true);
  }
}

void DynSampleTextListener(kit::Channel<int>& ch, bool dyn_sample_text) {
  while (auto s = ch.recv()) HandleDynSignal(*s, dyn_sample_text);
}

void StartDynSampleTextSignals(bool dyn_sample_text) {
  static std::once_flag once;
  std::call_once(once, [dyn_sample_text] {
    auto* ch = new kit::Channel<int>(1);  // lives as long as the process
    kit::spawn("rtsigwait", [ch] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, kSignalDynSampleTextOff);
      sigaddset(&set, kSignalDynSampleTextOn);
      for (;;) {
        int s = ::sigwaitinfo(&set, nullptr);
        if (s < 0) continue;  // EINTR
        // A blocking send: signals that come close together wait in the kernel's queue
        // instead of being dropped, and keep their order.
        ch->send(s);
      }
    });
    kit::spawn("dynSampleText", [ch, dyn_sample_text] { DynSampleTextListener(*ch, dyn_sample_text); });
  });
}

void ResetFeaturesForTest() {
  g_dyn.store(false);
  std::lock_guard<std::mutex> l(g_mu);
  g_db_conn.reset();
  g_samples.reset();
}

}  // namespace qz::metricagent
