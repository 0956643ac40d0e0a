/*
 * Turns scenario column types and JSON cell values into TDS bytes. parse_type and
 * collation_by_name build a TypeSpec from text; encode_type_info writes its TYPE_INFO, and
 * encode_value writes one cell by switching on SqlType to the helpers above it, which read cells
 * through cell_int, cell_double, decimal_text or cell_datetime and write through a Writer. Text
 * and binary cells pass through payload_of, which encodes, pads and length-checks them. (max)
 * cells go through plp_payload and write_plp instead, which keep a repeated value as one unit plus
 * a count so it is streamed rather than built whole. sql_variant cells are encoded into a scratch
 * Writer first so that their length can lead them.
 */
#include "types.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "values.h"

namespace qz::tdssim {

using nlohmann::json;

namespace {

// Lowercases and drops spaces and tabs, so "Decimal( 18, 4 )" and "decimal(18,4)" parse alike;
// other whitespace is kept.
std::string lower(std::string_view s) {
  std::string r;
  for (char c : s)
    if (c != ' ' && c != '\t') r += char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

struct Named {
  const char* name;
  SqlType type;
};
// Names that parse_type accepts and TypeSpec::name prints. Each SqlType appears once, so the
// reverse lookup in name() finds a single name.
constexpr Named kNames[] = {
    {"tinyint", SqlType::TinyInt},   {"smallint", SqlType::SmallInt}, {"int", SqlType::Int},
    {"bigint", SqlType::BigInt},     {"bit", SqlType::Bit},           {"real", SqlType::Real},
    {"float", SqlType::Float},       {"decimal", SqlType::Decimal},   {"numeric", SqlType::Numeric},
    {"datetime", SqlType::DateTime}, {"datetime2", SqlType::DateTime2}, {"date", SqlType::Date},
    {"char", SqlType::Char},         {"varchar", SqlType::VarChar},   {"nchar", SqlType::NChar},
    {"nvarchar", SqlType::NVarChar}, {"binary", SqlType::Binary},     {"varbinary", SqlType::VarBinary},
    {"sql_variant", SqlType::Variant},
};

// Written in place of a byte length in TYPE_INFO to mark a (max) column.
constexpr uint8_t kPlpMax[] = {0xFF, 0xFF};
// The 8-byte length that stands for a null (max) cell.
constexpr uint64_t kPlpNull = ~uint64_t(0);

bool is_text(SqlType t) {
  return t == SqlType::Char || t == SqlType::VarChar || t == SqlType::NChar || t == SqlType::NVarChar;
}
bool is_wide(SqlType t) { return t == SqlType::NChar || t == SqlType::NVarChar; }
bool is_binary(SqlType t) { return t == SqlType::Binary || t == SqlType::VarBinary; }

// Mantissa bytes for a precision: 1-9 give 4, 10-19 give 8, 20-28 give 12 and 29-38 give 16. The
// sign byte comes on top of these.
uint8_t decimal_bytes(int precision) { return precision <= 9 ? 4 : precision <= 19 ? 8 : precision <= 28 ? 12 : 16; }
// Bytes of a datetime2 time part: scale 0-2 takes 3, scale 3-4 takes 4 and scale 5-7 takes 5.
uint8_t time_bytes(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// The token that opens TYPE_INFO. All four integer sizes share one token, as Real and Float share
// another; the size byte that encode_type_info writes after the token tells them apart.
uint8_t type_byte(const TypeSpec& t) {
  switch (t.type) {
    case SqlType::TinyInt: case SqlType::SmallInt: case SqlType::Int: case SqlType::BigInt: return 0x26;
    case SqlType::Bit: return 0x68;
    case SqlType::Real: case SqlType::Float: return 0x6D;
    case SqlType::Decimal: return 0x6A;
    case SqlType::Numeric: return 0x6C;
    case SqlType::DateTime: return 0x6F;
    case SqlType::DateTime2: return 0x2A;
    case SqlType::Date: return 0x28;
    case SqlType::Char: return 0xAF;
    case SqlType::VarChar: return 0xA7;
    case SqlType::NChar: return 0xEF;
    case SqlType::NVarChar: return 0xE7;
    case SqlType::Binary: return 0xAD;
    case SqlType::VarBinary: return 0xA5;
    case SqlType::Variant: return 0x62;
  }
  return 0;
}

// Anything other than TinyInt, SmallInt or Int counts as 8, which from these callers only BigInt
// reaches.
int int_size(SqlType t) {
  return t == SqlType::TinyInt ? 1 : t == SqlType::SmallInt ? 2 : t == SqlType::Int ? 4 : 8;
}

// Accepts booleans as 0/1, integers, and unsigned values up to INT64_MAX. Floats are rounded by
// llround, so 2.5 gives 3. Strings must be consumed whole by stoll: "12x" throws because `used`
// stops at 2, and stoll's own exceptions for no digits or overflow propagate.
int64_t cell_int(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(INT64_MAX)) throw std::invalid_argument("integer out of range");
    return v.get<int64_t>();
  }
  if (v.is_number_float()) return int64_t(std::llround(v.get<double>()));
  if (v.is_string()) {
    size_t used = 0;
    auto s = v.get<std::string>();
    int64_t r = std::stoll(s, &used);
    if (used != s.size()) throw std::invalid_argument("not an integer: " + s);
    return r;
  }
  throw std::invalid_argument("not an integer: " + v.dump());
}

double cell_double(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return std::stod(v.get<std::string>());
  throw std::invalid_argument("not a number: " + v.dump());
}

// Floats print two digits past the scale, so parse_decimal rounds on the printed digits: 2.5 at
// scale 0 prints "2.50" and ends as 3. Strings pass through unchanged, and integers print exactly.
std::string decimal_text(const json& v, int scale) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    char buf[128];
    snprintf(buf, sizeof buf, "%.*f", std::min(scale + 2, 40), v.get<double>());
    return buf;
  }
  throw std::invalid_argument("not a decimal: " + v.dump());
}

