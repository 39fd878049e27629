#pragma once
// Constants of the FST byte format shared by the builder and the reader.
#include <array>
#include <cstddef>
#include <cstdint>

namespace sorvane::fst {

inline constexpr uint64_t FST_FORMAT_VERSION = 2;
// The final node without transitions and with output 0: never written.
inline constexpr uint64_t FINAL_LEAF_ADDR = 0;
// No node: the builder's last address before any node, an empty registry cell.
inline constexpr uint64_t NO_NODE_ADDR = 1;
// Nodes with more transitions carry a 256-byte index (format version 2).
inline constexpr size_t MULTI_INDEX_THRESHOLD = 32;
inline constexpr size_t FST_HEADER_LEN = 16;
inline constexpr size_t FST_TRAILER_LEN = 16;

enum class NodeKind : uint8_t { Leaf, Adjacent, Single, Multi };

// All 256 byte values by rank; ranks 0..62 are the one-byte input codes
// (code = rank + 1) of single-transition nodes.
const std::array<uint8_t, 256>& frequent_input_bytes();
// The code (1..63) of a byte, or 0 when it has none.
uint8_t input_code(uint8_t byte);

// Bytes needed to hold n: 1..8 (pack_size(0) = 1).
inline uint8_t pack_size(uint64_t n) {
  uint8_t s = 1;
  while (s < 8 && (n >> (8 * s)) != 0) ++s;
  return s;
}

}  // namespace sorvane::fst
