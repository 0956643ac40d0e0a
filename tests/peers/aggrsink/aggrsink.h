// aggrsink: the qz-aggregator side, for tests and manual runs.
//
// Listens on UDP and on a Unix stream socket (both on this host only), decodes the binary
// records and the text lines the agent sends, and records every arrival with its time.
// Malformed input is recorded as an error, never thrown away silently.
//
// One background thread serves every socket. All accessors are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/error.h"

namespace qz::aggrsink {

struct Point {
  uint64_t host = 0;
  uint32_t ts = 0;  // binary records only
  std::string name;
  double value = 0;  // timers: nanoseconds, also when they came as text microseconds
  char type = 0;
};

enum class Transport { kUdp, kUnix };

struct Arrival {
  std::chrono::system_clock::time_point at;
  Transport transport;
  bool binary;
  size_t bytes;  // of the datagram or the record
  std::vector<Point> points;
};

// One binary record, exactly (its length field must match `rec`).
kit::Result<std::vector<Point>> DecodeRecord(std::string_view rec);
// One text line "[host ]name value type".
kit::Result<Point> DecodeTextLine(std::string_view line);
// A datagram: a binary record when its first two bytes give its length, else text lines.
kit::Result<Arrival> DecodeDatagram(std::string_view d);

struct Options {
  std::string udp = "127.0.0.1:0";  // empty: no UDP listener
  std::string unix_path;            // empty: no Unix listener
};

class Sink {
 public:
  static kit::Result<std::unique_ptr<Sink>> Start(const Options& o);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // "127.0.0.1:port" of the UDP listener.
  std::string UdpAddress() const { return udp_addr_; }
  const std::string& UnixPath() const { return unix_path_; }

  std::vector<Arrival> Arrivals() const;
  std::vector<Point> Points() const;
  size_t PointCount() const;
  std::vector<std::string> Errors() const;
  size_t Connections() const;
  // Empty datagrams: the agent's probes of the address; not recorded as arrivals.
  size_t Probes() const;
  // Waits until at least n points arrived; false at the time-out.
  bool WaitForPoints(size_t n, std::chrono::milliseconds timeout) const;
  // While paused, stream connections are neither accepted nor read (a stuck aggregator);
  // datagrams are still read.
  void SetPaused(bool paused) { paused_ = paused; }
  // Bytes read from stream connections so far, whole records or not.
  size_t StreamBytesRead() const { return stream_bytes_; }
  void Stop();

 private:
  Sink() = default;
  void Run();
  void Add(Arrival a);
  void AddError(std::string e);

  int udp_fd_ = -1, unix_fd_ = -1;
  std::string udp_addr_, unix_path_;
  std::atomic<bool> stop_{false}, paused_{false};
  std::atomic<size_t> stream_bytes_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Arrival> arrivals_;
  std::vector<std::string> errors_;
  size_t points_ = 0;
  size_t connections_ = 0;
  size_t probes_ = 0;
};

}  // namespace qz::aggrsink
