// Byte-level helpers shared by the simulator's encoders and decoders: a growable
// little-endian writer, a bounds-checked reader and the text conversions TDS needs
// (UTF-16LE for N-types and names, a code page for collated single-byte text).
// Everything here is a plain value type; none of it is shared between threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qz::tdssim {

using Bytes = std::vector<uint8_t>;

// A malformed client message. The session answers it by closing the connection.
struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Writer {
 public:
  Bytes& bytes() { return b_; }
  size_t size() const { return b_.size(); }
  void u8(uint8_t v) { b_.push_back(v); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void u16be(uint16_t v) {
    b_.push_back(uint8_t(v >> 8));
    b_.push_back(uint8_t(v));
  }
  void u32be(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b_.push_back(uint8_t(v >> s));
  }
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(uint8_t(v >> (8 * i)));
  }
  void raw(const void* p, size_t n) {
    auto c = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
  }
  void raw(const Bytes& v) { raw(v.data(), v.size()); }
  void raw(std::string_view v) { raw(v.data(), v.size()); }
  // B_VARCHAR: a byte count of UTF-16 code units, then the text.
  void b_varchar(std::string_view utf8);
  // US_VARCHAR: the same with a 16-bit count.
  void us_varchar(std::string_view utf8);
  void patch_u16(size_t at, uint16_t v) {
    b_[at] = uint8_t(v);
    b_[at + 1] = uint8_t(v >> 8);
  }

 private:
  Bytes b_;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  explicit Reader(const Bytes& b) : Reader(b.data(), b.size()) {}
  size_t pos() const { return pos_; }
  size_t left() const { return n_ - pos_; }
  bool done() const { return pos_ >= n_; }
  void need(size_t k) const {
    if (k > left()) throw ProtocolError("truncated message");
  }
  uint8_t u8() {
    need(1);
    return p_[pos_++];
  }
  uint16_t u16() { return uint16_t(le(2)); }
  uint32_t u32() { return uint32_t(le(4)); }
  uint64_t u64() { return le(8); }
  uint16_t u16be() {
    need(2);
    uint16_t v = uint16_t(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  uint64_t le(int n) {
    need(size_t(n));
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(p_[pos_ + i]) << (8 * i);
    pos_ += size_t(n);
    return v;
  }
  Bytes take(size_t k) {
    need(k);
    Bytes v(p_ + pos_, p_ + pos_ + k);
    pos_ += k;
    return v;
  }
  void skip(size_t k) {
    need(k);
    pos_ += k;
  }
  const uint8_t* here() const { return p_ + pos_; }
  // Text of `chars` UTF-16 code units, returned as UTF-8.
  std::string ucs2(size_t chars);

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// UTF-8 <-> UTF-16LE. Invalid UTF-8 becomes U+FFFD; lone surrogates likewise.
Bytes utf8_to_utf16le(std::string_view s);
std::string utf16le_to_utf8(const uint8_t* p, size_t nbytes);

// UTF-8 <-> a single/multi-byte code page known to iconv ("CP1252", "CP1251", ...).
// Characters the code page lacks become '?'.
Bytes utf8_to_codepage(std::string_view s, const std::string& codepage);
std::string codepage_to_utf8(const uint8_t* p, size_t n, const std::string& codepage);

std::string hex(const uint8_t* p, size_t n);
// "0x..." or plain hex digits; throws std::invalid_argument on a bad digit.
Bytes unhex(std::string_view s);

}  // namespace qz::tdssim
