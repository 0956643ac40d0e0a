/*
 * Turns a posted profile back into plain structs. Gunzip inflates a single gzip member, and
 * DecodeProto walks the perftools Profile message with Reader, which throws on any varint, length
 * or wire type it can't accept. DecodeProto works in two passes: first it gathers raw ids and
 * string-table indices, then it resolves every index through the string table and checks that each
 * location, function and mapping a record names was defined. Decode chains the two, and
 * DProfile::Stack and Sum query the result. FromJsonBase64 unwraps a JSON string body into the
 * gzip bytes, and every failure is a std::runtime_error prefixed with "malformed profile: ".
 */
#include "decode.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <stdexcept>

namespace qz::prof::testing {
namespace {

[[noreturn]] void bad(const std::string& why) { throw std::runtime_error("malformed profile: " + why); }

// Cursor over one message's bytes. pos only moves forward and never passes b.size(), and a nested
// message is read by a fresh Reader over its own substring.
struct Reader {
  std::string_view b;
  size_t pos = 0;
  bool done() const { return pos >= b.size(); }
  // Little-endian base 128: each byte adds its low seven bits, and a clear high bit ends the
  // number. Bytes 0x96 0x01 give 0x16 | 1<<7 = 150. If ten bytes all still flag a continuation, it
  // throws.
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos >= b.size()) bad("varint past the end");
      uint8_t c = static_cast<uint8_t>(b[pos++]);
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    bad("varint too long");
  }
  std::string_view bytes() {
    uint64_t n = varint();
    // Compared against the bytes left rather than as pos + n, so a huge length can't wrap around.
    if (n > b.size() - pos) bad("length past the end");
    std::string_view s = b.substr(pos, n);
    pos += n;
    return s;
  }
  // Calls f(field, wire, varint value or 0, bytes or empty) for each field.
  template <typename F>
  void each(F f) {
    while (!done()) {
      uint64_t key = varint();
      // The key packs the field number above three bits of wire type: key 0x12 is field 2, wire 2.
      int field = static_cast<int>(key >> 3), wire = static_cast<int>(key & 7);
      if (wire == 0) {
        f(field, wire, varint(), std::string_view());
      } else if (wire == 2) {
        f(field, wire, 0, bytes());
      } else {
        // Only varint and length-delimited fields are read; the fixed 32- and 64-bit wire types
        // throw.
        bad("unexpected wire type " + std::to_string(wire));
      }
    }
  }
};

// Appends a repeated integer field in either encoding: one varint per key (wire 0), or a packed
// run of varints inside one length-delimited field.
template <typename T>
void repeated(int wire, uint64_t v, std::string_view b, std::vector<T>& out) {
  if (wire == 0) {
    out.push_back(static_cast<T>(v));
    return;
  }
  Reader r{b};
  while (!r.done()) out.push_back(static_cast<T>(r.varint()));
}

}  // namespace

std::string Gunzip(std::string_view gz) {
  // Checks the gzip magic bytes first, so plain or raw-deflate input fails with this message
  // rather than a zlib error.
  if (gz.size() < 2 || static_cast<uint8_t>(gz[0]) != 0x1f || static_cast<uint8_t>(gz[1]) != 0x8b) bad("not gzip");
  z_stream z{};
  // Window bits 15 + 16 make zlib expect a gzip header and trailer.
  if (inflateInit2(&z, 15 + 16) != Z_OK) bad("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // A truncated stream leaves inflate unable to progress, so it returns an error such as
    // Z_BUF_ERROR and this throws instead of looping; inflateEnd runs first to release the stream.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      bad("inflate failed");
    }
    // Appends only what this call produced: the buffer size minus the space still free.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc != Z_STREAM_END);
  // Read before inflateEnd releases the stream; input left over, such as a second gzip member, is
  // rejected.
  bool trailing = z.avail_in != 0;
  inflateEnd(&z);
  if (trailing) bad("bytes after the gzip stream");
  return out;
}

