// A scripted SOCKS5 proxy on loopback (RFC 1928 CONNECT, RFC 1929 user/password), for tests
// of the proxy dialers. It records the handshake bytes of every connection, can misbehave on
// request (odd versions and methods, reply codes, delays, early close) and otherwise connects
// to the requested loopback destination and relays bytes both ways.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tcppeer/tcppeer.h"

namespace qz::peers {

struct Socks5Script {
  std::string user{};    // non-empty: require method 2 with these credentials
  std::string password{};
  int force_method = -1;     // answer the greeting with this method whatever was offered
  int greeting_version = 5;  // version byte of the greeting reply
  int reply_code = 0;        // connect reply code; non-zero ends the connection after the reply
  int bound_atyp = 1;        // address type of the bound address in the reply (1, 3, 4 or other)
  std::chrono::milliseconds greeting_delay{0};  // before the greeting reply
  std::chrono::milliseconds connect_delay{0};   // before the connect reply
  bool close_after_greeting = false;           // close instead of answering the greeting
};

class Socks5Proxy {
 public:
  explicit Socks5Proxy(Socks5Script script = {});
  ~Socks5Proxy();
  bool Start();
  void Stop();
  uint16_t port() const { return server_.port(); }
  std::string address() const { return server_.address(); }

  // Every byte the clients sent before the relay began, one entry per connection.
  std::vector<std::string> Handshakes() const;
  // Destinations requested, as "host:port".
  std::vector<std::string> Destinations() const;

 private:
  void Serve(int fd);
  bool Pause(std::chrono::milliseconds d) const;
  Socks5Script script_;
  tcppeer::Server server_;
  mutable std::mutex mu_;
  std::vector<std::string> handshakes_;
  std::vector<std::string> destinations_;
  std::atomic<bool> stopping_{false};
};

}  // namespace qz::peers