DateTimeValue cell_datetime(const json& v) {
  if (!v.is_string()) throw std::invalid_argument("a date/time cell must be text: " + v.dump());
  return parse_datetime(v.get<std::string>());
}

// The bytes of a text or binary cell in the encoding its column carries.
Bytes payload_of(const TypeSpec& t, const json& v) {
  // Binary cells are taken as given. nchar/nvarchar text becomes UTF-16LE and other text goes to
  // the collation's code page, so the lengths below count encoded bytes, not characters.
  if (is_binary(t.type)) return cell_bytes(v);
  std::string s = cell_text(v);
  Bytes b = is_wide(t.type) ? utf8_to_utf16le(s) : utf8_to_codepage(s, t.collation.codepage);
  // Fixed types are padded to their full length: nchar(3) holding "ab" encodes to 4 bytes, and one
  // space code unit (0x20, 0x00) brings it to 6. binary pads with zero bytes.
  if ((t.type == SqlType::Char || t.type == SqlType::NChar || t.type == SqlType::Binary) && !t.is_max()) {
    size_t want = size_t(t.length) * (is_wide(t.type) ? 2 : 1);
    uint8_t pad = t.type == SqlType::Binary ? 0 : ' ';
    while (b.size() < want) {
      b.push_back(pad);
      if (is_wide(t.type)) b.push_back(0);
    }
  }
  // varchar(4) holding "hello" gives 5 bytes and throws. Characters that need several bytes reach
  // the cap sooner. (max) types have no cap here.
  size_t cap = t.is_max() ? SIZE_MAX : size_t(t.length) * (is_wide(t.type) ? 2 : 1);
  if (b.size() > cap) throw std::invalid_argument("value longer than its column " + t.name());
  return b;
}

// Ticks are 100 ns units since midnight, and each scale digit below 7 divides by ten, truncating.
// At scale 3, noon (432000000000 ticks) becomes 43200000 in 4 bytes. The 3-byte day count follows
// the time.
void write_datetime2(Writer& w, const DateTimeValue& dt, int scale) {
  int64_t units = dt.ticks;
  for (int k = scale; k < 7; ++k) units /= 10;
  w.le(uint64_t(units), time_bytes(scale));
  w.le(uint64_t(dt.days), 3);
}

