// The two wire forms qz-aggregator reads.
//
// Binary record (all integers big-endian): u16 total length (these two bytes included),
// u16 number of entries, u64 host id, u32 Unix seconds, then the entries back to back, each
// a double (its 64 bits big-endian), the type letter, u8 name length n and n name bytes.
// Every entry of a record belongs to one sample. A record never exceeds its buffer's
// capacity: 508 bytes for a datagram, 7735 for the stream.
//
// Text line: "[host ]name value type", the host left out when it is 0; values in plain
// positional notation with the fewest digits that read back the same; timers (nanoseconds)
// as microseconds with the suffix "us".
//
// Pure functions over caller-owned buffers; safe from any thread on distinct buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/telemetry/telemetry.h"

namespace qz::aggregator {

inline constexpr size_t kDatagramRecordCapacity = 508;
inline constexpr size_t kStreamRecordCapacity = 7735;
inline constexpr size_t kTextDatagramCapacity = 1016;
inline constexpr size_t kRecordHeaderSize = 16;
inline constexpr size_t kEntryHeaderSize = 10;
inline constexpr size_t kMaxNameLength = 255;

// A reusable record buffer of fixed capacity.
class Binbuf {
 public:
  explicit Binbuf(size_t capacity) : data_(new uint8_t[capacity]), cap_(capacity) {}
  size_t capacity() const { return cap_; }
  size_t size() const { return len_; }
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data_.get()), len_}; }
  uint8_t* data() { return data_.get(); }
  void set_size(size_t n) { len_ = n; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t cap_;
  size_t len_ = 0;
};

struct EncodeResult {
  // Observations consumed from the front of the list: those in the record plus those left
  // out for a name longer than 255 bytes (an entry cannot carry such a name).
  size_t taken = 0;
  size_t entries = 0;  // entries in the record (0: nothing written)
  size_t skipped = 0;  // names too long, left out
};

// Writes one record at the start of `buf` holding the longest prefix of `obs` that fits.
// `taken` is 0 when even the first observation does not fit an empty record.
EncodeResult EncodeObservationsBinbuf(std::span<const telemetry::Observation> obs, Binbuf& buf);

// The same straight from a sample's points (no copies of the names), with the sample's host
// and time: what the senders use.
EncodeResult EncodeSpecimensBinbuf(std::span<const telemetry::Specimen* const> points, uint64_t host,
                                   telemetry::Ts ts, Binbuf& buf);

// Appends one text line (no '\n'). A type other than c, d, g, t panics.
void EncodeObservation(const telemetry::Observation& o, std::string& out);

}  // namespace qz::aggregator
