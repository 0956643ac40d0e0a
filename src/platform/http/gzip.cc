/*
 * Wraps zlib for the gzip format in both directions, each call a self-contained stream that is set
 * up, run and ended before it returns.
 */
#include "platform/http/gzip.h"

#include <zlib.h>

#include <fmt/format.h>

#include "kit/processor.h"

namespace qz::http {

kit::Result<std::string> Gzip(std::string_view data, int level) {
  kit::HeavyWork heavy;
  z_stream zs{};
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return kit::Error("gzip: invalid compression level " + std::to_string(level));
  }
  std::string out;
  // deflateBound plus a margin leaves room for the whole output, so one Z_FINISH call must reach
  // Z_STREAM_END; anything else is reported as failure.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return kit::Error("gzip: compression failed");
  out.resize(n);
  return out;
}

kit::Result<std::string> Gunzip(std::string_view data, uint64_t max_out) {
  kit::HeavyWork heavy;
  std::string out;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return kit::Error("gzip: cannot start decompression");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof buf - zs.avail_out;
    // A Z_BUF_ERROR that still produced output only means a full buffer; with nothing produced,
    // the input ended mid-stream.
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && got > 0)) {
      inflateEnd(&zs);
      if (rc == Z_BUF_ERROR) return kit::Error("gzip: unexpected EOF");
      return kit::Error(std::string("gzip: invalid data: ") + (zs.msg ? zs.msg : "corrupt stream"));
    }
    // Checked before appending, so the cap is never passed: with max_out 20000, 16384 bytes held
    // and 16384 more decoded, the call fails holding 16384.
    if (out.size() + got > max_out) {
      inflateEnd(&zs);
      return kit::Error(fmt::format("gzip: decompressed size exceeds {} bytes", max_out));
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      // Input left after a member's end is decoded as the next member; when the reset fails, what
      // was decoded so far is returned.
      if (zs.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (got == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      return kit::Error("gzip: unexpected EOF");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace qz::http
