// Random identifiers for events: bytes from the system's cryptographic random source
// (getrandom) as lowercase hexadecimal. Safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace qz::uuid {

// n random bytes (16 by default) as 2n lowercase hexadecimal characters; n = 0 gives "".
// The source is retried on failure; when it keeps failing the call panics rather than
// hand out a predictable (all-zero) id.
std::string Rand(size_t n = 16);

// The seam under Rand: fills up to len bytes and returns how many it wrote, or -1 with
// errno set.
using Source = std::function<long(unsigned char* buf, size_t len)>;
std::string RandFrom(const Source& source, size_t n = 16);

}  // namespace qz::uuid
