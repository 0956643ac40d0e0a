#include "core/aggregator/sender.h"

#include <mutex>
#include <random>
#include <thread>

#include "kit/exit.h"
#include "kit/panic.h"
#include "kit/scope.h"
#include "kit/text.h"
#include "log/log.h"

namespace qz::aggregator {
namespace {

using Steady = std::chrono::steady_clock;

class StdLineLogger final : public LineLogger {
 public:
  void Printf(std::string line) override { log::WriteLine(line); }
  [[noreturn]] void Fatalln(std::string line) override {
    log::WriteLine(line);
    kit::exit(1);
  }
};

WallClock::time_point Now(const SenderOptions& o) { return o.now ? o.now() : WallClock::now(); }

std::unique_ptr<Client> MakeClient(const std::string& address, LineLogger* logger, const SenderOptions& o) {
  if (!address.empty() && address[0] == '/') return UnixClient(address, o.unix_write_timeout);
  auto c = NewClient("auto", address);
  if (!c) {
    if (logger == nullptr) kit::panic("unable to create client");
    logger->Fatalln(fmt::format("unable to create client for {} : {}", address, c.error().message()));
  }
  return std::move(c.value());
}

// The shared frame: receive until the channel is closed and drained, log statistics every
// period and at the end, close the client, and only then give the end notice.
//
// The optional timer fires every `tick` on a fixed grid. While `idle` says the timer has
// nothing to do (a release tick with an empty queue does nothing), the loop does not wake
// for it; the grid is kept, so the first tick after new work falls where it would have.
//
// `shared`, when given, is held around everything the loop does with the client and the
// counters, for a stream sender whose producers write directly (see SendGobsToAggregator);
// `stop_direct` ends that before the loop closes the client.
template <typename OnSample, typename OnTimer, typename Idle>
void RunLoop(SampleChannel& samples, ExitedChannel* exited, Client& client, std::string_view name,
             LineLogger* logger, const SenderOptions& o, Counters& ctr, std::optional<std::chrono::milliseconds> tick,
             OnSample on_sample, OnTimer on_timer, std::function<void()> on_close, Idle idle,
             std::mutex* shared = nullptr, const std::function<void()>& stop_direct = {}) {
  auto hold = [&] { return shared ? std::unique_lock<std::mutex>(*shared) : std::unique_lock<std::mutex>(); };
  auto next_stats = Steady::now() + o.stats_period;
  auto next_tick = tick ? Steady::now() + *tick : Steady::time_point::max();
  for (;;) {
    const bool timer_idle = tick && idle();
    auto v = samples.recv_until(timer_idle ? next_stats : std::min(next_stats, next_tick));
    auto held = hold();
    if (v) {
      on_sample(*v);
    } else if (samples.closed() && samples.size() == 0) {
      break;
    }
    auto now = Steady::now();
    if (now >= next_tick) {
      if (timer_idle) {
        next_tick += ((now - next_tick) / *tick + 1) * *tick;
      } else {
        on_timer();
        next_tick += *tick;
        if (next_tick <= now) next_tick = now + *tick;
      }
    }
    if (now >= next_stats) {
      if (logger) logger->Printf(StatsLine(name, client.Addr(), ctr, false));
      ctr = Counters{};
      next_stats = now + o.stats_period;
    }
  }
  if (stop_direct) stop_direct();  // without the lock: a direct write in progress needs it
  on_close();
  if (logger) logger->Printf(StatsLine(name, client.Addr(), ctr, true));
  client.Close();
  if (exited != nullptr) {
    exited->try_send(1);
    exited->close();
  }
}

void CountSend(Client& client, std::string_view bytes, Counters& c, size_t entries, bool text) {
  c.bytes += bytes.size();
  c.writes += 1;
  WriteResult r = client.Write(bytes);
  if (r.err) {
    c.write_errors += 1;
    c.last_error = r.err;
    if (!text) client.Reset();
  } else if (r.n < bytes.size()) {
    c.write_errors += 1;
    if (text) {
      c.last_error = kit::Error::format("error sending packet ({} bytes) to aggregator: sent {} bytes", bytes.size(), r.n);
    } else {
      c.last_error = kit::Error::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes", entries,
                                        bytes.size(), r.n);
      client.Reset();
    }
  }
}

}  // namespace