// Fields are gathered raw first because the string table may come after the records whose indices
// point into it.
DProfile DecodeProto(std::string_view bytes) {
  struct RawLabel {
    int64_t key = 0, str = 0, num = 0;
  };
  struct RawSample {
    std::vector<uint64_t> loc;
    std::vector<int64_t> val;
    std::vector<RawLabel> labels;
  };
  std::vector<std::string> strings;
  std::vector<std::pair<int64_t, int64_t>> types;
  std::pair<int64_t, int64_t> ptype{0, 0};
  std::vector<RawSample> samples;
  std::vector<std::pair<uint64_t, int64_t>> fns;  // id, name
  std::vector<std::pair<uint64_t, int64_t>> map_files;
  std::vector<int64_t> comments;
  int64_t default_type = 0;
  DProfile p;
  // Reads a ValueType message (field 1 type, field 2 unit) as string-table indices; an absent
  // field stays 0, which resolves to the empty string.
  auto value_type = [](std::string_view b) {
    std::pair<int64_t, int64_t> t{0, 0};
    Reader{b}.each([&](int f, int, uint64_t v, std::string_view) {
      if (f == 1) t.first = static_cast<int64_t>(v);
      if (f == 2) t.second = static_cast<int64_t>(v);
    });
    return t;
  };
  // Top-level Profile fields by number; unknown numbers fall to default and are skipped.
  Reader{bytes}.each([&](int f, int wire, uint64_t v, std::string_view b) {
    switch (f) {
      case 1: types.push_back(value_type(b)); break;
      case 2: {
        RawSample s;
        Reader{b}.each([&](int sf, int sw, uint64_t sv, std::string_view sb) {
          if (sf == 1) repeated(sw, sv, sb, s.loc);
          if (sf == 2) repeated(sw, sv, sb, s.val);
          if (sf == 3) {
            RawLabel l;
            // Label: key and str are string indices, while num is a plain number kept as is.
            Reader{sb}.each([&](int lf, int, uint64_t lv, std::string_view) {
              if (lf == 1) l.key = static_cast<int64_t>(lv);
              if (lf == 2) l.str = static_cast<int64_t>(lv);
              if (lf == 3) l.num = static_cast<int64_t>(lv);
            });
            s.labels.push_back(l);
          }
        });
        samples.push_back(std::move(s));
        break;
      }
      case 3: {
        uint64_t id = 0;
        DMapping m;
        int64_t file = 0;
        Reader{b}.each([&](int mf, int, uint64_t mv, std::string_view) {
          if (mf == 1) id = mv;
          if (mf == 2) m.start = mv;
          if (mf == 3) m.limit = mv;
          if (mf == 4) m.offset = mv;
          if (mf == 5) file = static_cast<int64_t>(mv);
        });
        // Mapping ids key p.mappings, so 0 and duplicates are refused before insertion; locations
        // get the same check below.
        if (id == 0 || p.mappings.count(id)) bad("mapping id 0 or repeated");
        p.mappings[id] = m;
        map_files.emplace_back(id, file);
        break;
      }
      case 4: {
        uint64_t id = 0;
        DLocation l;
        Reader{b}.each([&](int lf, int, uint64_t lv, std::string_view lb) {
          if (lf == 1) id = lv;
          if (lf == 2) l.mapping = lv;
          if (lf == 3) l.address = lv;
          // Field 4 is a Line message; only its function id is kept, in the order the lines
          // appear.
          if (lf == 4) {
            Reader{lb}.each([&](int nf, int, uint64_t nv, std::string_view) {
              if (nf == 1) l.functions.push_back(nv);
            });
          }
        });
        if (id == 0 || p.locations.count(id)) bad("location id 0 or repeated");
        p.locations[id] = l;
        break;
      }
      case 5: {
        uint64_t id = 0;
        int64_t name = 0;
        Reader{b}.each([&](int ff, int, uint64_t fv, std::string_view) {
          if (ff == 1) id = fv;
          if (ff == 2) name = static_cast<int64_t>(fv);
        });
        if (id == 0) bad("function id 0");
        fns.emplace_back(id, name);
        break;
      }
      case 6: strings.emplace_back(b); break;
      case 9: p.time_nanos = static_cast<int64_t>(v); break;
      case 10: p.duration_nanos = static_cast<int64_t>(v); break;
      case 11: ptype = value_type(b); break;
      case 12: p.period = static_cast<int64_t>(v); break;
      case 13: repeated(wire, v, b, comments); break;
      case 14: default_type = static_cast<int64_t>(v); break;
      default: break;
    }
  });
  // Index 0 must be the empty string, so an unset index resolves to "".
  if (strings.empty() || !strings[0].empty()) bad("string table must start with \"\"");
  // Every index passes this range check before use, negative ones included.
  auto str = [&](int64_t i) -> std::string {
    if (i < 0 || static_cast<size_t>(i) >= strings.size()) bad("string index " + std::to_string(i) + " out of range");
    return strings[static_cast<size_t>(i)];
  };
  for (auto [t, u] : types) p.sample_types.emplace_back(str(t), str(u));
  p.period_type = {str(ptype.first), str(ptype.second)};
  for (auto [id, file] : map_files) p.mappings[id].file = str(file);
  for (auto [id, name] : fns) p.functions[id] = str(name);
  for (int64_t c : comments) p.comments.push_back(str(c));
  p.default_sample_type = str(default_type);
  for (const auto& [id, l] : p.locations) {
    // A location may have mapping 0, meaning none; any other id must name a decoded mapping.
    if (l.mapping != 0 && !p.mappings.count(l.mapping)) bad("location refers to a missing mapping");
    for (uint64_t fn : l.functions) {
      if (!p.functions.count(fn)) bad("line refers to a missing function");
    }
  }
  for (const RawSample& s : samples) {
    // Each sample needs one value per sample type, so a value_index given to Sum means the same in
    // every sample.
    if (s.val.size() != p.sample_types.size()) bad("sample value count differs from the sample types");
    DSample d{s.loc, s.val, {}};
    for (uint64_t id : s.loc) {
      if (!p.locations.count(id)) bad("sample refers to a missing location");
    }
    for (const RawLabel& l : s.labels) d.labels.push_back(DLabel{str(l.key), str(l.str), l.num});
    p.samples.push_back(std::move(d));
  }
  return p;
}

