#include "core/aggregator/sender.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <random>
#include <span>
#include <thread>
#include <vector>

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
  auto next_give_way = o.give_way ? Steady::now() + o.give_way_period : Steady::time_point::max();
  bool gave_way = false;
  for (;;) {
    const bool timer_idle = tick && idle();
    auto v = samples.recv_until(std::min(timer_idle ? next_stats : std::min(next_stats, next_tick), next_give_way));
    auto held = hold();
    if (v) {
      on_sample(*v);
    } else if (samples.closed() && samples.size() == 0) {
      break;
    }
    auto now = Steady::now();
    if (now >= next_give_way) {
      if (o.give_way()) {
        gave_way = true;
        break;
      }
      next_give_way = Steady::now() + o.give_way_period;
    }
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
  if (exited != nullptr && !gave_way) {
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

// Encodes the points of `s` from the index `from` on (in the map's order) into records of
// `buf`, one at a time, and hands each to `put` with its entry count and the index after its
// last point; stops when put returns false. Names too long for an entry are left out and
// counted; a point too long for a record ends the sample.
void EncodeRecords(const telemetry::Sample& s, size_t from, Binbuf& buf, Counters& c,
                   const std::function<bool(std::string_view record, size_t entries, size_t next)>& put) {
  // Reused across calls on each writing thread.
  thread_local std::vector<const telemetry::Specimen*> points;
  points.clear();
  for (const auto& [key, sp] : s.Points) points.push_back(&sp);
  std::span<const telemetry::Specimen* const> rest(points);
  rest = rest.subspan(std::min(from, rest.size()));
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
    if (!put(buf.bytes(), r.entries, points.size() - rest.size())) return;
  }
}

// The records of `s` from the point `from` on, each written with one Write and counted.
void SendRecords(const telemetry::Sample& s, size_t from, Client& client, Binbuf& buf, Counters& c) {
  EncodeRecords(s, from, buf, c, [&](std::string_view record, size_t entries, size_t) {
    c.metrics += entries;
    CountSend(client, record, c, entries, false);
    return true;
  });
}

// What a producer left of its sample for the stream sender: the bytes of the record it began
// that the connection did not take (the whole record when it took none of it), then the
// points after that record.
struct Remainder {
  bool pending = false;
  std::string record;
  size_t record_entries = 0, record_size = 0;  // of the whole record
  telemetry::Sample sample;
  size_t next = 0;
};

// A producer's write: the records of `s` that the connection takes at once, without waiting.
// False when it took nothing; the sample and the counters are then as they were. Otherwise
// the sample is used up: the records written are counted, and what did not fit goes to
// `left`. A write that fails drops the connection (the client does), as a failed Write does,
// and the points after its record go to `left` for a new connection.
bool WriteWithoutWaiting(telemetry::Sample& s, Client& client, Binbuf& buf, Counters& c, Remainder& left) {
  const Counters before = c;
  bool began = false, stopped = false;
  size_t next = 0, entries = 0, size = 0;
  std::string unwritten;
  EncodeRecords(s, 0, buf, c, [&](std::string_view record, size_t entries_of, size_t after) {
    WriteResult r = client.WriteNow(record);
    if (!began && r.n == 0 && !r.err) return false;
    began = true;
    c.metrics += entries_of;
    c.bytes += record.size();
    c.writes += 1;
    if (r.err) {
      c.write_errors += 1;
      c.last_error = r.err;
    } else if (r.n < record.size()) {
      unwritten.assign(record.substr(r.n));
      entries = entries_of;
      size = record.size();
    } else {
      return true;
    }
    stopped = true;
    next = after;
    return false;
  });
  if (!began) {
    c = before;
    return false;
  }
  if (stopped && (!unwritten.empty() || next < s.Points.size())) {
    left.pending = true;
    left.record = std::move(unwritten);
    left.record_entries = entries;
    left.record_size = size;
    left.next = next;
    left.sample = std::move(s);
  }
  return true;
}

// The stream sender's part: writes what a producer left, before anything else goes out. The
// record was counted when the producer began it; only a failure to finish it counts here.
void WriteRemainder(Remainder& left, Client& client, Binbuf& buf, Counters& c) {
  if (!left.pending) return;
  if (!left.record.empty()) {
    WriteResult r = client.Write(left.record);
    if (r.err || r.n < left.record.size()) {
      c.write_errors += 1;
      c.last_error = r.err ? r.err
                           : kit::Error::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes",
                                                left.record_entries, left.record_size,
                                                left.record_size - left.record.size() + r.n);
      client.Reset();
    }
  }
  SendRecords(left.sample, left.next, client, buf, c);
  left = Remainder{};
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

void MetricsSentPoint::RemoveFrom(telemetry::Sample& s) const {
  if (!name_.empty()) s.Points.erase(name_);
}

void SendSampleBinary(const telemetry::Sample& s, Client& client, Binbuf& buf, Counters& c) {
  SendRecords(s, 0, client, buf, c);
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
    // While this task waits, a producer writes its own sample on its own thread, as far as the
    // connection takes it at once, and leaves the rest to this task (see the header). `shared`
    // keeps the writers one at a time and guards the client, the counters and `left`; a
    // producer only tries it, so that it never waits for a write in progress.
    Binbuf buf(kStreamRecordCapacity);
    std::mutex shared;
    Remainder left;
    auto on_sample = [&](telemetry::Sample& s) {
      WriteRemainder(left, *client, buf, ctr);
      if (s.Points.empty()) return;
      point.AddTo(s);
      SendSampleBinary(s, *client, buf, ctr);
    };
    samples.set_direct([&](telemetry::Sample& s) {
      std::unique_lock<std::mutex> l(shared, std::try_to_lock);
      if (!l.owns_lock() || left.pending) return false;
      if (s.Points.empty()) return true;
      point.AddTo(s);
      if (!WriteWithoutWaiting(s, *client, buf, ctr, left)) {
        point.RemoveFrom(s);
        return false;
      }
      if (left.pending) {
        l.unlock();
        if (o.after_handover) o.after_handover();
        // Wakes this task for the rest: it writes nothing for a sample without points.
        samples.try_send(telemetry::Sample{});
      }
      return true;
    });
    auto stop_direct = [&] { samples.set_direct(nullptr); };
    kit::ScopeGuard on_exit(stop_direct);  // also when the loop fails
    RunLoop(samples, exited, *client, "sendGobsToAggregatorStream", logger, o, ctr, std::nullopt, on_sample, [] {},
            [&] { WriteRemainder(left, *client, buf, ctr); }, [] { return true; }, &shared, stop_direct);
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
