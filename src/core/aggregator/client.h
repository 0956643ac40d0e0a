// Clients that carry encoded metrics to qz-aggregator: UDP datagrams, a Unix stream
// connection, and an in-memory dummy for tests.
//
// `NewClient("auto", address)` picks by the address: one that begins with '/' is a Unix
// stream socket, "STA_test_dummy" the dummy, any other a UDP host:port.
//
// Thread-safety: a Unix client holds its mutex for the whole of every operation, so Write,
// WriteNow, Reset and Close may come from different threads. A UDP client is used by one task. The
// dummy buffer is process-wide and unguarded (tests with one client only).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace qz::aggregator {

struct WriteResult {
  size_t n = 0;       // bytes written
  kit::Error err;     // set on failure
};

class Client {
 public:
  virtual ~Client() = default;
  // The destination as text ("127.0.0.1:8034", a socket path, "dummy"; "<nil>" once a Unix
  // client is closed).
  virtual std::string Addr() = 0;
  virtual kit::Error Close() = 0;
  virtual bool IsPacketOriented() = 0;
  // Drops a stream connection so that the next Write connects anew; no-op for datagrams.
  virtual void Reset() = 0;
  // One datagram, or the whole buffer on the stream. A zero-length Write sends nothing but
  // connects a stream client (the probe of the address selection).
  virtual WriteResult Write(std::string_view bytes) = 0;
  // Writes what a connected stream takes at once, without waiting: a prefix of `bytes`, maybe
  // empty (no room, or no connection: this never connects). A failure drops the connection,
  // as one of Write does. Datagram clients write nothing (their sender paces them itself).
  virtual WriteResult WriteNow(std::string_view bytes) { return {}; }
};

// Error code of an address that can never work (no port, bad port, empty host): the
// address selection skips it at once instead of retrying.
inline constexpr int64_t kMalformedAddress = 1;

// network: "auto", "udp", "udp4", "udp6" or "unix"; any other panics with
// "unsupported network type: " + network.
kit::Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// Resolves host:port (host names allowed; IPv6 literals in brackets) and opens a datagram
// socket of the resolved family on an ephemeral local port.
kit::Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address);

// Records the path only; connects on the first Write. A write that cannot complete within
// `write_timeout` (an aggregator that stopped reading) fails and drops the connection.
std::unique_ptr<Client> UnixClient(std::string_view path,
                                   std::chrono::milliseconds write_timeout = std::chrono::milliseconds(1000));

// The dummy client's buffer: every Write is appended, with a '\n' when it does not end in
// one. Emptied by NewClient of "STA_test_dummy".
std::string& DummyBuffer();

}  // namespace qz::aggregator
