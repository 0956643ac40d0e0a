// The package-wide state behind checkin.h (not for other packages).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "agents/checkin/checkin.h"

namespace qz::checkin {

struct Registry {
  std::mutex mu;  // guards everything below but the clock
  std::map<std::string, TaskStatus> tasks;
  AgentStatus agent;
  api_client::Client* client = nullptr;
  std::string agent_name;

  std::mutex clock_mu;
  Clock clock;
};

namespace detail {
Registry& registry();
std::chrono::system_clock::time_point now();
}  // namespace detail

}  // namespace qz::checkin
