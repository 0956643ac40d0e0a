// One client connection's byte stream: a TCP socket, optionally wrapped in TLS the
// way TDS 7.x does it (the handshake travels inside PRELOGIN packets, then TLS records
// go raw on the socket; for login-only encryption the stream drops back to plain after
// LOGIN7). OpenSSL stays inside transport.cpp.
//
// A Transport is used by its connection's thread only, except shutdown(), which any
// thread may call to wake a blocked read (stop, restart, dropped-connection faults).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qz::tdssim {

// A server that has stopped answering, as a stopped process or a hung machine does: while
// it lasts, no connection reads or writes anything. Bytes a client sends stay in the
// kernel's buffers (a large request stalls mid-write once they are full), attentions
// included, and bytes already read wait unprocessed; new connections complete their TCP
// handshake in the kernel and get nothing more. When it ends, every connection carries on
// where it stood, with what arrived in order. Shared by the server's connections.
class Freeze {
 public:
  using Clock = std::chrono::steady_clock;
  // Stops answering from now for `d` (extends a freeze under way; never shortens it).
  void start(std::chrono::milliseconds d);
  // Ends a freeze at once.
  void thaw();
  bool frozen() const;
  // Returns once no freeze holds, or when `shut` is set (wake() makes it look again).
  void wait(const std::atomic<bool>& shut) const;
  void wake() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Clock::time_point until_{};
  // until_ as read without the lock, so that I/O outside a freeze takes no lock.
  std::atomic<Clock::rep> until_ticks_{0};
};

// A server certificate and key loaded once and shared by all connections.
class TlsContext {
 public:
  // PEM texts of the certificate (chain) and its private key. Throws std::runtime_error
  // when OpenSSL refuses them.
  TlsContext(const std::string& cert_pem, const std::string& key_pem);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  void* native() const { return ctx_; }

 private:
  void* ctx_;
};

class Transport {
 public:
  // `freeze` (may be null) holds every read and write while it lasts.
  explicit Transport(int fd, std::shared_ptr<const Freeze> freeze = nullptr);
  ~Transport();  // closes the socket
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Blocking reads/writes through TLS when it is on. False on EOF or error.
  bool read_exact(uint8_t* p, size_t n);
  bool write_all(const uint8_t* p, size_t n);
  // True when a read would find data (or EOF) within timeout_ms (0 = just look).
  bool readable(int timeout_ms);

  // Runs the server side of the TLS handshake wrapped in PRELOGIN packets. On success
  // the stream is encrypted from then on; on failure `err` says why.
  bool start_tls(const TlsContext& ctx, std::string& err);
  // Back to the plain socket (login-only encryption), without a TLS close_notify,
  // as SQL Server does.
  void stop_tls();
  bool tls() const { return tls_ != nullptr; }

  // Wakes a blocked read on this connection; the connection is dead afterwards.
  void shutdown();

 private:
  bool raw_read(uint8_t* p, size_t n);
  bool raw_write(const uint8_t* p, size_t n);
  bool flush_tls_output();
  bool write_wrapped(const uint8_t* p, size_t n);
  void hold() const;
  struct Tls;
  int fd_;
  std::shared_ptr<const Freeze> freeze_;
  std::atomic<bool> shut_{false};
  std::unique_ptr<Tls> tls_;
};

}  // namespace qz::tdssim
