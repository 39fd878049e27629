#pragma once
// ArenaBlockList: a growable byte list kept in an arena as a chain of blocks
// of doubling size (8, 16, ... 16384 bytes, then 32768 for every further
// block), each followed by a u32 link to the next. The header is a plain
// 12-byte value that other arena records embed.
#include <cstdint>
#include <span>
#include <vector>

#include "sorvane/common/io_error.h"
#include "sorvane/stacker/memory_arena.h"

namespace sorvane::stacker {

struct ArenaBlockList {
  uint32_t head = kNullAddr;
  uint32_t tail = kNullAddr;
  uint16_t remaining_cap = 0;
  uint16_t num_blocks = 2;  // so the first block is block 3 (8 bytes)

  // Appends `bytes`. Arena exhaustion, or a list that would need more than
  // 65535 blocks (a block counter overflow), is an error value; the list
  // then holds a prefix of the bytes and is not used again.
  IoResult<void> extend_from_slice(MemoryArena& arena, std::span<const uint8_t> bytes);
  // Appends the whole content to `out`.
  void read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const;
  // The content where it lies when it is one block (or empty); else false.
  bool single_block(const MemoryArena& arena, std::span<const uint8_t>& out) const {
    if (head == kNullAddr) {
      out = {};
      return true;
    }
    if (num_blocks != 3) return false;
    out = arena.read(head, kFirstBlockLen - remaining_cap);
    return true;
  }
  static constexpr uint32_t kFirstBlockLen = 8;
};
static_assert(sizeof(ArenaBlockList) == 12);

}  // namespace sorvane::stacker
