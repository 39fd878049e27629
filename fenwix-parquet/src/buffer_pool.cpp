// The pool of whole-file buffers.
//
// A file's buffers (its encoded vector column, the assembled bytes, a decoded
// f32 column) are hundreds of megabytes, taken and dropped once per file. From
// the system allocator each one is a fresh mapping: every 4 KiB page faults on
// first touch and the whole range is unmapped on free, and with many threads
// filling one buffer those faults contend on the address space. Here a large
// buffer is its own mapping, backed by huge pages where the kernel allows
// (512 times fewer faults), and a freed one is kept for the next buffer of
// about its size (a file of the same shape, the next read of the same file).
// The kept ones are bounded, and dropped before any new mapping is made, so
// they never raise the peak above what the live buffers need.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fenwix/parquet/bytes.h"

namespace fenwix::parquet {

namespace {

constexpr int64_t kLarge = 8ll << 20;       // smaller buffers go to the system allocator
constexpr int64_t kHuge = 2ll << 20;        // mapping granule (one huge page)
constexpr int64_t kKeptMax = 768ll << 20;   // freed mappings kept for reuse, at most
constexpr std::size_t kKeptBlocks = 4;

int64_t round_up(int64_t n) { return (n + kHuge - 1) / kHuge * kHuge; }

class FileBufferPool final : public arrow::MemoryPool {
 public:
  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (size < kLarge || alignment > 4096) {
      ARROW_RETURN_NOT_OK(small()->Allocate(size, alignment, out));
      note_alloc(size);
      return arrow::Status::OK();
    }
    int64_t len = round_up(size);
    uint8_t* p = take_kept(len);
    if (!p) {
      void* m = ::mmap(nullptr, static_cast<std::size_t>(len), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) return arrow::Status::OutOfMemory("cannot map ", size, " bytes");
      ::madvise(m, static_cast<std::size_t>(len), MADV_HUGEPAGE);
      p = static_cast<uint8_t*>(m);
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      live_[p] = len;
    }
    *out = p;
    note_alloc(size);
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                           uint8_t** ptr) override {
    const int64_t mapped = mapped_len(*ptr);
    if (mapped == 0 && new_size < kLarge) {
      ARROW_RETURN_NOT_OK(small()->Reallocate(old_size, new_size, alignment, ptr));
      bytes_.fetch_add(new_size - old_size, std::memory_order_relaxed);
      return arrow::Status::OK();
    }
    if (mapped != 0 && new_size <= mapped && new_size >= mapped / 2) {
      bytes_.fetch_add(new_size - old_size, std::memory_order_relaxed);
      return arrow::Status::OK();
    }
    uint8_t* fresh = nullptr;
    ARROW_RETURN_NOT_OK(Allocate(new_size, alignment, &fresh));
    if (old_size > 0) std::memcpy(fresh, *ptr, static_cast<std::size_t>(std::min(old_size, new_size)));
    Free(*ptr, old_size, alignment);
    *ptr = fresh;
    return arrow::Status::OK();
  }

  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    bytes_.fetch_sub(size, std::memory_order_relaxed);
    int64_t len = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = live_.find(buffer);
      if (it != live_.end()) {
        len = it->second;
        live_.erase(it);
        if (kept_.size() < kKeptBlocks && kept_bytes_ + len <= kKeptMax) {
          kept_.push_back({buffer, len});
          kept_bytes_ += len;
          return;
        }
      }
    }
    if (len) ::munmap(buffer, static_cast<std::size_t>(len));
    else small()->Free(buffer, size, alignment);
  }

  void ReleaseUnused() override {
    drop_kept();
    small()->ReleaseUnused();
  }

  int64_t bytes_allocated() const override { return bytes_.load(std::memory_order_relaxed); }
  int64_t max_memory() const override { return max_.load(std::memory_order_relaxed); }
  int64_t total_bytes_allocated() const override { return total_.load(std::memory_order_relaxed); }
  int64_t num_allocations() const override { return count_.load(std::memory_order_relaxed); }
  std::string backend_name() const override { return "fenwix-file-buffers"; }

 private:
  struct Kept {
    uint8_t* p;
    int64_t len;
  };

  static arrow::MemoryPool* small() { return arrow::system_memory_pool(); }

  void note_alloc(int64_t size) {
    const int64_t now = bytes_.fetch_add(size, std::memory_order_relaxed) + size;
    int64_t m = max_.load(std::memory_order_relaxed);
    while (now > m && !max_.compare_exchange_weak(m, now, std::memory_order_relaxed)) {
    }
    total_.fetch_add(size, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
  }

  int64_t mapped_len(uint8_t* p) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = live_.find(p);
    return it == live_.end() ? 0 : it->second;
  }

  // The smallest kept mapping that holds `len` bytes without wasting more
  // than a quarter (`len` becomes its length); without one, every kept mapping is dropped (so that the
  // new one does not add to them).
  uint8_t* take_kept(int64_t& len) {
    std::vector<Kept> drop;
    uint8_t* p = nullptr;
    {
      std::lock_guard<std::mutex> g(mu_);
      std::size_t best = kept_.size();
      for (std::size_t i = 0; i < kept_.size(); ++i)
        if (kept_[i].len >= len && kept_[i].len <= len + len / 4 &&
            (best == kept_.size() || kept_[i].len < kept_[best].len))
          best = i;
      if (best != kept_.size()) {
        p = kept_[best].p;
        len = kept_[best].len;  // the mapping's real length
        kept_bytes_ -= len;
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
      } else {
        drop.swap(kept_);
        kept_bytes_ = 0;
      }
    }
    for (const Kept& k : drop) ::munmap(k.p, static_cast<std::size_t>(k.len));
    return p;
  }

  void drop_kept() {
    std::vector<Kept> drop;
    {
      std::lock_guard<std::mutex> g(mu_);
      drop.swap(kept_);
      kept_bytes_ = 0;
    }
    for (const Kept& k : drop) ::munmap(k.p, static_cast<std::size_t>(k.len));
  }

  std::mutex mu_;
  std::unordered_map<uint8_t*, int64_t> live_;
  std::vector<Kept> kept_;
  int64_t kept_bytes_ = 0;
  std::atomic<int64_t> bytes_{0}, max_{0}, total_{0}, count_{0};
};

}  // namespace

arrow::MemoryPool* file_buffer_pool() {
  static FileBufferPool* pool = new FileBufferPool();  // outlives every buffer
  return pool;
}

}  // namespace fenwix::parquet
