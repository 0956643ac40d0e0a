/*
 * Turns the payload of a TDS SQL batch or RPC request into text or an RpcCall. Both entry points
 * first step over an ALL_HEADERS block when its length looks plausible. All decoding then moves
 * one Reader forward through the bytes, so each step must consume exactly what the wire holds.
 * parse_rpc reads the procedure, then each parameter's name, status and type byte, and read_typed
 * reads the TYPE_INFO and value together into a type name and a JSON value. A sql_variant is
 * decoded by rebuilding its base value in the layout read_typed expects and running read_typed
 * again on that copy.
 */
#include "params.h"

#include <cstring>

#include "values.h"

namespace qz::tdssim {

using nlohmann::json;

namespace {

// ALL_HEADERS: present from TDS 7.2 on, a total length that covers itself.
void skip_all_headers(Reader& r, const Bytes& payload) {
  // Shorter payloads have no room for the length, so the reader stays at offset 0.
  if (payload.size() < 4) return;
  // Little-endian 32-bit total; the top byte is widened before the 24-bit shift so a high bit does
  // not land in a signed int.
  uint32_t total = uint32_t(payload[0] | payload[1] << 8 | payload[2] << 16 | uint32_t(payload[3]) << 24);
  // A total below 4, past the payload end, or 1024 and up is taken as no header block, and the
  // whole payload stays the body.
  if (total >= 4 && total <= payload.size() && total < 1024) r.skip(total);
}

std::string codepage_of(const uint8_t coll[5]) {
  // The locale id is the first two bytes plus the low nibble of the third; only its low 16 bits
  // pick the code page, and any id not listed falls back to CP1252.
  uint32_t lcid = uint32_t(coll[0] | coll[1] << 8 | (coll[2] & 0x0F) << 16);
  switch (lcid & 0xFFFF) {
    case 0x0419: case 0x0402: case 0x0422: return "CP1251";
    case 0x0408: return "CP1253";
    case 0x0415: case 0x0405: case 0x040E: return "CP1250";
    case 0x041F: return "CP1254";
    default: return "CP1252";
  }
}

std::string hex_value(const Bytes& b) { return "0x" + hex(b.data(), b.size()); }

// A PLP value; returns false for NULL.
bool read_plp(Reader& r, Bytes& out) {
  // The 8-byte total is not used for sizing; all ones marks NULL, otherwise the data is the chunks
  // that follow.
  uint64_t total = r.u64();
  if (total == ~uint64_t(0)) return false;
  out.clear();
  for (;;) {
    // Each chunk has a 32-bit length and a zero length ends the value, so an empty non-NULL value
    // yields an empty out.
    uint32_t n = r.u32();
    if (n == 0) break;
    Bytes chunk = r.take(n);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return true;
}

int64_t sign_extend(uint64_t v, int bytes) {
  // Copies the top bit of the low `bytes` bytes into all higher bits: v = 0xFFFE with bytes = 2
  // has bit 15 set and gives -2; 8-byte values pass unchanged.
  if (bytes < 8 && (v >> (8 * bytes - 1)) & 1) v |= ~uint64_t(0) << (8 * bytes);
  return int64_t(v);
}

std::string int_name(int size) {
  return size == 1 ? "tinyint" : size == 2 ? "smallint" : size == 4 ? "int" : "bigint";
}

json int_value(uint64_t raw, int size) {
  // Size 1 stays unsigned (0 to 255); 2, 4 and 8 byte values are sign-extended.
  return size == 1 ? json(int64_t(raw & 0xFF)) : json(sign_extend(raw, size));
}

json float_value(uint64_t raw, int size) {
  if (size == 4) {
    float f;
    uint32_t u = uint32_t(raw);
    memcpy(&f, &u, 4);
    return double(f);
  }
  double d;
  memcpy(&d, &raw, 8);
  return d;
}

json decimal_value(Reader& r, int len, int scale) {
  DecimalValue d;
  // The first byte is the sign, 0 meaning negative; the len-1 bytes after it are the magnitude,
  // least significant first, packed into a 128-bit mantissa.
  d.negative = r.u8() == 0;
  for (int k = 0; k < len - 1; ++k) d.mantissa |= (unsigned __int128)r.u8() << (8 * k);
  return format_decimal(d, scale);
}

json legacy_datetime(Reader& r) {
  // Days relative to kDays1900, which may be negative, then time in 1/300 s units. Multiplying
  // before dividing keeps precision: t300 = 300 gives 300*100000/3 = 10000000 ticks, one second at
  // 100 ns per tick.
  int32_t days = int32_t(r.u32());
  uint32_t t300 = r.u32();
  DateTimeValue v{kDays1900 + days, int64_t(t300) * 100000 / 3};
  return format_datetime(v, 3);
}

json time_value(Reader& r, int scale, DateTimeValue& v) {
  // The time field is 3 bytes for scale 0-2, 4 for 3-4 and 5 for 5-7; units are then scaled up to
  // 7 digits, so scale 3 with raw 12345 gives 123450000 ticks. Only v.ticks carries the result;
  // the returned json is empty.
  int n = scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
  int64_t units = int64_t(r.le(n));
  for (int k = scale; k < 7; ++k) units *= 10;
  v.ticks = units;
  return json();
}

json guid_value(const Bytes& b) {
  char buf[40];
  // The first three groups are stored little-endian and printed byte-reversed, the last eight
  // bytes in order: bytes 00 01 .. 0F print as 03020100-0504-0706-0809-0A0B0C0D0E0F.
  snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2], b[1],
           b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

void read_variant(Reader& r, RpcParam& p);

// Reads TYPE_INFO, then the value, into p.type / p.value.
void read_typed(Reader& r, RpcParam& p, uint8_t t) {
  // Fixed-length types read the value right after the type byte with no length; the other branches
  // read TYPE_INFO first. When a branch returns before setting p.value, it stays JSON null, which
  // is how NULL is reported.
  switch (t) {
    case 0x30: p.type = "tinyint"; p.value = int_value(r.u8(), 1); return;
    case 0x34: p.type = "smallint"; p.value = int_value(r.u16(), 2); return;
    case 0x38: p.type = "int"; p.value = int_value(r.u32(), 4); return;
    case 0x7F: p.type = "bigint"; p.value = int_value(r.u64(), 8); return;
    case 0x32: p.type = "bit"; p.value = r.u8() != 0; return;
    case 0x3B: p.type = "real"; p.value = float_value(r.u32(), 4); return;
    case 0x3E: p.type = "float"; p.value = float_value(r.u64(), 8); return;
    case 0x3D: p.type = "datetime"; p.value = legacy_datetime(r); return;
    case 0x26: case 0x68: case 0x6D: case 0x6E: case 0x6F: case 0x24: {
      // Declared size, then actual length, where 0 means NULL; the type name follows the declared
      // size, the decoding the actual length.
      int size = r.u8();
      int len = r.u8();
      p.type = t == 0x26 ? int_name(size) : t == 0x68 ? "bit" : t == 0x6D ? (size == 4 ? "real" : "float")
             : t == 0x6E ? "money" : t == 0x6F ? (size == 4 ? "smalldatetime" : "datetime") : "uniqueidentifier";
      if (len == 0) return;
      if (t == 0x26) p.value = int_value(r.le(len), len);
      else if (t == 0x68) p.value = r.u8() != 0;
      else if (t == 0x6D) p.value = float_value(r.le(len), len);
      else if (t == 0x6E) {
        // Money is in ten-thousandths; the 8-byte form sends the signed high 32 bits first.
        // Splitting into sign and magnitude lets format_decimal print 4 decimals: -12345 becomes
        // negative with magnitude 12345.
        int64_t cents = len == 4 ? int32_t(r.u32()) : [&] { int64_t hi = int32_t(r.u32()); return hi << 32 | r.u32(); }();
        DecimalValue d{cents < 0, (unsigned __int128)(cents < 0 ? -cents : cents)};
        p.value = format_decimal(d, 4);
      } else if (t == 0x6F && len == 4) {
        uint16_t days = r.u16(), mins = r.u16();
        // Unsigned days since kDays1900 and minutes; 600000000 ticks of 100 ns make one minute.
        p.value = format_datetime({kDays1900 + days, int64_t(mins) * 600000000}, 0);
      } else if (t == 0x6F) p.value = legacy_datetime(r);
      else p.value = guid_value(r.take(16));
      return;
    }
    case 0x6A: case 0x6C: {
      // The maximum length byte is skipped; precision and scale alone make the name, e.g.
      // decimal(18,4).
      r.u8();
      int prec = r.u8(), scale = r.u8();
      p.type = std::string(t == 0x6A ? "decimal(" : "numeric(") + std::to_string(prec) + "," + std::to_string(scale) + ")";
      int len = r.u8();
      if (len) p.value = decimal_value(r, len, scale);
      return;
    }
    case 0x28: {
      p.type = "date";
      if (r.u8() == 0) return;
      // The 3-byte day count is passed without kDays1900, unlike the legacy types; the first 10
      // characters of the text are the date.
      p.value = format_datetime({int64_t(r.le(3)), 0}, 0).substr(0, 10);
      return;
    }
    case 0x29: case 0x2A: case 0x2B: {
      int scale = r.u8();
      p.type = std::string(t == 0x29 ? "time(" : t == 0x2A ? "datetime2(" : "datetimeoffset(") + std::to_string(scale) + ")";
      if (r.u8() == 0) return;
      DateTimeValue v;
      // Wire order: time, then for datetime2 and datetimeoffset a 3-byte date, then for
      // datetimeoffset a signed minute offset.
      time_value(r, scale, v);
      if (t == 0x29) {
        p.value = format_datetime(v, scale).substr(11);
        return;
      }
      v.days = int64_t(r.le(3));
      std::string s = format_datetime(v, scale);
      if (t == 0x2B) {
        int16_t off = int16_t(r.u16());
        char buf[16];
        // An offset of -330 minutes prints as " -05:30", after " UTC".
        snprintf(buf, sizeof buf, " %c%02d:%02d", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
        s += " UTC";
        s += buf;
      }
      p.value = s;
      return;
    }
    case 0xA5: case 0xAD: case 0xA7: case 0xAF: case 0xE7: case 0xEF: {
      uint16_t maxlen = r.u16();
      uint8_t coll[5] = {};
      // Character types carry a 5-byte collation after the maximum length; binary types do not.
      // Wide types are UTF-16LE.
      bool text = t != 0xA5 && t != 0xAD, wide = t == 0xE7 || t == 0xEF;
      if (text) memcpy(coll, r.take(5).data(), 5);
      const char* base = t == 0xA5 ? "varbinary" : t == 0xAD ? "binary" : t == 0xA7 ? "varchar" : t == 0xAF ? "char"
                       : t == 0xE7 ? "nvarchar" : "nchar";
      bool plp = maxlen == 0xFFFF;
      // The maximum length is in bytes, so nvarchar with 8000 prints nvarchar(4000); 0xFFFF prints
      // max and switches to PLP reading.
      p.type = std::string(base) + "(" + (plp ? std::string("max") : std::to_string(wide ? maxlen / 2 : maxlen)) + ")";
      Bytes data;
      if (plp) {
        if (!read_plp(r, data)) return;
      } else {
        uint16_t len = r.u16();
        // For the non-max forms, a 16-bit length of 0xFFFF means NULL.
        if (len == 0xFFFF) return;
        data = r.take(len);
      }
      if (!text) p.value = hex_value(data);
      else if (wide) p.value = utf16le_to_utf8(data.data(), data.size());
      else p.value = codepage_to_utf8(data.data(), data.size(), codepage_of(coll));
      return;
    }
    case 0x22: case 0x23: case 0x63: {
      // The 32-bit maximum length is skipped; the actual length is also 32-bit, with all ones
      // meaning NULL.
      r.u32();
      uint8_t coll[5] = {};
      if (t != 0x22) memcpy(coll, r.take(5).data(), 5);
      p.type = t == 0x22 ? "image" : t == 0x23 ? "text" : "ntext";
      uint32_t len = r.u32();
      if (len == 0xFFFFFFFF) return;
      Bytes data = r.take(len);
      p.value = t == 0x22 ? json(hex_value(data)) : t == 0x63 ? json(utf16le_to_utf8(data.data(), data.size()))
                          : json(codepage_to_utf8(data.data(), data.size(), codepage_of(coll)));
      return;
    }
    case 0x62:
      // The 32-bit maximum length is skipped; p.type stays sql_variant and the value becomes an
      // object of base type and value.
      r.u32();
      p.type = "sql_variant";
      read_variant(r, p);
      return;
    default:
      throw ProtocolError("unsupported parameter type 0x" + hex(&t, 1));
  }
}

// A sql_variant parameter: its length, then the base type with its properties.
void read_variant(Reader& r, RpcParam& p) {
  // A zero total length means NULL, leaving p.value null.
  uint32_t len = r.u32();
  if (len == 0) return;
  r.need(len);
  Bytes body = r.take(len);
  Reader b(body);
  uint8_t base = b.u8();
  uint8_t props = b.u8();
  Bytes prop = b.take(props);
  size_t data_len = b.left();
  // Rebuild the base value as an ordinary typed value and decode that.
  Writer w;
  // Each case writes the bytes that read_typed reads after the type byte for this base type,
  // taking precision, scale, maximum length or collation from the properties.
  switch (base) {
    case 0x30: case 0x34: case 0x38: case 0x7F: case 0x32: case 0x3B: case 0x3E: case 0x3D:
      w.raw(b.here(), data_len);
      break;
    case 0x6A: case 0x6C:
      // 17 fills the maximum-length byte that read_typed skips.
      w.u8(17); w.raw(prop); w.u8(uint8_t(data_len)); w.raw(b.here(), data_len);
      break;
    case 0x28: w.u8(uint8_t(data_len)); w.raw(b.here(), data_len); break;
    case 0x29: case 0x2A: case 0x2B: w.raw(prop); w.u8(uint8_t(data_len)); w.raw(b.here(), data_len); break;
    case 0xA5: case 0xAD: case 0xA7: case 0xAF: case 0xE7: case 0xEF:
      w.raw(prop); w.u16(uint16_t(data_len)); w.raw(b.here(), data_len);
      break;
    case 0x24: w.u8(16); w.u8(uint8_t(data_len)); w.raw(b.here(), data_len); break;
    default:
      throw ProtocolError("unsupported sql_variant base type 0x" + hex(&base, 1));
  }
  Reader inner(w.bytes());
  RpcParam q;
  // q is a separate RpcParam, so the inner decode leaves p.type as sql_variant.
  read_typed(inner, q, base);
  p.value = json{{"type", q.type}, {"value", q.value}};
}

}  // namespace

std::string proc_name(uint16_t id) {
  static const char* names[] = {"",           "sp_cursor",        "sp_cursoropen",  "sp_cursorprepare",
                                "sp_cursorexecute", "sp_cursorprepexec", "sp_cursorunprepare", "sp_cursorfetch",
                                "sp_cursoroption",  "sp_cursorclose",    "sp_executesql",      "sp_prepare",
                                "sp_execute",       "sp_prepexec",       "sp_prepexecrpc",     "sp_unprepare"};
  // Id 0 gives an empty name; ids 16 and up give "proc#" and the number.
  return id < std::size(names) ? names[id] : "proc#" + std::to_string(id);
}

std::vector<std::string> declared_names(const std::string& declared) {
  std::vector<std::string> names;
  int depth = 0;
  bool at_start = true;
  std::string cur;
  for (char c : declared) {
    // Depth counts parentheses so commas inside a type, as in DECIMAL(10,2), do not split.
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth == 0 && c == ',') {
      names.push_back(cur);
      cur.clear();
      at_start = true;
      continue;
    }
    // Leading whitespace is skipped; the first whitespace after the name ends it, and the type is
    // ignored until the next top-level comma. Trace: "@P1 INT,@P2 DECIMAL(10,2)" gives @P1 and
    // @P2.
    if (at_start && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      if (!cur.empty()) at_start = false;
      continue;
    }
    if (at_start) cur += c;
  }
  // A trailing comma adds no empty name, but ",," in the middle does; empty input gives an empty
  // list.
  if (!cur.empty()) names.push_back(cur);
  return names;
}

std::string parse_sql_batch(const Bytes& payload) {
  Reader r(payload);
  skip_all_headers(r, payload);
  // Two bytes per character; an odd last byte is not read.
  return r.ucs2(r.left() / 2);
}

RpcCall parse_rpc(const Bytes& payload) {
  Reader r(payload);
  skip_all_headers(r, payload);
  RpcCall c;
  uint16_t n = r.u16();
  // 0xFFFF means a numeric procedure id follows instead of a name; otherwise proc_id stays 0.
  if (n == 0xFFFF) {
    c.proc_id = r.u16();
    c.proc = proc_name(c.proc_id);
  } else {
    c.proc = r.ucs2(n);
  }
  r.u16();  // option flags
  while (!r.done()) {
    uint8_t first = *r.here();
    if (first == 0x80 || first == 0xFF || first == 0xFE) break;  // next RPC of a batch: not simulated
    RpcParam p;
    p.name = r.ucs2(r.u8());
    // Bit 0 of the status byte marks an output parameter.
    p.output = (r.u8() & 0x01) != 0;
    read_typed(r, p, r.u8());
    c.params.push_back(std::move(p));
  }
  return c;
}

}  // namespace qz::tdssim
