#include "sorvane/store/store_reader.h"

#include <fmt/format.h>

namespace sorvane {

namespace {

SorvaneError corruption(std::string comment) {
  return DataCorruption::comment_only(std::move(comment));
}
// Damage found by the skip index (InvalidData) is data corruption; other
// I/O errors stay what they are.
SorvaneError from_skip_index(IoError e) {
  if (e.kind == IoErrorKind::InvalidData) return corruption(std::move(e.message));
  return SorvaneError(std::move(e));
}

}  // namespace

std::optional<OwnedBytes> BlockCache::get(uint64_t key) {
  if (capacity_ > 0) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      OwnedBytes bytes = it->second->second;
      hits_.fetch_add(1, std::memory_order_relaxed);
      return bytes;
    }
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

void BlockCache::put(uint64_t key, OwnedBytes block) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it != map_.end()) {
    it->second->second = std::move(block);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  if (lru_.size() >= capacity_) {
    map_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(key, std::move(block));
  map_[key] = lru_.begin();
}

Result<std::pair<size_t, size_t>> block_doc_range(const OwnedBytes& block, uint32_t pos) {
  size_t len = block.len();
  if (len < 4) return fail(corruption("doc store block shorter than its document count"));
  uint32_t n = load_u32_le(block.data() + len - 4);
  if (pos > n) return fail(SorvaneError::internal_error("Attempted to read doc from wrong block"));
  if ((len - 4) / 4 < n) return fail(corruption("doc store block too short for its document index"));
  size_t index_start = len - 4 - 4 * static_cast<size_t>(n);
  if (pos == n) return fail(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  size_t start = load_u32_le(block.data() + index_start + 4 * static_cast<size_t>(pos));
  size_t end = pos + 1 == n ? index_start
                            : load_u32_le(block.data() + index_start + 4 * static_cast<size_t>(pos + 1));
  if (start > end || end > index_start) {
    return fail(corruption("doc store block offsets out of order"));
  }
  return std::pair{start, end};
}

Result<StoreReader> StoreReader::open(FileSlice slice, size_t cache_blocks) {
  size_t n = slice.len();
  if (n < kDocStoreFooterSize) {
    return fail(IoError(IoErrorKind::UnexpectedEof,
                        fmt::format("File corrupted. The file is smaller than "
                                    "Footer::SIZE_IN_BYTES (len={}).",
                                    n)));
  }
  auto footer = slice.read_bytes_slice(n - kDocStoreFooterSize, n);
  if (!footer) return fail(std::move(footer).error());
  uint32_t version = load_u32_le(footer->data());
  uint64_t offset = load_u64_le(footer->data() + 4);
  uint8_t compressor = (*footer)[12];
  if (version != kDocStoreVersion) {
    return fail(corruption(
        fmt::format("actual doc store version: {}, expected: {}", version, kDocStoreVersion)));
  }
  if (compressor != 0) return fail(corruption(fmt::format("unknown compressor id {}", compressor)));
  if (offset > n - kDocStoreFooterSize) {
    return fail(corruption(fmt::format("doc store skip index offset {} past its end {}", offset,
                                       n - kDocStoreFooterSize)));
  }
  auto skip_bytes = slice.read_bytes_slice(offset, n - kDocStoreFooterSize);
  if (!skip_bytes) return fail(std::move(skip_bytes).error());
  size_t skip_len = skip_bytes->len();
  auto skip = SkipIndex::open(std::move(*skip_bytes));
  if (!skip) return fail(from_skip_index(std::move(skip).error()));
  StoreReader r;
  r.data_ = slice.slice(0, offset);
  r.skip_index_ = std::make_shared<const SkipIndex>(std::move(*skip));
  r.cache_ = std::make_shared<BlockCache>(cache_blocks);
  r.skip_index_bytes_ = skip_len;
  return r;
}

Result<OwnedBytes> StoreReader::read_block(const Checkpoint& cp) const {
  if (auto hit = cache_->get(cp.byte_start)) return std::move(*hit);
  if (cp.byte_start > cp.byte_end || cp.byte_end > data_.len()) {
    return fail(corruption(fmt::format("doc store block {}..{} outside the blocks region of {} bytes",
                                       cp.byte_start, cp.byte_end, data_.len())));
  }
  auto raw = data_.read_bytes_slice(cp.byte_start, cp.byte_end);
  if (!raw) return fail(std::move(raw).error());
  // "none": the decompressed block is a copy of the stored one.
  OwnedBytes block(std::vector<uint8_t>(raw->data(), raw->data() + raw->len()));
  cache_->put(cp.byte_start, block);
  return block;
}

Result<OwnedBytes> StoreReader::get_document_bytes(uint32_t doc) const {
  auto cp = skip_index_->seek(doc);
  if (!cp) return fail(from_skip_index(std::move(cp).error()));
  if (!*cp) return fail(SorvaneError::invalid_argument(fmt::format("Failed to lookup Doc #{}.", doc)));
  if ((*cp)->doc_start > doc) return fail(corruption("doc store skip index skips a document"));
  auto block = read_block(**cp);
  if (!block) return fail(std::move(block).error());
  auto range = block_doc_range(*block, doc - (*cp)->doc_start);
  if (!range) return fail(std::move(range).error());
  return block->slice(range->first, range->second);
}

StoreReader::RawDocIter StoreReader::iter_raw_docs(std::optional<ReadOnlyBitSet> alive) const {
  return RawDocIter(*this, std::move(alive));
}

StoreReader::RawDocIter::RawDocIter(const StoreReader& r, std::optional<ReadOnlyBitSet> alive)
    : reader_(&r), alive_(std::move(alive)) {
  auto cps = r.skip_index_->checkpoints();
  if (!cps) {
    setup_error_ = from_skip_index(std::move(cps).error());
    return;
  }
  checkpoints_ = std::move(*cps);
  end_ = checkpoints_.empty() ? 0 : checkpoints_.back().doc_end;
}

std::optional<Result<OwnedBytes>> StoreReader::RawDocIter::next() {
  if (setup_error_) {
    // Reported once, then the iteration is over.
    SorvaneError e = std::move(*setup_error_);
    setup_error_.reset();
    end_ = 0;
    return Result<OwnedBytes>(std::unexpected(std::move(e)));
  }
  while (doc_ < end_) {
    uint32_t d = doc_++;
    if (!current_ || d >= current_->doc_end) {
      current_.reset();
      block_.reset();
      if (next_checkpoint_ < checkpoints_.size()) {
        current_ = checkpoints_[next_checkpoint_++];
        auto b = reader_->read_block(*current_);
        if (b) {
          block_ = std::move(*b);
        } else {
          const IoError* io = b.error().io_error();
          block_error_ = io ? io->kind : IoErrorKind::InvalidData;
        }
      }
      pos_ = 0;
    }
    uint32_t pos = pos_++;
    if (alive_ && !alive_->contains(d)) continue;
    if (!current_) {
      return Result<OwnedBytes>(std::unexpected(SorvaneError(corruption(
          "the current checkpoint in the doc store iterator is none, this should never happen"))));
    }
    if (!block_) {
      return Result<OwnedBytes>(std::unexpected(
          SorvaneError(IoError(block_error_, "error when reading block in doc store"))));
    }
    auto range = block_doc_range(*block_, pos);
    if (!range) return Result<OwnedBytes>(std::unexpected(std::move(range).error()));
    return Result<OwnedBytes>(block_->slice(range->first, range->second));
  }
  return std::nullopt;
}

}  // namespace sorvane
