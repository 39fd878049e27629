#include "sorvane/stacker/block_list.h"

#include <algorithm>

namespace sorvane::stacker {

namespace {
uint32_t block_len(uint32_t k) { return 1u << std::min<uint32_t>(k, 15); }
}  // namespace

IoResult<void> ArenaBlockList::extend_from_slice(MemoryArena& arena,
                                                 std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (remaining_cap == 0) {
      if (num_blocks == UINT16_MAX)
        return io_error(IoErrorKind::Other, "block list counter overflow");
      const uint32_t size = block_len(num_blocks + 1u);
      auto addr = arena.allocate(size + 4);
      if (!addr) return std::unexpected(addr.error());
      ++num_blocks;
      if (head == kNullAddr)
        head = *addr;
      else
        arena.write_pod<uint32_t>(tail, *addr);
      tail = *addr;
      remaining_cap = static_cast<uint16_t>(size);
    }
    const size_t n = std::min<size_t>(remaining_cap, bytes.size());
    arena.write(tail, bytes.first(n));
    tail += static_cast<uint32_t>(n);
    remaining_cap = static_cast<uint16_t>(remaining_cap - n);
    bytes = bytes.subspan(n);
  }
  return {};
}

void ArenaBlockList::read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const {
  if (head == kNullAddr) return;
  uint32_t addr = head;
  for (uint32_t k = 3; k < num_blocks; ++k) {
    const uint32_t len = block_len(k);
    auto b = arena.read(addr, len);
    out.insert(out.end(), b.begin(), b.end());
    addr = arena.read_pod<uint32_t>(addr + len);
  }
  auto b = arena.read(addr, block_len(num_blocks) - remaining_cap);
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace sorvane::stacker
