// A TLS terminator on loopback: accepts TLS with the given certificate and relays the plain
// bytes to a loopback port, so the plain proxy peer can play an https:// proxy.
#pragma once

#include <memory>
#include <string>

#include "tcppeer/tcppeer.h"

namespace qz::peers {

class TlsFront {
 public:
  TlsFront(const std::string& cert_path, const std::string& key_path, uint16_t upstream_port);
  ~TlsFront();
  bool Start();
  uint16_t port() const { return server_.port(); }

 private:
  void Serve(int fd);
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  uint16_t upstream_;
  tcppeer::Server server_;
};

}  // namespace qz::peers
