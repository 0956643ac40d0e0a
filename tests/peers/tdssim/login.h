// The two messages that open a connection: PRELOGIN (version and encryption
// negotiation) and LOGIN7 (credentials and session options).
#pragma once

#include <cstdint>
#include <string>

#include "bytes.h"

namespace qz::tdssim {

namespace enc {
constexpr uint8_t kOff = 0;     // encrypt the login only
constexpr uint8_t kOn = 1;      // encrypt everything
constexpr uint8_t kNotSup = 2;  // no TLS at all
constexpr uint8_t kReq = 3;     // client requires encryption
}  // namespace enc

struct Prelogin {
  uint8_t encryption = enc::kNotSup;
  bool mars = false;
};

// Throws ProtocolError on a malformed option table.
Prelogin parse_prelogin(const Bytes& payload);
Bytes build_prelogin_reply(uint8_t encryption, const uint8_t version[4]);

struct Login7 {
  uint32_t tds_version = 0;
  uint32_t packet_size = 0;
  std::string host, user, password, app, server, library, language, database;
  bool read_only_intent = false;
  bool wants_feature_ext = false;
};

// Throws ProtocolError on offsets outside the message.
Login7 parse_login7(const Bytes& payload);

// The password obfuscation of LOGIN7 (nibble swap and XOR 0xA5), undone in place.
void unscramble_password(uint8_t* p, size_t n);

}  // namespace qz::tdssim