// Days count from kDays1900, and the time is in 1/300 s. One second is 10^7 ticks, so
// ticks*3/100000 converts it, and the +50000 rounds halves up. 23:59:59.9999999 (863999999999
// ticks) rounds to exactly 300*86400, which the check below turns into 0 on the next day.
void write_legacy_datetime(Writer& w, const DateTimeValue& dt) {
  int64_t days = dt.days - kDays1900;
  int64_t ticks300 = (dt.ticks * 3 + 50000) / 100000;  // 1/300 s, rounded
  if (ticks300 >= 300LL * 86400) {
    ticks300 = 0;
    ++days;
  }
  w.u32(uint32_t(int32_t(days)));
  w.u32(uint32_t(ticks300));
}

// A sign byte (1 for positive or zero, 0 for negative), then the mantissa little-endian in
// decimal_bytes(precision) bytes; parse_decimal has already checked that it fits the precision.
void write_decimal_body(Writer& w, const TypeSpec& t, const json& v) {
  DecimalValue d = parse_decimal(decimal_text(v, t.scale), t.precision, t.scale);
  w.u8(d.negative ? 0 : 1);
  unsigned __int128 m = d.mantissa;
  for (int k = 0; k < decimal_bytes(t.precision); ++k, m >>= 8) w.u8(uint8_t(m));
}

// Integers within the int32 range become int and larger ones bigint; unsigned values above
// INT64_MAX throw in cell_int. Floats become float, booleans bit and JSON binary varbinary(8000).
// Strings and anything else become nvarchar(4000), which payload_of then reads as text.
TypeSpec infer_variant(const json& v) {
  if (v.is_boolean()) return parse_type("bit");
  if (v.is_number_integer() || v.is_number_unsigned()) {
    int64_t x = cell_int(v);
    return parse_type(x >= INT32_MIN && x <= INT32_MAX ? "int" : "bigint");
  }
  if (v.is_number_float()) return parse_type("float");
  if (v.is_binary()) return parse_type("varbinary(8000)");
  return parse_type("nvarchar(4000)");
}

// A null cell, or a typed object whose value is null or missing, is written as length 0 with no
// body.
void encode_variant(Writer& w, const json& cell) {
  if (is_null(cell)) {
    w.u32(0);
    return;
  }
  TypeSpec base;
  json v = cell;
  if (cell.is_object() && cell.contains("type")) {
    base = parse_type(cell.at("type").get<std::string>());
    v = cell.value("value", json());
    if (is_null(v)) {
      w.u32(0);
      return;
    }
  } else {
    base = infer_variant(cell);
  }
  // Each case writes the base type token, then the count of property bytes, the properties, then
  // the value. Fixed-size types have 0 property bytes; decimals carry precision and scale;
  // datetime2 its scale; text five collation bytes plus a 2-byte max length; binary the 2-byte max
  // length.
  Writer b;
  switch (base.type) {
    case SqlType::TinyInt: b.u8(0x30); b.u8(0); b.u8(uint8_t(cell_int(v))); break;
    case SqlType::SmallInt: b.u8(0x34); b.u8(0); b.u16(uint16_t(cell_int(v))); break;
    case SqlType::Int: b.u8(0x38); b.u8(0); b.u32(uint32_t(cell_int(v))); break;
    case SqlType::BigInt: b.u8(0x7F); b.u8(0); b.u64(uint64_t(cell_int(v))); break;
    case SqlType::Bit: b.u8(0x32); b.u8(0); b.u8(cell_int(v) ? 1 : 0); break;
    case SqlType::Real: {
      float f = float(cell_double(v));
      uint32_t u;
      memcpy(&u, &f, 4);
      b.u8(0x3B); b.u8(0); b.u32(u);
      break;
    }
    case SqlType::Float: {
      double f = cell_double(v);
      uint64_t u;
      memcpy(&u, &f, 8);
      b.u8(0x3E); b.u8(0); b.u64(u);
      break;
    }
    case SqlType::Decimal: case SqlType::Numeric:
      b.u8(base.type == SqlType::Decimal ? 0x6A : 0x6C); b.u8(2);
      b.u8(uint8_t(base.precision)); b.u8(uint8_t(base.scale));
      write_decimal_body(b, base, v);
      break;
    case SqlType::DateTime: b.u8(0x3D); b.u8(0); write_legacy_datetime(b, cell_datetime(v)); break;
    case SqlType::DateTime2: b.u8(0x2A); b.u8(1); b.u8(uint8_t(base.scale)); write_datetime2(b, cell_datetime(v), base.scale); break;
    case SqlType::Date: b.u8(0x28); b.u8(0); b.le(uint64_t(cell_datetime(v).days), 3); break;
    case SqlType::Char: case SqlType::VarChar: case SqlType::NChar: case SqlType::NVarChar: {
      if (base.is_max()) throw std::invalid_argument("sql_variant cannot hold (max) values");
      Bytes p = payload_of(base, v);
      b.u8(type_byte(base)); b.u8(7); b.raw(base.collation.bytes, 5);
      // The max length is in bytes, so nvarchar(10) writes 20.
      b.u16(uint16_t(base.length * (is_wide(base.type) ? 2 : 1)));
      b.raw(p);
      break;
    }
    case SqlType::Binary: case SqlType::VarBinary: {
      if (base.is_max()) throw std::invalid_argument("sql_variant cannot hold (max) values");
      Bytes p = payload_of(base, v);
      b.u8(type_byte(base)); b.u8(2); b.u16(uint16_t(base.length)); b.raw(p);
      break;
    }
    case SqlType::Variant: throw std::invalid_argument("sql_variant cannot hold sql_variant");
  }
  w.u32(uint32_t(b.size()));
  w.raw(b.bytes());
}

}  // namespace

