// A plain-HTTP origin on loopback whose replies are raw bytes chosen by the test, for reply
// shapes that no well-behaved server library writes: interim (1xx) replies, bodies shorter
// than declared, chunked bodies without their last chunk, resets inside a reply, and
// connections closed after a request was read in full.
//
// Every request is read whole (head and Content-Length body) and recorded with the number
// of its connection before the script is asked for the reply. Thread-safe; Stop() (or the
// destructor) ends every connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tcppeer/tcppeer.h"

namespace qz::tcppeer {

struct RawRequest {
  int conn = 0;      // 1 for the first connection accepted, 2 for the next, ...
  int on_conn = 0;   // 1 for the first request on its connection
  std::string method, target, head, body;
};

struct RawReply {
  std::string bytes;  // written as they are; may be empty
  enum After {
    kKeep,   // read the next request on the connection
    kClose,  // close the connection (FIN)
    kReset,  // close it with a reset (RST)
  } after = kKeep;
  // How long to wait after writing the bytes before a close or reset, so that the peer has
  // read what came before it.
  std::chrono::milliseconds pause{0};
};

// "HTTP/1.1 <status line>" with Content-Length and the body.
std::string RawAnswer(const std::string& status_line, const std::string& body = "",
                      const std::string& extra_headers = "");

class RawHttp {
 public:
  using Script = std::function<RawReply(const RawRequest&)>;
  explicit RawHttp(Script script);
  ~RawHttp();

  bool Start();
  void Stop();
  uint16_t port() const { return server_.port(); }
  std::string url(const std::string& path = "/") const;  // "http://127.0.0.1:port/path"

  std::vector<RawRequest> Requests() const;
  int Connections() const;
  // Waits until `n` connections have ended on the server's side; false when the time is up.
  bool WaitClosed(int n, std::chrono::milliseconds limit) const;

 private:
  void Serve(int fd);
  Script script_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RawRequest> requests_;
  int conns_ = 0;
  int closed_ = 0;
  Server server_;
};

}  // namespace qz::tcppeer
