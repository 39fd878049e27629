#include "sorvane/stacker/memory_arena.h"

#include "common/panic.h"

namespace sorvane::stacker {

MemoryArena::MemoryArena(uint32_t max_pages) : max_pages_(max_pages) {
  FX_ASSERT(max_pages >= 1 && max_pages <= kMaxPages, "page limit within 1..4096");
  // The first page is counted now and filled at the first allocation: a
  // segment writer holds many arenas that most batches never use.
  pages_.push_back(Page{nullptr, 0});
}

IoResult<uint32_t> MemoryArena::allocate(uint32_t size) {
  FX_ASSERT(size <= kPageSize, "an arena allocation fits a page");
  Page& last = pages_.back();
  if (!last.data) last.data = std::make_unique<uint8_t[]>(kPageSize);
  if (size <= kPageSize - last.len) {
    const uint32_t addr = static_cast<uint32_t>(pages_.size() - 1) << 20 | last.len;
    last.len += size;
    return addr;
  }
  const uint32_t page_id = static_cast<uint32_t>(pages_.size());
  if (page_id >= max_pages_) return io_error(IoErrorKind::Other, "assertion failed: page_id < 4096");
  pages_.push_back(Page{std::make_unique<uint8_t[]>(kPageSize), size});
  return page_id << 20;
}

}  // namespace sorvane::stacker
