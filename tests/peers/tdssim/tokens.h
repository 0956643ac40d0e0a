// Builders of the server's token stream: LOGINACK, ENVCHANGE, ERROR/INFO, DONE
// and its variants, COLMETADATA, ROW/NBCROW, RETURNSTATUS, FEATUREEXTACK.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bytes.h"
#include "types.h"

namespace qz::tdssim {

namespace tok {
constexpr uint8_t kReturnStatus = 0x79;
constexpr uint8_t kColMetadata = 0x81;
constexpr uint8_t kError = 0xAA;
constexpr uint8_t kInfo = 0xAB;
constexpr uint8_t kLoginAck = 0xAD;
constexpr uint8_t kFeatureExtAck = 0xAE;
constexpr uint8_t kRow = 0xD1;
constexpr uint8_t kNbcRow = 0xD2;
constexpr uint8_t kEnvChange = 0xE3;
constexpr uint8_t kDone = 0xFD;
constexpr uint8_t kDoneProc = 0xFE;
constexpr uint8_t kDoneInProc = 0xFF;
}  // namespace tok

namespace done {
constexpr uint16_t kFinal = 0x00;
constexpr uint16_t kMore = 0x01;
constexpr uint16_t kError = 0x02;
constexpr uint16_t kCount = 0x10;
constexpr uint16_t kAttention = 0x20;
constexpr uint16_t kServerError = 0x100;
}  // namespace done

struct ServerMessage {
  int32_t number = 0;
  uint8_t severity = 16;  // the "class"
  uint8_t state = 1;
  std::string text;
  std::string procedure;
  int32_t line = 1;
};

struct ColumnSpec {
  std::string name;
  TypeSpec type;
  bool nullable = true;
};

void put_login_ack(Writer& w, const std::string& prog_name, const uint8_t version[4]);
void put_env_database(Writer& w, const std::string& now, const std::string& before);
void put_env_packet_size(Writer& w, uint32_t now, uint32_t before);
void put_env_collation(Writer& w, const Collation& c);
void put_env_language(Writer& w, const std::string& now);
// `error` picks ERROR (true) or INFO (false).
void put_message(Writer& w, bool error, const ServerMessage& m, const std::string& server_name);
void put_done(Writer& w, uint8_t token, uint16_t status, uint16_t curcmd, uint64_t rows);
void put_return_status(Writer& w, int32_t v);
void put_feature_ext_ack_end(Writer& w);
void put_colmetadata(Writer& w, const std::vector<ColumnSpec>& cols);
// A non-null (max) cell that put_row left out of its writer, to be streamed in its place:
// it belongs at byte `at` of what put_row wrote.
struct LargeCell {
  size_t at = 0;
  TypeSpec type;
  PlpPayload payload;
};
// ROW, or NBCROW with a null bitmap when `nbc` is set; (max) values cut to `textsize`.
// With `large`, the non-null (max) cells are not written but listed there, in order, every
// cell having been checked. Throws std::invalid_argument when a cell does not fit its
// column, or the row has the wrong width.
void put_row(Writer& w, const std::vector<ColumnSpec>& cols, const std::vector<nlohmann::json>& cells, bool nbc,
             uint64_t textsize = kTextSizeUnlimited, std::vector<LargeCell>* large = nullptr);

}  // namespace qz::tdssim
