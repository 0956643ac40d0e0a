/*
 * Parses the client's PRELOGIN and LOGIN7 messages and builds the PRELOGIN reply. Both parsers
 * read fixed fields through a Reader, which throws ProtocolError on a short message. They check
 * each option or field against the payload size before reading it from the payload directly.
 * LOGIN7 text fields are UTF-16LE, and the password is unscrambled in a copy before conversion.
 */
#include "login.h"

namespace qz::tdssim {

Prelogin parse_prelogin(const Bytes& payload) {
  Prelogin p;
  Reader r(payload);
  for (;;) {
    // A table without the 0xFF terminator runs off the end, and u8 throws.
    uint8_t token = r.u8();
    if (token == 0xFF) break;
    // Offsets are big-endian and count from the start of the payload.
    uint16_t off = r.u16be(), len = r.u16be();
    if (size_t(off) + len > payload.size()) throw ProtocolError("PRELOGIN option outside the message");
    // Only ENCRYPTION (1) and MARS (4) are read; other tokens are skipped, and a repeated token
    // overwrites the earlier value.
    if (token == 1 && len >= 1) p.encryption = payload[off];
    if (token == 4 && len >= 1) p.mars = payload[off] != 0;
  }
  return p;
}

Bytes build_prelogin_reply(uint8_t encryption, const uint8_t version[4]) {
  // Options: VERSION(6) ENCRYPTION(1) INSTOPT(1) THREADID(0) MARS(1), then 0xFF.
  struct Opt {
    uint8_t token;
    Bytes data;
  };
  Opt opts[] = {
      {0, {version[0], version[1], version[2], version[3], 0, 0}},
      {1, {encryption}},
      {2, {0}},
      {3, {}},
      {4, {0}},
  };
  Writer w;
  // Data starts after 5 five-byte entries and the terminator, at 26. VERSION sits at 26,
  // ENCRYPTION at 32, INSTOPT at 33, and THREADID (empty) and MARS both at 34.
  uint16_t off = uint16_t(std::size(opts) * 5 + 1);
  for (auto& o : opts) {
    w.u8(o.token);
    w.u16be(off);
    w.u16be(uint16_t(o.data.size()));
    off = uint16_t(off + o.data.size());
  }
  w.u8(0xFF);
  for (auto& o : opts) w.raw(o.data);
  return std::move(w.bytes());
}

void unscramble_password(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // XOR first, then swap nibbles. For example, 0xB3 ^ 0xA5 = 0x16, which becomes 0x61, 'a'.
    uint8_t b = p[i] ^ 0xA5;
    p[i] = uint8_t(b << 4 | b >> 4);
  }
}

Login7 parse_login7(const Bytes& payload) {
  Reader r(payload);
  Login7 l;
  uint32_t total = r.u32();
  // The declared length must fit in the payload, and the payload must be at least 94 bytes.
  if (total > payload.size() || payload.size() < 94) throw ProtocolError("short LOGIN7");
  l.tds_version = r.u32();
  l.packet_size = r.u32();
  r.skip(12);  // client program version, process id, connection id
  r.u8();      // option flags 1
  r.u8();      // option flags 2
  uint8_t type_flags = r.u8();
  uint8_t flags3 = r.u8();
  l.read_only_intent = (type_flags & 0x20) != 0;
  l.wants_feature_ext = (flags3 & 0x10) != 0;
  r.skip(8);  // time zone, LCID
  // Each field is an offset from the payload start and a count of UTF-16 code units. The field's
  // bytes must lie within the payload.
  auto text = [&](bool scrambled) {
    uint16_t off = r.u16(), chars = r.u16();
    if (size_t(off) + size_t(chars) * 2 > payload.size()) throw ProtocolError("LOGIN7 field outside the message");
    Bytes raw(payload.begin() + off, payload.begin() + off + chars * 2);
    if (scrambled) unscramble_password(raw.data(), raw.size());
    return utf16le_to_utf8(raw.data(), raw.size());
  };
  l.host = text(false);
  l.user = text(false);
  l.password = text(true);
  l.app = text(false);
  l.server = text(false);
  // The four bytes between the server name and the library name are skipped.
  r.skip(4);  // extension offset / length
  l.library = text(false);
  l.language = text(false);
  l.database = text(false);
  return l;
}

}  // namespace qz::tdssim
