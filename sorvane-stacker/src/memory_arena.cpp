#include "sorvane/stacker/memory_arena.h"

#include <pthread.h>
#include <sys/mman.h>

#include <mutex>
#include <new>

#include "common/panic.h"

namespace sorvane::stacker {

namespace {

constexpr size_t kChunkSize = 2 * size_t{kPageSize};  // one huge page of the MMU

uint8_t* map_or_throw(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

// Two pages in one mapping aligned to its size, which the kernel may back
// by one huge page: postings of a large segment land all over the arena,
// and with small pages nearly every write missed the TLB as well.
uint8_t* map_aligned_chunk() {
  uint8_t* raw = map_or_throw(2 * kChunkSize);
  const auto addr = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (addr + kChunkSize - 1) & ~(uintptr_t{kChunkSize} - 1);
  if (aligned > addr) munmap(raw, aligned - addr);
  const uintptr_t end = addr + 2 * kChunkSize;
  if (end > aligned + kChunkSize) munmap(reinterpret_cast<void*>(aligned + kChunkSize), end - aligned - kChunkSize);
  auto* chunk = reinterpret_cast<uint8_t*>(aligned);
  (void)madvise(chunk, kChunkSize, MADV_HUGEPAGE);  // a hint only: small pages work too
  return chunk;
}

// First pages of dropped arenas, zeroed, most recently given last.
struct FirstPages {
  static constexpr size_t kKept = 8;
  std::mutex mu;
  std::vector<uint8_t*> pages;
};

FirstPages* the_pool = nullptr;

// Never destroyed: arenas may be dropped while the process exits. A forked
// child keeps the pages (its own copies) and a usable lock.
FirstPages& first_pages() {
  static FirstPages* p = [] {
    the_pool = new FirstPages;
    the_pool->pages.reserve(FirstPages::kKept);
    pthread_atfork([] { the_pool->mu.lock(); }, [] { the_pool->mu.unlock(); }, [] { the_pool->mu.unlock(); });
    return the_pool;
  }();
  return *p;
}

uint8_t* take_first_page() {
  FirstPages& pool = first_pages();
  {
    std::lock_guard lk(pool.mu);
    if (!pool.pages.empty()) {
      uint8_t* p = pool.pages.back();
      pool.pages.pop_back();
      return p;
    }
  }
  return map_or_throw(kPageSize);
}

// `used`: the bytes allocations took, the only ones ever written.
void give_first_page(uint8_t* p, size_t used) {
  std::memset(p, 0, used);
  FirstPages& pool = first_pages();
  {
    std::lock_guard lk(pool.mu);
    if (pool.pages.size() < FirstPages::kKept) {
      pool.pages.push_back(p);
      return;
    }
  }
  munmap(p, kPageSize);
}

}  // namespace

void MemoryArena::Unmap::operator()(uint8_t* p) const { munmap(p, bytes); }

MemoryArena::~MemoryArena() {
  // The first mapping is always the first page (new_page_memory).
  if (!chunks_.empty() && !pages_.empty()) give_first_page(chunks_.front().release(), pages_.front().len);
}

MemoryArena::MemoryArena(uint32_t max_pages) : max_pages_(max_pages) {
  FX_ASSERT(max_pages >= 1 && max_pages <= kMaxPages, "page limit within 1..4096");
  // The first page is counted now and mapped at the first allocation: a
  // segment writer holds many arenas that most batches never use.
  pages_.push_back(Page{nullptr, 0});
}

uint8_t* MemoryArena::new_page_memory() {
  // The first page alone, in small pages: most arenas never need a second,
  // and a small index should not pay for a huge page.
  if (pages_.size() == 1 && !pages_[0].data) {
    chunks_.emplace_back(take_first_page(), Unmap{kPageSize});
    return chunks_.back().get();
  }
  if (spare_) return std::exchange(spare_, nullptr);
  chunks_.emplace_back(map_aligned_chunk(), Unmap{kChunkSize});
  spare_ = chunks_.back().get() + kPageSize;
  return chunks_.back().get();
}

IoResult<uint32_t> MemoryArena::allocate(uint32_t size) {
  FX_ASSERT(size <= kPageSize, "an arena allocation fits a page");
  if (!pages_.back().data) pages_.back().data = new_page_memory();
  Page& last = pages_.back();
  if (size <= kPageSize - last.len) {
    const uint32_t addr = static_cast<uint32_t>(pages_.size() - 1) << 20 | last.len;
    last.len += size;
    return addr;
  }
  const uint32_t page_id = static_cast<uint32_t>(pages_.size());
  if (page_id >= max_pages_) return io_error(IoErrorKind::Other, "assertion failed: page_id < 4096");
  uint8_t* data = new_page_memory();
  pages_.push_back(Page{data, size});
  return page_id << 20;
}

}  // namespace sorvane::stacker
