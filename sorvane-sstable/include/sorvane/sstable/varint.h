#pragma once
// The sorted table's own varint (unsigned LEB128): 7 bits per byte, least
// significant group first, the high bit set on every byte but the last.
// Never mixed with the engine's VInt, which marks the last byte instead.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sorvane::sstable {

inline void leb128_append(uint64_t v, std::vector<uint8_t>& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reads one value from the front of `cursor` and advances past it; nothing
// when the bytes run out or the value does not fit 64 bits.
inline std::optional<uint64_t> leb128_read(std::span<const uint8_t>& cursor) {
  uint64_t v = 0;
  for (size_t i = 0; i < cursor.size() && i < 10; ++i) {
    const uint8_t b = cursor[i];
    if (i == 9 && b > 1) return std::nullopt;
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) {
      cursor = cursor.subspan(i + 1);
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace sorvane::sstable
