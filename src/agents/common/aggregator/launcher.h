// The aggregator task: picks the first address of `aggr-uri` that accepts a probe and runs
// the binary or the text sender on it until the metric channel is closed. With the binary
// protocol, a Unix socket given up before the address in use is probed again every
// `sender.give_way_period` (1 s) while the sender runs; as soon as one answers, the sender
// hands the channel over to a sender on it (one INFO line), so a fallback lasts only while
// the aggregator's socket is missing.
//
// Addresses are tried in order; each is retried every 300 ms while less than 4 s (shared
// by all addresses) have passed since the selection began, so once the budget is spent each
// later address gets exactly one attempt. A malformed address (no port, bad port) can never
// work and is given up at once. When no address works the process ends with status 1.
//
// Runs on the caller's task (the start-up runs it under the panic-restart runner: a failed
// sender starts a fresh selection). It holds the check-in state
// "aggregator.SendToAggregator" from the start of the selection until the sender returns.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "core/aggregator/sender.h"

namespace qz::common::aggregator {

struct LaunchOptions {
  std::chrono::milliseconds budget{4000};
  std::chrono::milliseconds retry{300};
  // Seams: the clock and the pause of the retries, the check-in state, the senders' line
  // logger (the process's by default) and the senders' own options.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<checkin::StatePtr(std::string)> start_state;
  qz::aggregator::LineLogger* line_logger = nullptr;
  qz::aggregator::SenderOptions sender;
};

// Returns after the sender has returned; never returns when no address works.
void SendToAggregator(const std::vector<std::string>& addresses, bool bin_proto, const std::string& agent_name,
                      qz::aggregator::SampleChannel& samples, qz::aggregator::ExitedChannel* exited,
                      const LaunchOptions& options = {});

// The selection alone: the first address that accepts a probe, or empty when none does
// (each given-up address is logged at WARN, with the reason and the address tried next). With datagrams_only (the text protocol) stream
// addresses are passed over at once, with one line each.
std::string SelectAddress(const std::vector<std::string>& addresses, const LaunchOptions& options,
                          bool datagrams_only = false);

}  // namespace qz::common::aggregator
