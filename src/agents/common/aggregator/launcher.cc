#include "agents/common/aggregator/launcher.h"

#include <thread>

#include "core/aggregator/client.h"
#include "log/log.h"

namespace qz::common::aggregator {

namespace agg = qz::aggregator;

std::string SelectAddress(const std::vector<std::string>& addresses, const LaunchOptions& o, bool datagrams_only) {
  auto now = [&] { return o.now ? o.now() : std::chrono::steady_clock::now(); };
  auto sleep = [&](std::chrono::milliseconds d) {
    if (o.sleep) {
      o.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };
  const auto start = now();
  // Said with the reason, at WARN: an address the agent may not use (a socket of another
  // user's) would otherwise leave it sending to a fallback where nothing may listen.
  auto give_up = [&](size_t i, const kit::Error& err) {
    if (i + 1 < addresses.size()) {
      log::Warnf("Ignoring aggregator URI {}: {}; trying {} in its place", addresses[i], err.message(),
                 addresses[i + 1]);
    } else {
      log::Warnf("Ignoring aggregator URI {}: {}; no other address is left", addresses[i], err.message());
    }
  };
  for (size_t i = 0; i < addresses.size(); ++i) {
    const std::string& addr = addresses[i];
    for (;;) {
      kit::Error err;
      auto client = agg::NewClient("auto", addr);
      if (client && datagrams_only && !(*client)->IsPacketOriented()) {
        // The text protocol has no stream form: the sender would refuse this address on every
        // restart, so it is passed over for the next one.
        (*client)->Close();
        log::Printf("Ignoring aggregator URI {}: the text protocol needs a UDP address", addr);
        break;
      }
      if (client) {
        err = (*client)->Write("").err;
        (*client)->Close();
        if (!err) {
          log::Printf("Using aggregator URI {}", addr);
          return addr;
        }
      } else {
        err = client.error();
      }
      if (err.code() == agg::kMalformedAddress || now() - start >= o.budget) {
        give_up(i, err);
        break;
      }
      sleep(o.retry);
    }
  }
  return "";
}

void SendToAggregator(const std::vector<std::string>& addresses, bool bin_proto, const std::string& agent_name,
                      agg::SampleChannel& samples, agg::ExitedChannel* exited, const LaunchOptions& o) {
  checkin::StatePtr state =
      o.start_state ? o.start_state("aggregator.SendToAggregator") : checkin::Start("aggregator.SendToAggregator");
  checkin::ExitGuard guard(state);
  std::string addr = SelectAddress(addresses, o, /*datagrams_only=*/!bin_proto);
  if (addr.empty()) log::Fatalf("No valid aggregator URIs");
  agg::LineLogger* logger = o.line_logger ? o.line_logger : agg::StandardLineLogger();
  if (!bin_proto) {
    agg::SendToAggregator(samples, exited, addr, agent_name, logger, o.sender);
    return;
  }
  for (;;) {
    // The Unix sockets listed before the address in use were given up; the one in use is a
    // stop-gap while they do not answer (the aggregator may start after the agent), and
    // whoever holds a UDP port would otherwise get every metric for the agent's life.
    std::vector<std::string> preferred;
    for (const auto& a : addresses) {
      if (a == addr) break;
      if (!a.empty() && a[0] == '/') preferred.push_back(a);
    }
    agg::SenderOptions so = o.sender;
    std::string better;
    if (!preferred.empty()) {
      so.give_way = [&preferred, &better] {
        for (const auto& a : preferred) {
          auto client = agg::NewClient("auto", a);
          if (!client) continue;
          kit::Error err = (*client)->Write("").err;
          (*client)->Close();
          if (!err) {
            better = a;
            return true;
          }
        }
        return false;
      };
    }
    agg::SendGobsToAggregator(samples, exited, addr, agent_name, logger, so);
    if (better.empty()) return;
    log::Printf("Using aggregator URI {}: it answers now, in place of {}", better, addr);
    addr = better;
  }
}

}  // namespace qz::common::aggregator
