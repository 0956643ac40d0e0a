// Loopback TCP plumbing shared by the proxy peers: a listener on 127.0.0.1 that runs one
// thread per accepted connection, and blocking helpers for reading, writing and splicing.
// Stop() (or the destructor) shuts every open connection down and joins every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qz::tcppeer {

class Server {
 public:
  using Handler = std::function<void(int fd)>;  // owns nothing: the server closes fd afterwards
  explicit Server(Handler h);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 with an OS-chosen port. False when the socket cannot be opened.
  bool Start();
  void Stop();
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void AcceptLoop();
  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

// Reads exactly n bytes; false on end of stream or error.
bool ReadFull(int fd, void* buf, size_t n);
bool WriteAll(int fd, const void* buf, size_t n);
inline bool WriteAll(int fd, const std::string& s) { return WriteAll(fd, s.data(), s.size()); }
// Reads up to and including "\r\n\r\n" (at most 64 KiB); false when the stream ends first.
bool ReadHead(int fd, std::string& head);
// Connects to host:port on loopback; -1 on failure.
int ConnectTcp(const std::string& host, uint16_t port);
// Copies bytes both ways until either side closes; `pre` is written to `b` first.
void Splice(int a, int b);

}  // namespace qz::tcppeer