// Names are compared after lower(), and an empty name or the default one returns the Collation
// defaults. The hex form needs "hex:", ten hex digits at positions 4-13, '/' at 14 and at least
// one character after it. The code page is read from `name` as passed, after its first '/', so its
// case is kept.
Collation collation_by_name(std::string_view name) {
  std::string n = lower(name);
  Collation c;
  auto set = [&](std::initializer_list<uint8_t> b, const char* cp) {
    std::copy(b.begin(), b.end(), c.bytes);
    c.codepage = cp;
  };
  if (n.empty() || n == "sql_latin1_general_cp1_ci_as") return c;
  if (n == "latin1_general_ci_as") set({0x09, 0x04, 0xD0, 0x00, 0x00}, "CP1252");
  else if (n == "cyrillic_general_ci_as") set({0x19, 0x04, 0xD0, 0x00, 0x00}, "CP1251");
  else if (n == "greek_ci_as") set({0x08, 0x04, 0xD0, 0x00, 0x00}, "CP1253");
  else if (n.rfind("hex:", 0) == 0 && n.size() > 15 && n[14] == '/') {
    Bytes b = unhex(n.substr(4, 10));
    std::copy(b.begin(), b.end(), c.bytes);
    c.codepage = std::string(name.substr(name.find('/') + 1));
  } else {
    throw std::invalid_argument("unknown collation " + std::string(name));
  }
  return c;
}

