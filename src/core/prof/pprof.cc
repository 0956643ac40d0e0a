/*
 * Turns a ProfileData into the gzip-compressed perftools.profiles protocol buffer, and /proc maps
 * text into the executable mappings that go with it. Proto collects wire-format bytes; each nested
 * message is built in its own Proto and appended as a length-delimited field. Strings hands out
 * string-table indices in the order strings are first met. EncodeProto writes the samples first,
 * giving each distinct address a location id. It then symbolises every address in one call and
 * writes the mappings that hold a location, the locations, the functions and the header fields.
 * The string table comes last, once every index is known.
 */
#include "core/prof/pprof.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "kit/panic.h"

namespace qz::prof {
namespace {

// --- protocol-buffer writer ---------------------------------------------------------------

class Proto {
 public:
  // Seven bits per byte, lowest first, with the high bit set on every byte but the last; for
  // example, 300 becomes 0xAC 0x02.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // The key is field << 3 | wire type, where wire 0 is a varint and wire 2 is length-delimited;
  // for example, field 2 with wire 2 gives 0x12.
  void tag(int field, int wire) { varint((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire)); }
  // int64 and uint64 fields; zero is the default and is left out, as protobuf writers do.
  void num(int field, uint64_t v) {
    if (v == 0) return;
    tag(field, 0);
    varint(v);
  }
  // A negative value is reinterpreted as uint64 and so takes ten bytes, the usual protobuf
  // encoding of int64.
  void snum(int field, int64_t v) { num(field, static_cast<uint64_t>(v)); }
  void boolean(int field, bool v) { num(field, v ? 1 : 0); }
  void bytes(int field, std::string_view b) {
    tag(field, 2);
    varint(b.size());
    out_.append(b);
  }
  void message(int field, const Proto& m) { bytes(field, m.out_); }
  template <typename T>
  void packed(int field, const std::vector<T>& vs) {
    // An empty list writes no field at all, not even a zero-length one.
    if (vs.empty()) return;
    Proto p;
    for (T v : vs) p.varint(static_cast<uint64_t>(v));
    bytes(field, p.out_);
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// Field numbers of perftools.profiles.
enum ProfileField {
  kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5, kStringTable = 6,
  kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11, kPeriod = 12, kComment = 13, kDefaultSampleType = 14,
};

class Strings {
 public:
  // Index 0 must be the empty string in a pprof string table, so it is taken first.
  Strings() { index(""); }
  int64_t index(const std::string& s) {
    // A repeated string keeps its first index; for example, "", "cpu", "cpu" get 0, 1 and 1.
    auto [it, fresh] = ids_.try_emplace(s, static_cast<int64_t>(order_.size()));
    if (fresh) order_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& all() const { return order_; }

 private:
  std::unordered_map<std::string, int64_t> ids_;
  std::vector<std::string> order_;
};

Proto value_type(Strings& st, const ValueType& v) {
  Proto p;
  p.snum(1, st.index(v.type));
  p.snum(2, st.index(v.unit));
  return p;
}

// The whole text must be hex digits; a trailing non-hex character or an empty text fails.
bool parse_hex(std::string_view s, uint64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

}  // namespace

std::vector<Mapping> ParseMaps(std::string_view text) {
  std::vector<Mapping> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line with no newline still gets parsed, and the loop then ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // start-limit perms offset dev inode [path]
    std::string_view f[5];
    size_t pos = 0;
    bool ok = true;
    // Reads five space-separated fields; a line with fewer is skipped, and whatever follows them,
    // spaces included, is the path.
    for (auto& x : f) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      if (pos >= line.size()) {
        ok = false;
        break;
      }
      // find returns npos when no space follows, so min clamps the end to the line length.
      size_t end = std::min(line.find(' ', pos), line.size());
      x = line.substr(pos, end - pos);
      pos = end;
    }
    if (!ok) continue;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    std::string_view path = line.substr(pos);
    size_t dash = f[0].find('-');
    Mapping m;
    if (dash == std::string_view::npos || !parse_hex(f[0].substr(0, dash), m.start) ||
        !parse_hex(f[0].substr(dash + 1), m.limit) || !parse_hex(f[2], m.offset) || m.limit <= m.start) {
      continue;
    }
    // The third permission character is 'x' only for executable mappings such as "r-xp"; all
    // others are left out.
    if (f[1].size() < 3 || f[1][2] != 'x') continue;
    m.file = std::string(path);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Mapping> ReadSelfMaps() {
  std::ifstream in("/proc/self/maps");
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseMaps(ss.str());
}

Symbolizer DefaultSymbolizer() {
  return [](const std::vector<uintptr_t>& addrs) {
    // Our addresses are exact, as symbolize_each takes them.
    std::vector<std::vector<kit::Frame>> each = kit::symbolize_each(addrs);
    for (std::vector<kit::Frame>& frames : each) {
      // A lone frame with neither function nor file means the address is unknown, so it is emptied
      // and its location gets no lines.
      if (frames.size() == 1 && frames[0].function.empty() && frames[0].file.empty()) frames.clear();
    }
    return each;
  };
}

std::string EncodeProto(const ProfileData& p, const std::vector<Mapping>& maps, const Symbolizer& sym) {
  Strings st;
  Proto out;
  for (const ValueType& v : p.sample_types) out.message(kSampleType, value_type(st, v));

  // The size()+1 argument is computed before insertion, so ids count from 1 in order of first
  // appearance, while iteration follows address order; for example, samples [0x20, 0x10] and
  // [0x10] give 0x20 id 1 and 0x10 id 2, and the locations are written as 0x10, then 0x20.
  std::map<uintptr_t, uint64_t> loc_ids;  // address -> location id, in address order
  for (const Sample& s : p.samples) {
    // Every sample must carry one value per sample type; a mismatch panics instead of writing a
    // profile pprof would reject.
    if (s.values.size() != p.sample_types.size()) kit::panic("prof: sample has the wrong number of values");
    Proto ps;
    std::vector<uint64_t> ids;
    for (uintptr_t a : s.addrs) {
      auto [it, fresh] = loc_ids.try_emplace(a, loc_ids.size() + 1);
      ids.push_back(it->second);
    }
    ps.packed(1, ids);
    ps.packed(2, s.values);
    for (const Label& l : s.labels) {
      Proto pl;
      pl.snum(1, st.index(l.key));
      // An empty str is left out; a zero num is dropped by num() itself.
      if (!l.str.empty()) pl.snum(2, st.index(l.str));
      pl.snum(3, l.num);
      if (!l.num_unit.empty()) pl.snum(4, st.index(l.num_unit));
      ps.message(3, pl);
    }
    out.message(kSample, ps);
  }

  // Only the mappings that hold a location are written; their ids count from 1.
  std::vector<uint64_t> map_id(maps.size(), 0);
  uint64_t next_map = 1;
  // The first mapping holding the address wins, and 0 means none, which num() leaves out; mapping
  // ids are handed out in address order of the locations.
  auto mapping_of = [&](uintptr_t a) -> uint64_t {
    for (size_t i = 0; i < maps.size(); ++i) {
      if (a >= maps[i].start && a < maps[i].limit) {
        if (map_id[i] == 0) map_id[i] = next_map++;
        return map_id[i];
      }
    }
    return 0;
  };

  struct FnKey {
    std::string name, file;
    bool operator<(const FnKey& o) const { return std::tie(name, file) < std::tie(o.name, o.file); }
  };
  std::map<FnKey, uint64_t> fn_ids;
  std::vector<const FnKey*> fn_order;
  bool any_symbol = false;
  std::vector<Proto> locations;
  // Every address in one call: the kit's symboliser reads the debug information once for all.
  std::vector<std::vector<kit::Frame>> frames;
  if (sym && !loc_ids.empty()) {
    std::vector<uintptr_t> addrs;
    for (const auto& [addr, id] : loc_ids) addrs.push_back(addr);
    frames = sym(addrs);
  }
  // Pads when there is no symboliser or it returns too few lists, so those addresses simply get no
  // lines.
  frames.resize(loc_ids.size());
  size_t at = 0;
  for (const auto& [addr, id] : loc_ids) {
    Proto pl;
    pl.num(1, id);
    pl.num(2, mapping_of(addr));
    pl.num(3, addr);
    for (const kit::Frame& f : frames[at++]) {
      if (f.function.empty()) continue;
      any_symbol = true;
      // Functions are keyed by name and file, so locations in the same function share one function
      // id.
      auto [it, fresh] = fn_ids.try_emplace(FnKey{f.function, f.file}, fn_ids.size() + 1);
      if (fresh) fn_order.push_back(&it->first);
      Proto line;
      line.num(1, it->second);
      line.snum(2, f.line);
      pl.message(4, line);
    }
    locations.push_back(std::move(pl));
  }

  for (size_t i = 0; i < maps.size(); ++i) {
    if (map_id[i] == 0) continue;
    Proto pm;
    pm.num(1, map_id[i]);
    pm.num(2, maps[i].start);
    pm.num(3, maps[i].limit);
    pm.num(4, maps[i].offset);
    pm.snum(5, st.index(maps[i].file));
    // Fields 7 to 10 are has_functions, has_filenames, has_line_numbers and has_inline_frames, set
    // on every written mapping when any location got a function name.
    pm.boolean(7, any_symbol);
    pm.boolean(8, any_symbol);
    pm.boolean(9, any_symbol);
    pm.boolean(10, any_symbol);
    out.message(kMapping, pm);
  }
  for (const Proto& pl : locations) out.message(kLocation, pl);
  for (const FnKey* k : fn_order) {
    Proto pf;
    pf.num(1, fn_ids[*k]);
    // The name also serves as the system name.
    pf.snum(2, st.index(k->name));
    pf.snum(3, st.index(k->name));
    pf.snum(4, st.index(k->file));
    out.message(kFunction, pf);
  }

  out.snum(kTimeNanos, p.time_nanos);
  out.snum(kDurationNanos, p.duration_nanos);
  out.message(kPeriodType, value_type(st, p.period_type));
  out.snum(kPeriod, p.period);
  std::vector<int64_t> comments;
  for (const std::string& c : p.comments) comments.push_back(st.index(c));
  // comment is a plain repeated int64: packed is what proto3 readers expect.
  out.packed(kComment, comments);
  // Left out when empty, in which case readers take the last sample type.
  if (!p.default_sample_type.empty()) out.snum(kDefaultSampleType, st.index(p.default_sample_type));
  // The string table goes last, once every index is known; field order does not matter.
  for (const std::string& s : st.all()) out.bytes(kStringTable, s);
  return out.str();
}

std::string Gzip(std::string_view bytes) {
  z_stream z{};
  // A window of 15 + 16 asks zlib for a gzip wrapper instead of a zlib header.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    kit::panic("prof: deflateInit2 failed");
  }
  // deflateBound sizes the buffer so that a single Z_FINISH call can complete the stream.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // total_out trims the buffer to the bytes actually written; it is read before deflateEnd frees
  // the stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) kit::panic("prof: deflate did not finish");
  return out;
}

std::string Encode(const ProfileData& p, const std::vector<Mapping>& maps, const Symbolizer& sym) {
  return Gzip(EncodeProto(p, maps, sym));
}

}  // namespace qz::prof
