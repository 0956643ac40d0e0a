/*
 * Reassembles client messages from 8-byte-header packets and splits server replies into packets of
 * the negotiated size. read_message appends each packet's body until the end-of-message bit, and
 * reports an attention that arrives mid-message on its own. MessageWriter keeps bytes in buf_
 * until a packet's worth is exceeded, and writes header plus body in one write_all call. After a
 * failed write, ok_ stays false, so every later add, flush or finish returns false. id_ goes up by
 * one per packet and wraps at 256.
 */
#include "wire.h"

namespace qz::tdssim {

bool read_message(Transport& t, Message& m, size_t max_bytes) {
  m.payload.clear();
  for (bool first = true;; first = false) {
    uint8_t h[8];
    if (!t.read_exact(h, 8)) return false;
    // The big-endian length in bytes 2-3 includes the header, so 0x02 0x00 means 512 bytes on the
    // wire and 504 of payload.
    size_t len = size_t(h[2]) << 8 | h[3];
    if (len < 8) throw ProtocolError("packet length below header size");
    if (first) {
      m.type = h[0];
    } else if (h[0] != m.type) {
      // An attention may interrupt a message in flight; report it on its own.
      if (h[0] == pkt::kAttention) {
        m.type = pkt::kAttention;
        m.payload.clear();
        // The attention's body is read and dropped so the stream stays aligned on the next header;
        // whatever the interrupted message had gathered is discarded.
        Bytes skip(len - 8);
        return t.read_exact(skip.data(), skip.size());
      }
      throw ProtocolError("packet type changed inside a message");
    }
    size_t at = m.payload.size();
    // Checked before resize, so an oversized message fails before memory grows.
    if (at + len - 8 > max_bytes) throw ProtocolError("client message too large");
    m.payload.resize(at + len - 8);
    if (!t.read_exact(m.payload.data() + at, len - 8)) return false;
    if (h[1] & pkt::kStatusEom) return true;
  }
}

bool MessageWriter::send_packet(const uint8_t* p, size_t n, bool last) {
  if (!ok_) return false;
  size_t len = n + 8;
  uint8_t h[8] = {type_, uint8_t(last ? pkt::kStatusEom : 0), uint8_t(len >> 8), uint8_t(len),
                  uint8_t(spid_ >> 8), uint8_t(spid_), id_++, 0};
  Bytes whole;
  whole.reserve(len);
  whole.insert(whole.end(), h, h + 8);
  whole.insert(whole.end(), p, p + n);
  ok_ = t_.write_all(whole.data(), whole.size());
  return ok_;
}

bool MessageWriter::add(const uint8_t* p, size_t n) {
  // With a packet size of 4096, body is 4088. For n = 10000 into an empty buffer, two 4088-byte
  // packets leave and 1824 bytes stay queued. An exact 8176 sends one packet and keeps 4088,
  // because the loop needs strictly more than body.
  const size_t body = psize_ - 8;
  // Keep at least one byte back so finish() always has a packet to mark as last.
  while (buf_.size() + n > body) {
    size_t take = body - buf_.size();
    if (buf_.empty()) {
      // With nothing queued, the packet goes straight from the caller's bytes without copying into
      // buf_.
      if (!send_packet(p, take, false)) return false;
    } else {
      buf_.insert(buf_.end(), p, p + take);
      if (!send_packet(buf_.data(), buf_.size(), false)) return false;
      buf_.clear();
    }
    p += take;
    n -= take;
  }
  buf_.insert(buf_.end(), p, p + n);
  return ok_;
}

bool MessageWriter::flush() {
  if (buf_.empty()) return ok_;
  bool r = send_packet(buf_.data(), buf_.size(), false);
  buf_.clear();
  return r;
}

bool MessageWriter::finish() {
  // An empty buf_ still produces a header-only packet that carries the end-of-message bit.
  bool r = send_packet(buf_.data(), buf_.size(), true);
  buf_.clear();
  return r;
}

}  // namespace qz::tdssim
