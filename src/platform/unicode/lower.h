// Unicode case mapping for text handled as bytes. Safe from several threads at once.
#pragma once

#include <cstddef>

namespace qz::unicode {

// Writes the UTF-8 text [in, in + len) lower-cased to `out`, one character at a time with
// Unicode's simple lower-case mapping. Bytes that are not valid UTF-8, and characters
// whose lower case would take more bytes than they do, are copied unchanged, so the
// output is never longer than the input and may be written over it (`out` at or before
// `in`). Returns the number of bytes written.
size_t LowerUtf8(const char* in, size_t len, char* out);

}  // namespace qz::unicode
