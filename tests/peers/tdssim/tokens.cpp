/*
 * Appends the server's tokens to a Writer, one put_ function per token. Tokens that carry a 16-bit
 * length go through with_length, which writes a zero placeholder, runs the body and then patches
 * in the body's size. put_colmetadata and put_row both ask fixed_type_byte how a column is sent,
 * so the metadata a client reads and the row bytes that follow it always agree on bare fixed types
 * versus length-carrying ones. put_row can also set aside non-null (max) cells to be streamed
 * later, noting the writer offset where each belongs.
 */
#include "tokens.h"

#include <stdexcept>

namespace qz::tdssim {

namespace {

// Tokens whose 16-bit length prefix covers their body.
template <class F>
void with_length(Writer& w, uint8_t token, F&& body) {
  w.u8(token);
  // at is the offset of the length field, so the body size is what follows it: token at 0, length
  // at 1..2 and a 5-byte body give size 8, and 8 - 1 - 2 = 5.
  size_t at = w.size();
  w.u16(0);
  body();
  w.patch_u16(at, uint16_t(w.size() - at - 2));
}

}  // namespace

void put_login_ack(Writer& w, const std::string& prog_name, const uint8_t version[4]) {
  with_length(w, tok::kLoginAck, [&] {
    w.u8(1);  // SQL interface
    w.u32be(0x74000004);
    w.b_varchar(prog_name);
    w.raw(version, 4);
  });
}

void put_env_database(Writer& w, const std::string& now, const std::string& before) {
  with_length(w, tok::kEnvChange, [&] {
    // The leading byte picks the ENVCHANGE kind; the two B_VARCHARs are the new value and then the
    // old one.
    w.u8(1);
    w.b_varchar(now);
    w.b_varchar(before);
  });
}

void put_env_packet_size(Writer& w, uint32_t now, uint32_t before) {
  with_length(w, tok::kEnvChange, [&] {
    w.u8(4);
    w.b_varchar(std::to_string(now));
    w.b_varchar(std::to_string(before));
  });
}

void put_env_collation(Writer& w, const Collation& c) {
  with_length(w, tok::kEnvChange, [&] {
    w.u8(7);
    // The new value is 5 collation bytes behind their length byte, and the trailing 0 is the
    // length of an empty old value.
    w.u8(5);
    w.raw(c.bytes, 5);
    w.u8(0);
  });
}

void put_env_language(Writer& w, const std::string& now) {
  with_length(w, tok::kEnvChange, [&] {
    w.u8(2);
    w.b_varchar(now);
    // No old language is reported, so the old value is empty.
    w.b_varchar("");
  });
}

void put_message(Writer& w, bool error, const ServerMessage& m, const std::string& server_name) {
  with_length(w, error ? tok::kError : tok::kInfo, [&] {
    // number and line are cast to uint32, so a negative value goes out as its two's-complement bit
    // pattern.
    w.u32(uint32_t(m.number));
    w.u8(m.state);
    w.u8(m.severity);
    w.us_varchar(m.text);
    w.b_varchar(server_name);
    w.b_varchar(m.procedure);
    w.u32(uint32_t(m.line));
  });
}

void put_done(Writer& w, uint8_t token, uint16_t status, uint16_t curcmd, uint64_t rows) {
  // DONE, DONEPROC and DONEINPROC have a fixed size, so unlike the tokens above they take no
  // length prefix.
  w.u8(token);
  w.u16(status);
  w.u16(curcmd);
  w.u64(rows);
}

void put_return_status(Writer& w, int32_t v) {
  w.u8(tok::kReturnStatus);
  w.u32(uint32_t(v));
}

void put_feature_ext_ack_end(Writer& w) {
  w.u8(tok::kFeatureExtAck);
  // Only the terminator is written, so no feature is acknowledged.
  w.u8(0xFF);
}

namespace {

// A NOT NULL column of a fixed-size type goes out as that type (INT4, INT8, DATETIME, ...)
// as a real server sends it; the nullable forms (INTN, DATETIMN, ...) carry a length.
uint8_t fixed_type_byte(const ColumnSpec& c) {
  // Callers test the result as a bool, so 0 means "use encode_type_info" and is never itself a
  // type byte; every nullable column takes that path.
  if (c.nullable) return 0;
  switch (c.type.type) {
    case SqlType::TinyInt: return 0x30;
    case SqlType::SmallInt: return 0x34;
    case SqlType::Int: return 0x38;
    case SqlType::BigInt: return 0x7F;
    case SqlType::Bit: return 0x32;
    case SqlType::Real: return 0x3B;
    case SqlType::Float: return 0x3E;
    case SqlType::DateTime: return 0x3D;
    default: return 0;
  }
}

}  // namespace

void put_colmetadata(Writer& w, const std::vector<ColumnSpec>& cols) {
  w.u8(tok::kColMetadata);
  w.u16(uint16_t(cols.size()));
  for (const auto& c : cols) {
    w.u32(0);                         // user type
    w.u16(c.nullable ? 0x01 : 0x00);  // flags: nullable, read-only otherwise
    if (uint8_t fixed = fixed_type_byte(c)) w.u8(fixed);
    else encode_type_info(w, c.type);
    w.b_varchar(c.name);
  }
}

void put_row(Writer& w, const std::vector<ColumnSpec>& cols, const std::vector<nlohmann::json>& cells, bool nbc,
             uint64_t textsize, std::vector<LargeCell>* large) {
  // The width is checked before anything is appended, so a row of the wrong width leaves no token
  // byte behind in w.
  if (cells.size() != cols.size())
    throw std::invalid_argument("row has " + std::to_string(cells.size()) + " cells for " +
                                std::to_string(cols.size()) + " columns");
  w.u8(nbc ? tok::kNbcRow : tok::kRow);
  if (nbc) {
    // One bit per column, bit i % 8 of byte i / 8: with 10 columns the bitmap is 2 bytes, and a
    // null in column 9 sets bit 1 of byte 1.
    Bytes bitmap((cols.size() + 7) / 8);
    for (size_t i = 0; i < cells.size(); ++i)
      if (is_null(cells[i])) bitmap[i / 8] |= uint8_t(1 << (i % 8));
    w.raw(bitmap);
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    // The NOT NULL check runs before the NBC skip, so a null in such a column throws in both row
    // formats.
    if (!cols[i].nullable && is_null(cells[i]))
      throw std::invalid_argument("column " + cols[i].name + ": NULL in a NOT NULL column");
    if (nbc && is_null(cells[i])) continue;
    try {
      // The value goes through encode_value in a scratch writer so that it is still checked
      // against its type; only its bytes after the first one reach w.
      if (fixed_type_byte(cols[i])) {
        Writer v;
        encode_value(v, cols[i].type, cells[i]);
        w.raw(v.bytes().data() + 1, v.bytes().size() - 1);  // without the length byte
        continue;
      }
      // The offset is taken before anything for this cell is written; the cell's payload is built
      // here, so a bad value still throws now rather than when it is streamed.
      if (large != nullptr && cols[i].type.is_max() && !is_null(cells[i])) {
        large->push_back({w.size(), cols[i].type, plp_payload(cols[i].type, cells[i])});
        continue;
      }
      encode_value(w, cols[i].type, cells[i], textsize);
    } catch (const std::invalid_argument& e) {
      // out_of_range is turned into invalid_argument as well, so callers catch a single exception
      // type, with the column name in front.
      throw std::invalid_argument("column " + cols[i].name + ": " + e.what());
    } catch (const std::out_of_range& e) {
      throw std::invalid_argument("column " + cols[i].name + ": " + e.what());
    }
  }
}

}  // namespace qz::tdssim
