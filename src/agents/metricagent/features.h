// The two features every database agent has ("DB Connection" and "Query Samples") and the
// dynamic-sample-text switch that the real-time signals 51 (on) and 50 (off) flip while
// `dyn-sample-text` is on.
//
// The switch is one process-wide atomic, read by the query-sample sender without a lock.
// Signals are read by one task and handled one at a time in arrival order; none is dropped
// (the kernel queues real-time signals, and the reader waits while the listener is busy).
#pragma once

#include <memory>

#include "agents/features/features.h"
#include "core/polytick/polytick.h"
#include "kit/channel.h"

namespace qz::metricagent {

inline constexpr int kSignalDynSampleTextOff = 50;
inline constexpr int kSignalDynSampleTextOn = 51;

// The feature handles (null before InitFeatures).
features::FeaturePtr DBConnectionFeature();
features::FeaturePtr QuerySamplesFeature();

// Whether full query sampling is switched on at run time.
bool DynSampleText();

// What InitFeatures reads (taken from the process's settings by InitFeatures).
struct FeatureSettings {
  bool disable_sampling = false;
  bool disable_sampling_text = false;
  bool dyn_sample_text = false;
  bool comment_pattern = false;  // query-comment-pattern non-empty
  bool gateway = false;          // sample texts go to a security gateway
};

// Registers both features with their first states and attributes and, with a ticker,
// starts the feature publisher ("FeatureSendLoop").
void InitFeatures(const std::shared_ptr<polytick::Ticker>& ticker);
void InitFeaturesWith(const FeatureSettings& s, const std::shared_ptr<polytick::Ticker>& ticker);

// Handles one real-time signal as the listener does.
void HandleDynSignal(int signal, bool dyn_sample_text);

// The listener: handles every signal of ch, in order, until ch closes.
void DynSampleTextListener(kit::Channel<int>& ch, bool dyn_sample_text);

// Starts the reader of the signals 50 and 51 (blocked in every thread by main) and the
// listener on a channel of capacity 1. Once per process.
void StartDynSampleTextSignals(bool dyn_sample_text);

// Switch off, features forgotten (tests).
void ResetFeaturesForTest();

}  // namespace qz::metricagent
