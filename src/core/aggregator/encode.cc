/*
 * Writes the two aggregator wire forms. EncodeRecord reserves the 16-byte header in a Binbuf, then
 * appends entries while they fit. It writes the header once the length and entry count are known.
 * Both binary entry points feed it through an accessor, so observations and specimen pointers
 * share one loop. EncodeObservation appends one text line.
 */
#include "core/aggregator/encode.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "kit/panic.h"
#include "kit/text.h"

namespace qz::aggregator {
namespace {

// Big-endian stores: the most significant byte goes first.
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline void Put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

template <typename Range, typename Get>
EncodeResult EncodeRecord(const Range& items, Get get, uint64_t host, telemetry::Ts ts, Binbuf& buf) {
  EncodeResult r;
  // An empty list or a buffer smaller than a header yields all-zero counts and leaves the buffer's
  // size unchanged.
  if (items.empty() || buf.capacity() < kRecordHeaderSize) return r;
  uint8_t* p = buf.data();
  size_t len = kRecordHeaderSize;
  const size_t cap = buf.capacity();
  for (const auto& item : items) {
    const auto& o = get(item);
    size_t n = o.Name.size();
    // A name that is too long is consumed but not written, so the caller moves past it.
    if (n > kMaxNameLength) {
      ++r.skipped;
      ++r.taken;
      continue;
    }
    // The first entry that does not fit ends the record without being taken. With capacity 508 and
    // 20-byte names, each entry needs 30 bytes, so 16 fit (16 + 480 = 496) and the 17th waits for
    // the next record.
    if (len + kEntryHeaderSize + n > cap) break;
    uint8_t* e = p + len;
    uint64_t bits;
    std::memcpy(&bits, &o.Value, sizeof bits);
    Put64(e, bits);
    e[8] = static_cast<uint8_t>(o.Type);
    e[9] = static_cast<uint8_t>(n);
    std::memcpy(e + kEntryHeaderSize, o.Name.data(), n);
    len += kEntryHeaderSize + n;
    ++r.entries;
    ++r.taken;
  }
  // A record of only skipped names is emptied, so size 0 marks nothing to send.
  if (r.entries == 0) {
    buf.set_size(0);
    return r;
  }
  Put16(p, static_cast<uint16_t>(len));
  Put16(p + 2, static_cast<uint16_t>(r.entries));
  Put64(p + 4, host);
  Put32(p + 12, ts);
  buf.set_size(len);
  return r;
}

}  // namespace

EncodeResult EncodeObservationsBinbuf(std::span<const telemetry::Observation> obs, Binbuf& buf) {
  if (obs.empty()) return {};
  // Host and time are the sample's; every observation of one call comes from one sample.
  return EncodeRecord(obs, [](const telemetry::Observation& o) -> const telemetry::Observation& { return o; },
                      obs.front().Host, obs.front().Timestamp, buf);
}

EncodeResult EncodeSpecimensBinbuf(std::span<const telemetry::Specimen* const> points, uint64_t host,
                                   telemetry::Ts ts, Binbuf& buf) {
  return EncodeRecord(points, [](const telemetry::Specimen* s) -> const telemetry::Specimen& { return *s; }, host, ts,
                      buf);
}

void EncodeObservation(const telemetry::Observation& o, std::string& out) {
  if (o.Host != 0) {
    // 24 bytes hold any 64-bit decimal, which has at most 20 digits.
    char tmp[24];
    auto res = std::to_chars(tmp, tmp + sizeof tmp, o.Host);
    out.append(tmp, res.ptr);
    out.push_back(' ');
  }
  out += o.Name;
  out.push_back(' ');
  switch (o.Type) {
    case 'c':
    case 'd':
    case 'g':
      kit::append_plain_float(o.Value, out);
      break;
    case 't':
      // Timers are nanoseconds; dividing by 1000 gives microseconds, so 1500 is written as 1.5us.
      kit::append_plain_float(o.Value / 1000, out);
      out += "us";
      break;
    default:
      kit::panic(std::string("unimplemented type ") + o.Type);
  }
  out.push_back(' ');
  out.push_back(o.Type);
}

}  // namespace qz::aggregator
