#pragma once
// MemoryArena: an append-only store of 1 MiB zeroed pages addressed by u32
// addresses (page id << 20 | offset). Pages never move, so an address stays
// valid for the arena's life; nothing is freed before the arena is dropped.
// Single-threaded.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "sorvane/common/io_error.h"

namespace sorvane::stacker {

inline constexpr uint32_t kPageSize = 1u << 20;
inline constexpr uint32_t kMaxPages = 4096;
// "No address" for the structures stored in an arena.
inline constexpr uint32_t kNullAddr = 0xFFFFFFFFu;

class MemoryArena {
 public:
  // One empty page (its memory taken at the first allocation). `max_pages`
  // only lowers the page limit (tests).
  explicit MemoryArena(uint32_t max_pages = kMaxPages);
  // The first page goes back, zeroed again, to a few kept for the next
  // arenas: a segment writer makes several, and a fresh mapping cost a page
  // fault for every 4 KiB written, hundreds for a small segment.
  ~MemoryArena();
  MemoryArena(MemoryArena&&) noexcept = default;
  MemoryArena& operator=(MemoryArena&&) noexcept = default;

  // Space for `size` bytes (at most a page). A request that needs a page
  // past the limit is an error value "assertion failed: page_id < 4096"
  // (kind Other), which the segment writer reports; the arena is unchanged.
  IoResult<uint32_t> allocate(uint32_t size);

  uint8_t* ptr(uint32_t addr) { return pages_[addr >> 20].data + (addr & 0xFFFFF); }
  const uint8_t* ptr(uint32_t addr) const { return pages_[addr >> 20].data + (addr & 0xFFFFF); }
  void write(uint32_t addr, std::span<const uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(ptr(addr), bytes.data(), bytes.size());
  }
  std::span<const uint8_t> read(uint32_t addr, uint32_t len) const { return {ptr(addr), len}; }
  template <class T>
  void write_pod(uint32_t addr, const T& v) {
    std::memcpy(ptr(addr), &v, sizeof(T));
  }
  template <class T>
  T read_pod(uint32_t addr) const {
    T v;
    std::memcpy(&v, ptr(addr), sizeof(T));
    return v;
  }

  uint32_t num_pages() const { return static_cast<uint32_t>(pages_.size()); }
  uint64_t mem_usage() const { return uint64_t{num_pages()} * kPageSize; }

 private:
  struct Page {
    uint8_t* data = nullptr;  // owned by chunks_
    uint32_t len = 0;
  };
  struct Unmap {
    size_t bytes = 0;
    void operator()(uint8_t* p) const;
  };
  // Fresh zeroed memory for the next page.
  uint8_t* new_page_memory();

  std::vector<Page> pages_;
  std::vector<std::unique_ptr<uint8_t, Unmap>> chunks_;  // the mappings pages live in
  uint8_t* spare_ = nullptr;  // the unused second page of the last chunk
  uint32_t max_pages_;
};

}  // namespace sorvane::stacker
