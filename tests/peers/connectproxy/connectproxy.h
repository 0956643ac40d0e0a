// An HTTP proxy on loopback for tests: CONNECT tunnels and absolute-form plain requests,
// optional Basic proxy authentication, scripted refusals and delays. It records the head of
// every request it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tcppeer/tcppeer.h"

namespace qz::peers {

struct ConnectScript {
  std::string user{};  // non-empty: require "Proxy-Authorization: Basic" with user:password
  std::string password{};
  int status = 200;  // reply to CONNECT; anything but 200 ends the connection
  std::chrono::milliseconds delay{0};  // before the reply head
};

class ConnectProxy {
 public:
  explicit ConnectProxy(ConnectScript script = {});
  ~ConnectProxy();
  bool Start();
  void Stop();
  uint16_t port() const { return server_.port(); }
  std::string url() const { return "http://" + server_.address(); }
  std::vector<std::string> Heads() const;

 private:
  void Serve(int fd);
  ConnectScript script_;
  tcppeer::Server server_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::atomic<bool> stopping_{false};
};

}  // namespace qz::peers
