// gzip compression of request bodies and decompression of replies, on zlib.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace qz::http {

// The gzip form of `data` at zlib level `level` (-1 for the default, 0..9).
kit::Result<std::string> Gzip(std::string_view data, int level = -1);

// The decompressed bytes of one or more concatenated gzip members. Fails when the input is not
// gzip, is truncated, or would decompress to more than `max_out` bytes (the error then says
// "gzip: decompressed size exceeds N bytes" and nothing beyond the cap is ever held).
kit::Result<std::string> Gunzip(std::string_view data, uint64_t max_out = UINT64_MAX);

}  // namespace qz::http
