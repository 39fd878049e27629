// CRC-32 as zlib and gzip compute it (reflected polynomial 0xEDB88320,
// initial and final inversion), so values chain and compare with zlib's
// crc32(): crc32(crc32(0, a), b) == crc32(0, a + b).
//
// Stored checksums (the index files' footers) are verified on every open,
// so the checksum runs at memory speed where the CPU can carry-less
// multiply, and through zlib elsewhere.
#pragma once

#include <cstdint>
#include <span>

namespace common {

std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);
inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32(0, bytes); }

}  // namespace common
