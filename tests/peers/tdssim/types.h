// Column types of simulated result sets: parsing of the type names used in
// scenarios ("int", "decimal(18,4)", "nvarchar(max)", "sql_variant", ...), their
// TYPE_INFO in COLMETADATA and the encoding of cell values given as JSON.
//
// Cell values: null; numbers; strings (text, decimal digits, dates as
// "YYYY-MM-DD HH:MM:SS.fffffff", binary as "0x..." hex); JSON binary values; and
// {"repeat": "text-or-0xhex", "count": N} for large generated values. A sql_variant
// cell is either a plain value (integers become int or bigint, other numbers float,
// booleans bit, strings nvarchar) or {"type": "<type name>", "value": ...}.
#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bytes.h"

namespace qz::tdssim {

enum class SqlType {
  TinyInt, SmallInt, Int, BigInt, Bit, Real, Float, Decimal, Numeric,
  DateTime, DateTime2, Date, Char, VarChar, NChar, NVarChar, Binary, VarBinary, Variant,
};

struct Collation {
  uint8_t bytes[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};  // SQL_Latin1_General_CP1_CI_AS
  std::string codepage = "CP1252";
};

// "SQL_Latin1_General_CP1_CI_AS" (the default), "Latin1_General_CI_AS",
// "Cyrillic_General_CI_AS", "Greek_CI_AS", or "hex:<10 hex digits>/<iconv code page>".
// Throws std::invalid_argument for other names.
Collation collation_by_name(std::string_view name);

struct TypeSpec {
  SqlType type = SqlType::Int;
  int length = 0;  // chars for text types, bytes for binary; -1 for (max)
  int precision = 18;
  int scale = 0;   // decimal scale, or fraction digits of datetime2
  Collation collation;
  bool is_max() const { return length < 0; }
  std::string name() const;
};

// Throws std::invalid_argument on an unknown or malformed type name.
TypeSpec parse_type(std::string_view text, const Collation& collation = {});

// The server's TEXTSIZE: the most bytes of a (max) value that a reply carries. A longer
// value goes out cut to it, an nvarchar(max) one to whole UTF-16 code units (so a cut may
// still fall between the two halves of a surrogate pair). Sessions start without a limit
// of their own; SET TEXTSIZE 0 gives the server's default of 4096.
constexpr uint64_t kTextSizeUnlimited = 2147483647;
constexpr uint64_t kTextSizeDefault = 4096;

// TYPE_INFO as it stands in COLMETADATA.
void encode_type_info(Writer& w, const TypeSpec& t);
// One cell as it stands in a ROW (or NBCROW, for non-null cells); a (max) value cut to
// `textsize`. Throws std::invalid_argument when the value does not fit the type.
void encode_value(Writer& w, const TypeSpec& t, const nlohmann::json& v, uint64_t textsize = kTextSizeUnlimited);

// The bytes of a non-null (max) cell as its column carries them: `count` copies of `unit`
// (one copy for a plain value), so that a generated value of many megabytes is never built
// whole. Throws std::invalid_argument as encode_value does.
struct PlpPayload {
  Bytes unit;
  uint64_t count = 0;
  uint64_t size() const { return unit.size() * count; }
};
PlpPayload plp_payload(const TypeSpec& t, const nlohmann::json& v);

// A non-null (max) value as it stands in a row, cut to `textsize`: the total length, chunks
// of at most 16000 bytes, the terminator. Each piece goes to `put`, straight from the
// payload's storage; a false from `put` stops the writing and is returned.
bool write_plp(const TypeSpec& t, const PlpPayload& p, uint64_t textsize,
               const std::function<bool(const uint8_t*, size_t)>& put);

bool is_null(const nlohmann::json& v);
// The bytes of a binary cell, the UTF-8 text of a text cell (after "repeat").
Bytes cell_bytes(const nlohmann::json& v);
std::string cell_text(const nlohmann::json& v);

}  // namespace qz::tdssim
