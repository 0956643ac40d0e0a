// The aggregator senders: drain the metric channel and deliver every Sample to
// qz-aggregator, as binary records (back to back on a Unix stream, or one per UDP datagram,
// paced over the first 725 ms of each second) or as text lines over UDP.
//
// Each sender adds to every non-empty sample the point "agents.<agent>.metrics_sent.count"
// (the number of points the sample had), keeps transfer counters that it logs every
// 10 minutes and when the metric channel closes, and then ends.
//
// End notice: when the metric channel has been closed and drained and the sender has
// flushed and closed its client, it puts 1 on `exited` without waiting and closes it, so a
// waiter sees the end exactly once, whether it waits before or after. A sender that fails
// (panics) leaves `exited` alone, so a restarted sender never finds it full and the
// shutdown never takes a failed run for the end.
//
// Each sender runs on one task and owns every sample it receives.
//
// Who writes on the stream, and when: the stream sender's task, and, only while that task
// waits for samples, a producer that sends one (the metric channel's direct receiver, set
// while the sender runs), on the producer's own thread, so the task is not woken once per
// sample. A producer writes only what the connection takes at once, never waiting: when it
// takes none of the sample (or the task is writing, or a rest is still to be written), the
// sample is queued for the task as any other; when it takes part of it, the unwritten end of
// the record begun and the points after it are left to the task, woken for them, which
// writes them before anything else. So a record is never cut or interleaved by the hand-over,
// a producer never waits for the aggregator, and every wait for a slow aggregator (bounded by
// the client's write time-out, after which it drops the connection) is the task's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "core/aggregator/client.h"
#include "core/aggregator/encode.h"
#include "core/telemetry/telemetry.h"
#include "kit/channel.h"

namespace qz::aggregator {

using SampleChannel = kit::Channel<telemetry::Sample>;
using ExitedChannel = kit::Channel<int>;
using WallClock = std::chrono::system_clock;

// The line logger the senders write to: lines below the level filter, as the statistics
// must appear at every level.
class LineLogger {
 public:
  virtual ~LineLogger() = default;
  virtual void Printf(std::string line) = 0;
  // Logs and ends the process with status 1.
  [[noreturn]] virtual void Fatalln(std::string line) = 0;
};

// The process's line logger (the levelled logger's WriteLine; Fatalln exits with 1).
LineLogger* StandardLineLogger();

struct SenderOptions {
  std::function<WallClock::time_point()> now;  // wall clock; the system's when empty
  std::chrono::milliseconds stats_period{600'000};
  std::chrono::milliseconds unix_write_timeout{1000};
  // For tests: runs on a producer's thread when it has left the rest of its sample to the
  // stream sender, before it wakes the sender, so that a test can bring another producer in
  // at that moment.
  std::function<void()> after_handover;
  // Asked about once a `give_way_period` while the sender runs (on its task); once it says
  // true the sender flushes what it holds, logs its statistics, closes its client and
  // returns without the end notice, leaving the channel to a sender on a better address.
  std::function<bool()> give_way;
  std::chrono::milliseconds give_way_period{1000};
};

// Text lines over UDP. A stream address makes it fail with
// "plain over unix socket not yet supported".
void SendToAggregator(SampleChannel& samples, ExitedChannel* exited, const std::string& address,
                      const std::string& agent_name, LineLogger* logger, const SenderOptions& opts = {});

// Binary records over the stream or paced datagrams, as the address says.
void SendGobsToAggregator(SampleChannel& samples, ExitedChannel* exited, const std::string& address,
                          const std::string& agent_name, LineLogger* logger, const SenderOptions& opts = {});

// --- the building blocks, for tests and the benchmark ---------------------------------------------

struct Counters {
  uint64_t metrics = 0, bytes = 0, writes = 0, write_errors = 0;
  uint64_t skipped = 0;  // points left out for a name longer than 255 bytes
  kit::Error last_error;
};

// "<name>(<addr>)[ (exiting)]: cntMetrics=..  cntBytes=..  cntWrites=..  cntWriteErrors=..
// (last error: ..)"; "  cntSkippedNames=N" comes before the last error only when N > 0.
std::string StatsLine(std::string_view name, std::string_view addr, const Counters& c, bool exiting);

// Adds the metrics-sent point to a sample with at least one point, unless the agent name is
// empty.
class MetricsSentPoint {
 public:
  explicit MetricsSentPoint(std::string_view agent_name);
  void AddTo(telemetry::Sample& s) const;
  // Takes the point out again, for a sample handed back unsent.
  void RemoveFrom(telemetry::Sample& s) const;

 private:
  std::string name_;
};

// Encodes one sample into records of `buf` and writes each with one Write, counting.
void SendSampleBinary(const telemetry::Sample& s, Client& client, Binbuf& buf, Counters& c);

// Encodes one sample into text datagrams (see SendToAggregator) and writes them.
void SendSampleText(const telemetry::Sample& s, Client& client, std::string& buf, Counters& c);

// The pacing of datagrams within each second: samples of the current second that arrive in
// its first 725 ms wait in a queue that 29 ms release ticks drain, at a rate learnt from
// earlier seconds; late and old samples go at once.
class Pacer {
 public:
  using Send = std::function<void(telemetry::Sample&)>;
  explicit Pacer(Send send) : send_(std::move(send)) {}
  // A sample that already carries its metrics-sent point.
  void OnSample(telemetry::Sample s, WallClock::time_point now);
  void OnRelease(WallClock::time_point now);
  void Flush();
  double average() const { return average_; }
  size_t queue_length() const { return queue_.size(); }

 private:
  Send send_;
  std::deque<telemetry::Sample> queue_;
  int64_t queued_ = 0;
  int64_t released_ = 0;
  double average_ = 100;
};

inline constexpr std::chrono::milliseconds kReleaseTick{29};
inline constexpr std::chrono::milliseconds kReleaseWindow{725};

}  // namespace qz::aggregator
