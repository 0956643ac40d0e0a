// CRC-64 with the ECMA-182 polynomial in reflected form (0xC96C5795D7870F42), initial value
// and final XOR all ones: the CRC-64/XZ parameters, the same table as Go's crc64.ECMA.
// Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace qz::sketch {

inline constexpr uint64_t kCrc64EcmaReflected = 0xC96C5795D7870F42ULL;

uint64_t Crc64Ecma(std::string_view bytes);

}  // namespace qz::sketch
