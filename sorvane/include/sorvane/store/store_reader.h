#pragma once
// The document store reader. File layout of ".store" (inside the managed
// directory's footer):
//   blocks | skip index | footer (28 bytes: u32 version 1, u64 offset of the
//   skip index, u8 compressor id 0 = "none", 15 zero bytes)
// An uncompressed block is the documents back to back, one u32 start offset
// per document, then the u32 document count.
//
// A StoreReader is a cheap handle (copies share the skip index and the block
// cache) and is safe to use from several threads: the cache is guarded by
// its own mutex, held for one lookup or insertion, never during a read.
// Nothing read from the file is trusted: a damaged footer, skip index or
// block is DataCorruption (or the I/O error texts below), never a read
// outside the bytes.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "sorvane/common/bit_set.h"
#include "sorvane/common/file_slice.h"
#include "sorvane/error.h"
#include "sorvane/store/compressor.h"
#include "sorvane/store/skip_index.h"

namespace sorvane {

inline constexpr uint32_t kDocStoreVersion = 1;
inline constexpr size_t kDocStoreFooterSize = 28;

// An LRU cache of decompressed blocks keyed by their byte start; capacity 0
// caches nothing (and takes no lock). get() counts the hit or the miss.
class BlockCache {
 public:
  explicit BlockCache(size_t capacity) : capacity_(capacity) {}
  std::optional<OwnedBytes> get(uint64_t key);
  void put(uint64_t key, OwnedBytes block);
  size_t capacity() const { return capacity_; }
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  size_t capacity_;
  std::mutex mu_;
  std::list<std::pair<uint64_t, OwnedBytes>> lru_;  // most recent first
  std::unordered_map<uint64_t, std::list<std::pair<uint64_t, OwnedBytes>>::iterator> map_;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

// The byte range [start, end) of the document at `pos` within a
// decompressed block. pos past the count: InternalError "Attempted to read
// doc from wrong block"; pos equal to the count: IoError (unexpected end)
// "failed to fill whole buffer"; a block too short for its count or with
// offsets out of order: DataCorruption.
Result<std::pair<size_t, size_t>> block_doc_range(const OwnedBytes& block, uint32_t pos);

class StoreReader {
 public:
  // `slice`: the component's bytes, file footer already stripped.
  // `cache_blocks`: how many decompressed blocks to keep (0: none).
  static Result<StoreReader> open(FileSlice slice, size_t cache_blocks);

  // The stored bytes of `doc` (a view sharing its block). A doc id not in
  // the store: InvalidArgument "Failed to lookup Doc #{doc}.".
  Result<OwnedBytes> get_document_bytes(uint32_t doc) const;
  // The decompressed block of a bottom-layer checkpoint, through the cache.
  Result<OwnedBytes> read_block(const Checkpoint& checkpoint) const;

  const SkipIndex& skip_index() const { return *skip_index_; }
  // The blocks region (what stacking copies unchanged).
  const FileSlice& data() const { return data_; }
  Compressor compressor() const { return Compressor::None; }
  uint64_t cache_hits() const { return cache_->hits(); }
  uint64_t cache_misses() const { return cache_->misses(); }
  size_t data_bytes() const { return data_.len(); }
  size_t skip_index_bytes() const { return skip_index_bytes_; }

  // The raw bytes of every document in doc order, skipping those not alive
  // in `alive` (absent: all alive). Each block is read once, when the
  // iteration reaches its first document; a block that cannot be read
  // makes each of its alive documents an IoError "error when reading block
  // in doc store" of the read error's kind.
  class RawDocIter {
   public:
    // nullopt at the end.
    std::optional<Result<OwnedBytes>> next();

   private:
    friend class StoreReader;
    RawDocIter(const StoreReader& r, std::optional<ReadOnlyBitSet> alive);
    const StoreReader* reader_;
    std::optional<ReadOnlyBitSet> alive_;
    std::optional<SorvaneError> setup_error_;
    std::vector<Checkpoint> checkpoints_;
    size_t next_checkpoint_ = 0;
    std::optional<Checkpoint> current_;
    std::optional<OwnedBytes> block_;
    IoErrorKind block_error_ = IoErrorKind::Other;
    uint32_t pos_ = 0;
    uint32_t doc_ = 0;
    uint32_t end_ = 0;
  };
  // The reader must outlive the iterator.
  RawDocIter iter_raw_docs(std::optional<ReadOnlyBitSet> alive = std::nullopt) const;
  RawDocIter iter_raw(std::optional<ReadOnlyBitSet> alive = std::nullopt) const {
    return iter_raw_docs(std::move(alive));
  }

 private:
  StoreReader() = default;
  FileSlice data_;
  std::shared_ptr<const SkipIndex> skip_index_;
  std::shared_ptr<BlockCache> cache_;  // capacity 0: counts, keeps nothing
  size_t skip_index_bytes_ = 0;
};

}  // namespace sorvane
