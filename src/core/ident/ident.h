// Query ids: the stable 64-bit id that the agent and the hosted service both derive from
// a digest text, the first 8 bytes of its MD5 read as a big-endian number.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace qz::ident {

uint64_t IDFromBytes(std::string_view bytes);
inline uint64_t IDFromString(std::string_view text) { return IDFromBytes(text); }

}  // namespace qz::ident