// The whitespace-free text splits into a base name and comma-separated arguments. The loop runs
// until i passes inner.size(), so a trailing comma or empty parentheses yields an empty argument
// that num() rejects: "decimal(18,)" throws.
TypeSpec parse_type(std::string_view text, const Collation& collation) {
  std::string s = lower(text);
  std::string base = s.substr(0, s.find('('));
  std::vector<std::string> args;
  if (auto p = s.find('('); p != std::string::npos) {
    if (s.back() != ')') throw std::invalid_argument("bad type " + std::string(text));
    std::string inner = s.substr(p + 1, s.size() - p - 2);
    for (size_t i = 0; i <= inner.size();) {
      size_t j = inner.find(',', i);
      if (j == std::string::npos) j = inner.size();
      args.push_back(inner.substr(i, j - i));
      i = j + 1;
    }
  }
  auto it = std::find_if(std::begin(kNames), std::end(kNames), [&](const Named& n) { return base == n.name; });
  if (it == std::end(kNames)) throw std::invalid_argument("unknown type " + std::string(text));
  TypeSpec t;
  t.type = it->type;
  t.collation = collation;
  // A missing argument, or one stoi cannot read, becomes the message naming this type text.
  auto num = [&](size_t i) {
    try {
      return std::stoi(args.at(i));
    } catch (const std::exception&) {
      throw std::invalid_argument("bad type argument in " + std::string(text));
    }
  };
  // Only variable types accept max (length -1); "char(max)" reaches num("max") and throws. Without
  // an argument, fixed types get length 1 and variable ones 4000. Lengths must lie in 1..4000 for
  // n-types and 1..8000 otherwise.
  if (is_text(t.type) || is_binary(t.type)) {
    if (args.size() > 1) throw std::invalid_argument("bad type " + std::string(text));
    bool fixed = t.type == SqlType::Char || t.type == SqlType::NChar || t.type == SqlType::Binary;
    if (!args.empty() && args[0] == "max" && !fixed) {
      t.length = -1;
    } else {
      t.length = args.empty() ? (fixed ? 1 : 4000) : num(0);
      int cap = is_wide(t.type) ? 4000 : 8000;
      if (t.length < 1 || t.length > cap) throw std::invalid_argument("bad length in " + std::string(text));
    }
  } else if (t.type == SqlType::Decimal || t.type == SqlType::Numeric) {
    // Defaults to (18,0). Precision lies in 1..38 and scale in 0..precision.
    t.precision = args.empty() ? 18 : num(0);
    t.scale = args.size() > 1 ? num(1) : 0;
    if (args.size() > 2 || t.precision < 1 || t.precision > 38 || t.scale < 0 || t.scale > t.precision)
      throw std::invalid_argument("bad precision/scale in " + std::string(text));
  } else if (t.type == SqlType::DateTime2) {
    t.scale = args.empty() ? 7 : num(0);
    if (args.size() > 1 || t.scale < 0 || t.scale > 7) throw std::invalid_argument("bad scale in " + std::string(text));
  } else if (t.type == SqlType::Float) {
    // float(n) with n up to 24 becomes Real, and name() then prints "real".
    int bits = args.empty() ? 53 : num(0);
    if (bits <= 24) t.type = SqlType::Real;
  } else if (!args.empty()) {
    throw std::invalid_argument("type takes no arguments: " + std::string(text));
  }
  return t;
}

// Text and binary always show a length or max, decimals show both numbers, and datetime2 shows its
// scale.
std::string TypeSpec::name() const {
  std::string n;
  for (const auto& k : kNames)
    if (k.type == type) n = k.name;
  if (is_text(type) || is_binary(type)) return n + "(" + (is_max() ? std::string("max") : std::to_string(length)) + ")";
  if (type == SqlType::Decimal || type == SqlType::Numeric)
    return n + "(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
  if (type == SqlType::DateTime2) return n + "(" + std::to_string(scale) + ")";
  return n;
}

// After the token, the integer types, bit, real, float and datetime write their byte size.
// Decimals write mantissa bytes plus the sign byte, then precision and scale. datetime2 writes its
// scale; date adds nothing. Text and binary write their maximum length in bytes (doubled for
// n-types) or the (max) marker, and text adds its 5 collation bytes.
void encode_type_info(Writer& w, const TypeSpec& t) {
  w.u8(type_byte(t));
  switch (t.type) {
    case SqlType::TinyInt: case SqlType::SmallInt: case SqlType::Int: case SqlType::BigInt:
      w.u8(uint8_t(int_size(t.type)));
      break;
    case SqlType::Bit: w.u8(1); break;
    case SqlType::Real: w.u8(4); break;
    case SqlType::Float: w.u8(8); break;
    case SqlType::Decimal: case SqlType::Numeric:
      w.u8(uint8_t(decimal_bytes(t.precision) + 1));
      w.u8(uint8_t(t.precision));
      w.u8(uint8_t(t.scale));
      break;
    case SqlType::DateTime: w.u8(8); break;
    case SqlType::DateTime2: w.u8(uint8_t(t.scale)); break;
    case SqlType::Date: break;
    case SqlType::Char: case SqlType::VarChar: case SqlType::NChar: case SqlType::NVarChar:
      if (t.is_max()) w.raw(kPlpMax, 2);
      else w.u16(uint16_t(t.length * (is_wide(t.type) ? 2 : 1)));
      w.raw(t.collation.bytes, 5);
      break;
    case SqlType::Binary: case SqlType::VarBinary:
      if (t.is_max()) w.raw(kPlpMax, 2);
      else w.u16(uint16_t(t.length));
      break;
    case SqlType::Variant: w.u32(8009); break;
  }
}