LineLogger* StandardLineLogger() {
  static auto* l = new StdLineLogger();
  return l;
}

std::string StatsLine(std::string_view name, std::string_view addr, const Counters& c, bool exiting) {
  std::string skipped = c.skipped ? fmt::format("  cntSkippedNames={}", c.skipped) : std::string();
  return fmt::format("{}({}){}: cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={}{} (last error: {})", name,
                     addr, exiting ? " (exiting)" : "", c.metrics, c.bytes, c.writes, c.write_errors, skipped,
                     c.last_error ? c.last_error.message() : "<nil>");
}

MetricsSentPoint::MetricsSentPoint(std::string_view agent_name) {
  if (!agent_name.empty()) name_ = "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".metrics_sent.count";
}

void MetricsSentPoint::AddTo(telemetry::Sample& s) const {
  if (name_.empty() || s.Points.empty()) return;
  s.Add({name_, static_cast<double>(s.Points.size()), 'c'});
}

void SendSampleBinary(const telemetry::Sample& s, Client& client, Binbuf& buf, Counters& c) {
  // Reused across calls on the sender's one task.
  thread_local std::vector<const telemetry::Specimen*> points;
  points.clear();
  for (const auto& [key, sp] : s.Points) points.push_back(&sp);
  std::span<const telemetry::Specimen* const> rest(points);
  while (!rest.empty()) {
    EncodeResult r = EncodeSpecimensBinbuf(rest, s.Host, s.Timestamp, buf);
    if (r.skipped) {
      c.skipped += r.skipped;
      for (const telemetry::Specimen* sp : rest.first(r.taken)) {
        if (sp->Name.size() > kMaxNameLength) {
          c.last_error = kit::Error::format("metric name of {} bytes left out: {}...", sp->Name.size(),
                                            kit::quote(std::string_view(sp->Name).substr(0, 64)));
        }
      }
    }
    if (r.taken == 0) {
      c.last_error = kit::Error("encodeObservationsBinbuf returned 0");
      return;
    }
    rest = rest.subspan(r.taken);
    if (r.entries == 0) continue;
    c.metrics += r.entries;
    CountSend(client, buf.bytes(), c, r.entries, false);
  }
}

void SendSampleText(const telemetry::Sample& s, Client& client, std::string& buf, Counters& c) {
  if (s.Points.empty()) return;
  buf.clear();
  for (const auto& [key, sp] : s.Points) {
    EncodeObservation(telemetry::Observation{s.Host, sp.Name, sp.Value, sp.Type, s.Timestamp, 0}, buf);
    c.metrics += 1;
    if (buf.size() >= kDatagramRecordCapacity) {
      CountSend(client, buf, c, 0, true);
      buf.clear();
    } else {
      buf.push_back('\n');
    }
  }
  if (!buf.empty()) CountSend(client, buf, c, 0, true);
  buf.clear();
}

void Pacer::OnSample(telemetry::Sample s, WallClock::time_point now) {
  auto since = now.time_since_epoch();
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto into = std::chrono::duration_cast<std::chrono::nanoseconds>(since - sec);
  if (s.Timestamp < static_cast<uint32_t>(sec.count())) {
    send_(s);
    return;
  }
  if (into < kReleaseWindow) {
    queued_ += static_cast<int64_t>(s.Points.size());
    queue_.push_back(std::move(s));
    return;
  }
  Flush();
  if (queued_ != 0) average_ = (static_cast<double>(queued_) + 14 * average_) / 15;
  queued_ = 0;
  send_(s);
}

