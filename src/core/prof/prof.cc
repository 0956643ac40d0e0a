#include "core/prof/prof.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "api-client/client.h"
#include "core/prof/cpu.h"
#include "core/prof/heap.h"
#include "core/prof/pprof.h"
#include "core/prof/threads.h"
#include "kit/channel.h"
#include "kit/scope.h"
#include "kit/task.h"
#include "kit/text.h"
#include "log/log.h"

namespace qz::prof {
namespace {

using kit::Error;

constexpr int64_t kHeapRate = 4096;

enum class Kind { kCpu, kHeap, kBlock, kMutex, kThreads, kThreadCreate };

bool kind_of(std::string_view type, Kind& k) {
  static const std::pair<std::string_view, Kind> kinds[] = {
      {"cpu", Kind::kCpu},         {"heap", Kind::kHeap},       {"block", Kind::kBlock},
      {"mutex", Kind::kMutex},     {"threads", Kind::kThreads}, {"threadcreate", Kind::kThreadCreate},
  };
  for (const auto& [name, kind] : kinds) {
    if (name == type) {
      k = kind;
      return true;
    }
  }
  return false;
}

ProfileData unmeasured(std::string_view what) {
  ProfileData p;
  p.sample_types = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.period_type = {"contentions", "count"};
  p.period = 1;
  p.time_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  p.comments.push_back("no " + std::string(what) + " profiler in this runtime: nothing was measured");
  return p;
}

std::atomic<bool> g_running{false};

using Clock = std::chrono::steady_clock;

// One round: what the type records until the end of its period, as a profile.
kit::Result<ProfileData> collect(Kind kind, Clock::time_point until, const Waiter& wait, bool& more) {
  if (kind == Kind::kCpu) {
    if (Error e = cpu::Start()) return Error::format("prof: error starting CPU profile: {}", e.message());
    more = wait(until);
    return cpu::Stop();
  }
  more = wait(until);
  switch (kind) {
    case Kind::kHeap: return heap::Snapshot();
    case Kind::kThreads: return threads::Threads();
    case Kind::kThreadCreate: return threads::ThreadCreate();
    case Kind::kBlock: return unmeasured("blocking");
    case Kind::kMutex: return unmeasured("lock-contention");
    case Kind::kCpu: break;
  }
  return ProfileData{};
}

// A round's profile as taken, with the mappings of the moment, for the poster.
struct Taken {
  ProfileData profile;
  std::vector<Mapping> maps;
};

// Profiles taken and not yet posted, past which a round waits for the poster.
constexpr size_t kUnposted = 4;

Error loop(api_client::Client* client, int64_t host_id, std::string_view agent, const std::string& type, Kind kind,
           std::chrono::nanoseconds period, const Waiter& wait) {
  log::Printf("will send {} profile every {}", type, kit::format_duration(period));
  // Each profile is named and posted on a task of its own, in the order taken, so that naming
  // its addresses (a helper process: a second or more for the first profiles on a busy machine)
  // and the post never hold back the next round; the rounds wait for it only when kUnposted
  // profiles are still unposted. What is taken is posted before the loop returns.
  kit::Channel<Taken> taken(kUnposted);
  kit::Task poster = kit::spawn("profile-post", [&taken, client, host_id, agent, &type] {
    while (std::optional<Taken> t = taken.recv()) {
      std::string bytes = Encode(t->profile, t->maps, DefaultSymbolizer());
      api_client::Reply r = client->Agents.SendProfile(host_id, agent, type, bytes);
      if (r.error) {
        log::Warnf("error sending {} profile: {}", type, r.error.message());
      } else {
        log::Printf("sent {} profile", type);
      }
    }
  });
  QZ_DEFER(taken.close(); poster.join());
  // One profile a period: the periods are laid from the start, so that a round that ends late
  // never pushes the later ones.
  const Clock::time_point start = Clock::now();
  int64_t round = 0;
  for (;;) {
    round++;
    const auto now = Clock::now();
    if (start + round * period <= now) round = (now - start) / period + 1;
    bool more = true;
    auto p = collect(kind, start + round * period, wait, more);
    if (!p.ok()) return p.error();
    taken.send(Taken{std::move(*p), ReadSelfMaps()});
    if (!more) return Error();
  }
}

}  // namespace

Error ProfileWith(api_client::Client* client, int64_t host_id, std::string_view agent, std::string_view option,
                  const Waiter& wait) {
  const std::string opt(option);
  size_t slash = option.find('/');
  if (slash == std::string_view::npos || option.find('/', slash + 1) != std::string_view::npos) {
    return Error::format("prof: option '{}' isn't type/duration", opt);
  }
  std::string type(option.substr(0, slash));
  auto d = kit::parse_duration(option.substr(slash + 1));
  if (!d.ok()) return Error::format("prof: bad duration in option '{}': {}", opt, d.error().message());
  // A period of 0 or less would post profiles back to back without end.
  if (d.value() <= std::chrono::nanoseconds(0)) {
    return Error::format("prof: bad duration in option '{}': duration must be positive", opt);
  }
  const std::chrono::nanoseconds period = d.value();
  Kind kind;
  if (!kind_of(type, kind)) return Error::format("prof: bad profile type in option '{}'", opt);

  bool expected = false;
  if (!g_running.compare_exchange_strong(expected, true)) {
    return Error::format("prof: option '{}': another profile is already running", opt);
  }
  QZ_DEFER(g_running.store(false));
  if (kind == Kind::kHeap) {
    int64_t previous = heap::SetRate(kHeapRate);
    QZ_DEFER(heap::SetRate(previous));
    return loop(client, host_id, agent, type, kind, period, wait);
  }
  return loop(client, host_id, agent, type, kind, period, wait);
}

Error Profile(api_client::Client* client, int64_t host_id, std::string_view agent, std::string_view option) {
  return ProfileWith(client, host_id, agent, option, [](Clock::time_point until) {
    std::this_thread::sleep_until(until);
    return true;
  });
}

}  // namespace qz::prof