// Fixed-size types write a length byte and the value, or a lone 0 for null. Non-(max) text and
// binary write a 2-byte length, 0xFFFF for null. (max) values go through write_plp, or write the
// all-ones 8-byte length when null.
void encode_value(Writer& w, const TypeSpec& t, const json& v, uint64_t textsize) {
  const bool null = is_null(v);
  switch (t.type) {
    case SqlType::TinyInt: case SqlType::SmallInt: case SqlType::Int: case SqlType::BigInt: {
      if (null) return w.u8(0);
      int64_t x = cell_int(v);
      int n = int_size(t.type);
      if (n < 8) {
        // TinyInt is unsigned 0..255, and the signed ranges follow from the size: SmallInt (n=2)
        // gives -32768..32767. BigInt needs no check. The value is written little-endian in n
        // bytes, so -1 as smallint is FF FF.
        int64_t lo = n == 1 ? 0 : -(int64_t(1) << (8 * n - 1)), hi = n == 1 ? 255 : (int64_t(1) << (8 * n - 1)) - 1;
        if (x < lo || x > hi) throw std::invalid_argument("value out of range for " + t.name());
      }
      w.u8(uint8_t(n));
      w.le(uint64_t(x), n);
      return;
    }
    case SqlType::Bit:
      if (null) return w.u8(0);
      w.u8(1);
      w.u8(cell_int(v) ? 1 : 0);
      return;
    case SqlType::Real: {
      if (null) return w.u8(0);
      float f = float(cell_double(v));
      uint32_t u;
      memcpy(&u, &f, 4);
      w.u8(4);
      w.u32(u);
      return;
    }
    case SqlType::Float: {
      if (null) return w.u8(0);
      double f = cell_double(v);
      uint64_t u;
      memcpy(&u, &f, 8);
      w.u8(8);
      w.u64(u);
      return;
    }
    case SqlType::Decimal: case SqlType::Numeric:
      if (null) return w.u8(0);
      w.u8(uint8_t(decimal_bytes(t.precision) + 1));
      write_decimal_body(w, t, v);
      return;
    case SqlType::DateTime:
      if (null) return w.u8(0);
      w.u8(8);
      write_legacy_datetime(w, cell_datetime(v));
      return;
    case SqlType::DateTime2:
      if (null) return w.u8(0);
      w.u8(uint8_t(time_bytes(t.scale) + 3));
      write_datetime2(w, cell_datetime(v), t.scale);
      return;
    case SqlType::Date:
      if (null) return w.u8(0);
      w.u8(3);
      w.le(uint64_t(cell_datetime(v).days), 3);
      return;
    case SqlType::Variant:
      return encode_variant(w, v);
    default:
      break;
  }
  // Text and binary.
  if (t.is_max()) {
    if (null) return w.u64(kPlpNull);
    // This callback always returns true, so write_plp cannot stop early here.
    write_plp(t, plp_payload(t, v), textsize, [&w](const uint8_t* p, size_t n) {
      w.raw(p, n);
      return true;
    });
    return;
  }
  if (null) return w.u16(0xFFFF);
  Bytes p = payload_of(t, v);
  w.u16(uint16_t(p.size()));
  w.raw(p);
}

bool is_null(const json& v) { return v.is_null(); }

