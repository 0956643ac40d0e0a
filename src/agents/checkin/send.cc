// The check-in itself, the once-a-minute loop, and the start-up and shutdown events.
#include <openssl/evp.h>

#include <algorithm>

#include "agents/checkin/checkin.h"
#include "agents/checkin/registry.h"
#include "api-client/client.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qz::checkin {

using detail::registry;

namespace {

// The low 32 bits of the query-id hash (first 8 bytes of MD5, big-endian) of text.
uint32_t salt_of(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | d[i];
  return static_cast<uint32_t>(id);
}

api_client::Event event_now(uint64_t host_id, std::string type, std::string message) {
  api_client::Event e;
  e.Start = ts::FromTime(detail::now()).value();
  e.UUID = uuid::Rand();
  e.Host = host_id;
  e.Type = std::move(type);
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

uint32_t Salt(const std::string& api_token, int64_t host_id) { return salt_of(fmt::format("{}:{}", api_token, host_id)); }

void Send(int64_t host_id) {
  Registry& r = registry();
  api_client::AgentStatus body;
  api_client::Client* client;
  std::string agent;
  {
    std::lock_guard<std::mutex> l(r.mu);
    r.agent.ts = ts::FromTime(detail::now());
    body.Pid = r.agent.pid;
    body.Version = r.agent.version;
    body.Started = r.agent.started.value();
    body.Sha = r.agent.sha;
    body.Ts = r.agent.ts.value();
    body.Tasks.emplace();
    for (const auto& [_, t] : r.tasks) body.Tasks->push_back({t.name, t.status, t.event, t.ts.value()});
    client = r.client;
    agent = r.agent_name;
  }
  if (client == nullptr) {
    log::Warnf("checkin failed: {}", "no API client set up");
    return;
  }
  api_client::Reply reply = client->Agents.CheckIn(host_id, agent, body);
  if (reply.error) {
    log::Warnf("checkin failed: {}", reply.error.message());
  } else if (reply.status_code() < 200 || reply.status_code() > 299) {
    log::Printf("checkin failed with http status {} {}", reply.status_code(), reply.response->Status);
  } else {
    log::Printf("checkin OK");
  }
}

void SendLoop(const std::string& api_token, int64_t host_id, TickChannel& ticks,
              const std::function<void(int64_t)>& thin) {
  constexpr uint32_t kPeriod = 60;
  const uint32_t salt = Salt(api_token, host_id);
  ts::Ts next;
  // Asks for the next tick one second before the due one (never later: counting ticks from
  // a moment near a second's edge may be one off); that tick then asks for every tick. Never
  // for a tick more than a period away: the wall clock may be put right meanwhile, and the
  // loop must then see the first tick after it.
  auto thin_to_next = [&] {
    if (!thin) return;
    const int64_t left = int64_t(next.value()) - int64_t(ts::FromTime(detail::now()).value());
    thin(std::clamp<int64_t>(left - 1, 1, kPeriod));
  };
  while (auto tick = ticks.recv()) {
    if (next.value() != 0) {
      // The next check-in is never set past the minute after the current one; further on,
      // the wall clock was stepped back since, and waiting for it would silence the agent
      // for the length of the step.
      const ts::Ts now = ts::FromTime(detail::now());
      if (next > now.Ceil(kPeriod).Add(kPeriod - 1)) {
        next = now.Add(kPeriod);
        log::Debugf("\tCheckin: the clock went back; go again at {}", next.value());
      }
      if (ts::FromTime(*tick) < next) {
        thin_to_next();
        continue;
      }
    }
    Send(host_id);
    ts::Ts m = ts::FromTime(detail::now()).Ceil(kPeriod);
    next = m.RandomlyWithin(kPeriod, salt);
    log::Debugf("\tCheckin done! Go again at {}", next.value());
    thin_to_next();
  }
}

void SendStartupEvent(api_client::Client& client, int64_t host_id, std::string_view agent_name,
                      std::string_view version) {
  auto e = event_now(static_cast<uint64_t>(host_id), "Agent Startup",
                     fmt::format("{} starting version {}", agent_name, version));
  if (client.Events.Create(e).error) {
    log::Printf("could not send agent startup event to API");
  } else {
    log::Printf("sent agent startup event to API");
  }
}

void SendShutdownEvent(api_client::Client& client, int64_t host_id, std::string_view message) {
  log::Printf("sending shutdown event");
  auto e = event_now(static_cast<uint64_t>(host_id), "Agent Shutdown", std::string(message));
  if (auto r = client.Events.Create(e); r.error) log::Printf("could not send shutdown event: {}", r.error.message());
}

}  // namespace qz::checkin
