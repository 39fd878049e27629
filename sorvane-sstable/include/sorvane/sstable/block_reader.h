#pragma once
// BlockReader: walks the blocks of a sorted table's block area, one reused
// buffer per reader. A zstd block states its decompressed size; sizes above
// a fixed cap are refused, so a crafted header cannot drive the allocation.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sorvane/common/io_error.h"
#include "sorvane/common/owned_bytes.h"

namespace sorvane::sstable {

// Largest decompressed block accepted when the frame states its size
// (blocks hold a few KiB of keys and values).
inline constexpr size_t kMaxStatedBlockSize = 16u << 20;
// Decompression bound when the frame does not state its size.
inline constexpr size_t kUnknownBlockSizeBound = 1048576;

class BlockReader {
 public:
  explicit BlockReader(OwnedBytes bytes);
  BlockReader(BlockReader&&) noexcept;
  BlockReader& operator=(BlockReader&&) noexcept;
  ~BlockReader();

  // Loads the next block: true when one was loaded, false at the end of the
  // blocks (no bytes left, or a block length below 2).
  IoResult<bool> read_block();
  // The current block's payload (value section, then key section).
  std::span<const uint8_t> block() const { return {buffer_.data(), block_len_}; }

 private:
  struct DCtxFree {
    void operator()(void* p) const;
  };
  OwnedBytes rest_;
  std::vector<uint8_t> buffer_;
  size_t block_len_ = 0;
  std::unique_ptr<void, DCtxFree> dctx_;
};

}  // namespace sorvane::sstable
