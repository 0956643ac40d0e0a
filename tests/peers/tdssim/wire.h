// TDS packets: the 8-byte header framing, reassembly of client messages and the
// splitting of server replies into packets of the negotiated size.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "transport.h"

namespace qz::tdssim {

namespace pkt {
constexpr uint8_t kSqlBatch = 0x01;
constexpr uint8_t kRpc = 0x03;
constexpr uint8_t kReply = 0x04;
constexpr uint8_t kAttention = 0x06;
constexpr uint8_t kBulk = 0x07;
constexpr uint8_t kTransaction = 0x0E;
constexpr uint8_t kLogin7 = 0x10;
constexpr uint8_t kPrelogin = 0x12;
constexpr uint8_t kStatusEom = 0x01;
}  // namespace pkt

struct Message {
  uint8_t type = 0;
  Bytes payload;
};

// Reads packets up to one with the end-of-message bit. False on EOF; throws
// ProtocolError on a bad header or a message longer than max_bytes.
bool read_message(Transport& t, Message& m, size_t max_bytes);

// Builds one server message and sends it in packets of packet_size bytes as it
// fills, so multi-megabyte values leave in many packets without a second copy.
class MessageWriter {
 public:
  MessageWriter(Transport& t, size_t packet_size, uint16_t spid, uint8_t type = pkt::kReply)
      : t_(t), psize_(packet_size), spid_(spid), type_(type) {}
  // Queues bytes; full packets go out at once. Returns false once the link is broken.
  bool add(const Bytes& b) { return add(b.data(), b.size()); }
  bool add(const uint8_t* p, size_t n);
  // Sends what is queued now as a packet without the end-of-message bit, so the
  // client sees rows before a pause (packets shorter than the packet size are legal).
  bool flush();
  // Sends the rest with the end-of-message bit (also for an empty message).
  bool finish();
  bool ok() const { return ok_; }

 private:
  bool send_packet(const uint8_t* p, size_t n, bool last);
  Transport& t_;
  size_t psize_;
  uint16_t spid_;
  uint8_t type_;
  uint8_t id_ = 1;
  Bytes buf_;
  bool ok_ = true;
};

}  // namespace qz::tdssim