DProfile Decode(std::string_view gz) { return DecodeProto(Gunzip(gz)); }

std::vector<std::string> DProfile::Stack(const DSample& s) const {
  std::vector<std::string> out;
  for (uint64_t id : s.locations) {
    // at() throws std::out_of_range on an unknown id; DecodeProto has already checked these ids
    // for every profile it returns.
    for (uint64_t fn : locations.at(id).functions) out.push_back(functions.at(fn));
  }
  return out;
}

int64_t DProfile::Sum(size_t value_index, std::string_view fn) const {
  int64_t total = 0;
  for (const DSample& s : samples) {
    bool match = fn.empty();
    // A sample counts once however many of its frames match, and fn is matched as a substring.
    for (const std::string& name : Stack(s)) match = match || name.find(fn) != std::string::npos;
    if (match) total += s.values.at(value_index);
  }
  return total;
}

std::string FromJsonBase64(std::string_view body) {
  if (body.size() < 2 || body.front() != '"' || body.back() != '"') bad("body is not a JSON text");
  std::string_view b64 = body.substr(1, body.size() - 2);
  // Room for three bytes per four characters, plus a spare group for input that isn't a multiple
  // of four long.
  std::string out(b64.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) bad("bad base64");
  size_t pad = 0;
  // EVP_DecodeBlock counts padded positions as zero bytes, so one or two trailing '=' are taken
  // off its length: four characters ending in "==" decode to 3 bytes, of which 1 is kept.
  if (!b64.empty() && b64.back() == '=') ++pad;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace qz::prof::testing
