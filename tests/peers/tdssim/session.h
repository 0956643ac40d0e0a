// One client connection from PRELOGIN to its end: encryption negotiation, login,
// then SQL batches, RPCs and attentions answered from the Engine. Runs on the
// connection's own thread; the server ends it from outside by shutting its
// Transport down.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine.h"
#include "recorder.h"
#include "types.h"
#include "transport.h"
#include "wire.h"

namespace qz::tdssim {

struct SessionContext {
  Engine& engine;
  Recorder& recorder;
  const TlsContext* tls;  // null: no certificate, so no encryption offered
  Encryption encryption;
  std::function<std::chrono::system_clock::time_point()> start_time;
  std::atomic<int>& logged_in;  // connections past their login, server-wide
  size_t max_message_bytes;
  Freeze& freeze;
};

class Session {
 public:
  Session(SessionContext& ctx, std::shared_ptr<Transport> t, uint64_t id);
  // Serves the connection until the client leaves, a fault drops it, or it is shut down.
  void run();

 private:
  bool handshake();   // PRELOGIN, TLS, LOGIN7; false when the connection ends
  bool serve(const Message& m);
  bool answer(const Response& r, bool rpc);
  void freeze_for(const Response& r);
  bool send_tokens(const Bytes& b);
  // Waits up to ms for the client; true when an attention arrived (and was answered
  // by the caller), false on time-out. Sets dead_ when the connection is gone.
  bool wait_attention(int ms);
  bool transaction(const Message& m);
  void record(Event e);
  void drop();

  SessionContext& ctx_;
  std::shared_ptr<Transport> t_;
  uint64_t id_;
  uint16_t spid_;
  uint32_t packet_size_ = 4096;
  std::string database_;
  std::string tls_used_ = "none";
  bool dead_ = false;
  bool counted_ = false;
  uint64_t tran_ = 0;
  uint64_t textsize_ = kTextSizeUnlimited;  // what SET TEXTSIZE last set
};

}  // namespace qz::tdssim
