#include "sorvane/sstable/block_reader.h"

#include <cstring>

#include <zstd.h>

namespace sorvane::sstable {

void BlockReader::DCtxFree::operator()(void* p) const { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(p)); }

BlockReader::BlockReader(OwnedBytes bytes) : rest_(std::move(bytes)) {}
BlockReader::BlockReader(BlockReader&&) noexcept = default;
BlockReader& BlockReader::operator=(BlockReader&&) noexcept = default;
BlockReader::~BlockReader() = default;

IoResult<bool> BlockReader::read_block() {
  block_len_ = 0;
  if (rest_.is_empty()) return false;
  if (rest_.len() < 4) return io_error(IoErrorKind::UnexpectedEof, "failed to read block_len");
  const uint8_t* p = rest_.data();
  const uint32_t len = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  if (len < 2) return false;
  if (rest_.len() - 4 < len) return io_error(IoErrorKind::UnexpectedEof, "failed to read block content");
  const uint8_t flag = p[4];
  const uint8_t* payload = p + 5;
  const size_t payload_len = len - 1;
  if (flag == 1) {
    const unsigned long long stated = ZSTD_getFrameContentSize(payload, payload_len);
    const bool known = stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR;
    if (known && stated > kMaxStatedBlockSize)
      return io_error(IoErrorKind::InvalidData, "SSTable corruption");
    const size_t bound = known ? static_cast<size_t>(stated) : kUnknownBlockSizeBound;
    if (buffer_.size() < bound) buffer_.resize(bound);
    if (!dctx_) {
      dctx_.reset(ZSTD_createDCtx());
      if (!dctx_) return io_error(IoErrorKind::Other, "zstd returned null pointer when creating new context");
    }
    const size_t n = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(dctx_.get()), buffer_.data(), buffer_.size(),
                                         payload, payload_len);
    if (ZSTD_isError(n)) return io_error(IoErrorKind::Other, ZSTD_getErrorName(n));
    if (known && n != stated) return io_error(IoErrorKind::InvalidData, "SSTable corruption");
    block_len_ = n;
  } else {
    if (buffer_.size() < payload_len) buffer_.resize(payload_len);
    std::memcpy(buffer_.data(), payload, payload_len);
    block_len_ = payload_len;
  }
  rest_.advance(4 + size_t{len});
  return true;
}

}  // namespace sorvane::sstable