void Pacer::OnRelease(WallClock::time_point now) {
  auto since = now.time_since_epoch();
  auto into = std::chrono::duration_cast<std::chrono::nanoseconds>(since - std::chrono::duration_cast<std::chrono::seconds>(since));
  if (into <= kReleaseTick || queue_.empty()) return;
  if (into > kReleaseWindow) {
    Flush();
    return;
  }
  int64_t limit = (static_cast<int64_t>(average_ * 3) + 25) / 50;
  double frac = std::chrono::duration<double>(into - kReleaseTick) / std::chrono::duration<double>(kReleaseWindow);
  auto due = static_cast<int64_t>(frac * average_ - static_cast<double>(released_));
  int64_t target = released_ + std::min(limit, due);
  while (!queue_.empty()) {
    telemetry::Sample s = std::move(queue_.front());
    queue_.pop_front();
    released_ += static_cast<int64_t>(s.Points.size());
    send_(s);
    if (released_ >= target) break;
  }
}

void Pacer::Flush() {
  if (queue_.empty()) return;
  while (!queue_.empty()) {
    telemetry::Sample s = std::move(queue_.front());
    queue_.pop_front();
    send_(s);
  }
  released_ = 0;
}

void SendToAggregator(SampleChannel& samples, ExitedChannel* exited, const std::string& address,
                      const std::string& agent_name, LineLogger* logger, const SenderOptions& o) {
  auto client = MakeClient(address, logger, o);
  if (!client->IsPacketOriented()) {
    client->Close();
    // No form for text on a stream. A failure, not an end: no end notice.
    kit::panic("plain over unix socket not yet supported");
  }
  MetricsSentPoint point(agent_name);
  std::string buf;
  buf.reserve(kTextDatagramCapacity);
  Counters ctr;
  RunLoop(
      samples, exited, *client, "SendToAggregator", logger, o, ctr, std::nullopt,
      [&](telemetry::Sample& s) {
        if (s.Points.empty()) return;
        point.AddTo(s);
        SendSampleText(s, *client, buf, ctr);
      },
      [] {}, [] {}, [] { return true; });
}

void SendGobsToAggregator(SampleChannel& samples, ExitedChannel* exited, const std::string& address,
                          const std::string& agent_name, LineLogger* logger, const SenderOptions& o) {
  auto client = MakeClient(address, logger, o);
  MetricsSentPoint point(agent_name);
  Counters ctr;
  if (!client->IsPacketOriented()) {
    // A sample is written by its producer, on the producer's thread, while this task waits
    // and the connection has room: the record goes out at the same moment, and this task is
    // not woken once per sample. Whatever finds the connection full (or not yet made) is
    // queued and written here as before. `shared` keeps the writers one at a time.
    Binbuf buf(kStreamRecordCapacity);
    std::mutex shared;
    auto on_sample = [&](telemetry::Sample& s) {
      if (s.Points.empty()) return;
      point.AddTo(s);
      SendSampleBinary(s, *client, buf, ctr);
    };
    samples.set_direct([&](telemetry::Sample& s) {
      std::lock_guard<std::mutex> l(shared);
      if (!s.Points.empty() && !client->Writable()) return false;
      on_sample(s);
      return true;
    });
    auto stop_direct = [&] { samples.set_direct(nullptr); };
    kit::ScopeGuard on_exit(stop_direct);  // also when the loop fails
    RunLoop(samples, exited, *client, "sendGobsToAggregatorStream", logger, o, ctr, std::nullopt, on_sample, [] {},
            [] {}, [] { return true; }, &shared, stop_direct);
    return;
  }
  Binbuf buf(kDatagramRecordCapacity);
  Pacer pacer([&](telemetry::Sample& s) { SendSampleBinary(s, *client, buf, ctr); });
  {
    // A random start spreads the release ticks of agents on one host apart.
    std::mt19937 rng(static_cast<uint32_t>(Steady::now().time_since_epoch().count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 29)(rng)));
  }
  RunLoop(
      samples, exited, *client, "sendGobsToAggregatorPacket", logger, o, ctr, kReleaseTick,
      [&](telemetry::Sample& s) {
        if (s.Points.empty()) return;
        point.AddTo(s);
        pacer.OnSample(std::move(s), Now(o));
      },
      [&] { pacer.OnRelease(Now(o)); }, [&] { pacer.Flush(); }, [&] { return pacer.queue_length() == 0; });
}

}  // namespace qz::aggregator