namespace {
// Returns the unit of a {"repeat": ..., "count": N} object and sets count, which is 1 when absent.
// Any other value returns JSON null, so a null unit counts as no repeat. At most 2^28 copies are
// allowed.
json repeat_of(const json& v, size_t& count) {
  if (!v.is_object() || !v.contains("repeat")) return json();
  count = v.value("count", size_t(1));
  if (count > (size_t(1) << 28)) throw std::invalid_argument("repeat count too large");
  return v.at("repeat");
}
}  // namespace

// A repeat's unit may itself be a repeat object, since this recurses on it. A count of 0 yields no
// bytes.
Bytes cell_bytes(const json& v) {
  if (v.is_binary()) return Bytes(v.get_binary().begin(), v.get_binary().end());
  size_t count = 0;
  if (json unit = repeat_of(v, count); !unit.is_null()) {
    Bytes u = cell_bytes(unit), out;
    out.reserve(u.size() * count);
    for (size_t i = 0; i < count; ++i) out.insert(out.end(), u.begin(), u.end());
    return out;
  }
  if (v.is_string()) return unhex(v.get<std::string>());
  throw std::invalid_argument("a binary cell must be \"0x...\" text: " + v.dump());
}

// Numbers and booleans become their JSON text, so 12 gives "12" and true gives "true". Repeats
// recurse as in cell_bytes.
std::string cell_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  size_t count = 0;
  if (json unit = repeat_of(v, count); !unit.is_null()) {
    std::string u = cell_text(unit), out;
    out.reserve(u.size() * count);
    for (size_t i = 0; i < count; ++i) out += u;
    return out;
  }
  if (v.is_number() || v.is_boolean()) return v.dump();
  throw std::invalid_argument("not a text cell: " + v.dump());
}

PlpPayload plp_payload(const TypeSpec& t, const json& v) {
  size_t count = 0;
  // Only a string or binary unit is kept with its count. Any other cell, including a repeat of a
  // repeat or of a number, is expanded whole by payload_of with count 1.
  if (json unit = repeat_of(v, count); !unit.is_null() && (unit.is_string() || unit.is_binary())) {
    // The unit is a whole value of its own, so its encoding repeated is the value's.
    return PlpPayload{payload_of(t, unit), count};
  }
  return PlpPayload{payload_of(t, v), 1};
}

bool write_plp(const TypeSpec& t, const PlpPayload& p, uint64_t textsize,
               const std::function<bool(const uint8_t*, size_t)>& put) {
  // n-types round textsize down to even so no UTF-16 code unit is split: 4097 becomes 4096.
  uint64_t total = std::min(p.size(), is_wide(t.type) ? textsize & ~uint64_t(1) : textsize);
  Writer head;
  head.u64(total);
  if (!put(head.bytes().data(), head.size())) return false;
  // Chunks well below the packet size would be realistic too; any split is legal. The
  // chunks are cut from a block of whole units, so each is one slice of it.
  constexpr size_t kChunk = 16000;
  const size_t u = p.unit.size();
  Bytes block;
  // total > 0 implies a non-empty unit, so this fill loop ends and at % u is defined. The block
  // holds whole units and at least kChunk + u bytes, so a chunk starting at at % u (below u) and
  // at most kChunk long stays inside it and equals the payload at offset at.
  if (p.count > 1 && total > 0) {
    while (block.size() < kChunk + u) block.insert(block.end(), p.unit.begin(), p.unit.end());
  }
  // With one copy, chunks are cut straight from the unit at offset at; total never exceeds its
  // size.
  const Bytes& from = block.empty() ? p.unit : block;
  for (uint64_t at = 0; at < total;) {
    const size_t k = size_t(std::min<uint64_t>(kChunk, total - at));
    Writer len;
    len.u32(uint32_t(k));
    if (!put(len.bytes().data(), len.size())) return false;
    if (!put(from.data() + (block.empty() ? at : at % u), k)) return false;
    at += k;
  }
  // A zero-length chunk ends the value.
  Writer end;
  end.u32(0);
  return put(end.bytes().data(), end.size());
}

}  // namespace qz::tdssim
