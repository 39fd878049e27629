#include <fmt/format.h>

#include "common/panic.h"
#include "sorvane/store/store_writer.h"

namespace sorvane {

StoreCompressor::StoreCompressor(std::unique_ptr<TerminatingWrite> out, Compressor compressor)
    : out_(std::move(out)), compressor_(compressor) {}

IoResult<void> StoreCompressor::write(std::span<const uint8_t> bytes) {
  if (auto r = out_->write_all(bytes); !r) return r;
  written_ += bytes.size();
  return {};
}

void StoreCompressor::register_checkpoint(const Checkpoint& cp) {
  skip_index_.insert(cp);
  first_doc_in_block_ = cp.doc_end;
}

IoResult<void> StoreCompressor::compress_block(std::span<const uint8_t> block, uint32_t num_docs) {
  FX_ASSERT(num_docs > 0, "a doc store block holds at least one document");
  FX_ASSERT(num_docs <= UINT32_MAX - first_doc_in_block_, "doc store past 2^32 documents");
  // "none": the compressed block is the block itself.
  intermediary_.assign(block.begin(), block.end());
  uint64_t start = written_;
  if (auto r = write(intermediary_); !r) return r;
  register_checkpoint({first_doc_in_block_, first_doc_in_block_ + num_docs, start, written_});
  return {};
}

IoResult<void> StoreCompressor::stack_block(const StoreReader& other) {
  auto cps = other.skip_index().checkpoints();
  if (!cps) return std::unexpected(std::move(cps).error());
  // The other store's checkpoints come from its file: check they tile its
  // blocks region before any of them reaches the skip index builder.
  Checkpoint prev{0, 0, 0, 0};
  for (const Checkpoint& cp : *cps) {
    if (!cp.follows(prev)) {
      return io_error(IoErrorKind::InvalidData, "stacked doc store checkpoints are not contiguous");
    }
    prev = cp;
  }
  if (prev.byte_end != other.data().len()) {
    return io_error(IoErrorKind::InvalidData,
                    "stacked doc store checkpoints do not cover its blocks region");
  }
  if (prev.doc_end > UINT32_MAX - first_doc_in_block_) {
    return io_error(IoErrorKind::InvalidData, "stacked doc store past 2^32 documents");
  }
  uint32_t doc_shift = first_doc_in_block_;
  uint64_t byte_shift = written_;
  auto blocks = other.data().read_bytes();
  if (!blocks) return std::unexpected(std::move(blocks).error());
  if (auto r = write(blocks->as_slice()); !r) return r;
  for (Checkpoint cp : *cps) {
    cp.doc_start += doc_shift;
    cp.doc_end += doc_shift;
    cp.byte_start += byte_shift;
    cp.byte_end += byte_shift;
    register_checkpoint(cp);
  }
  return {};
}

IoResult<void> StoreCompressor::close() {
  uint64_t offset = written_;
  VecWriter skip;
  if (auto r = skip_index_.write(skip); !r) return r;
  if (auto r = write(skip.bytes()); !r) return r;
  std::vector<uint8_t> footer;
  append_u32_le(footer, kDocStoreVersion);
  append_u64_le(footer, offset);
  footer.push_back(static_cast<uint8_t>(compressor_));
  footer.resize(kDocStoreFooterSize, 0);
  if (auto r = write(footer); !r) return r;
  if (auto r = out_->flush(); !r) return r;
  return out_->terminate();
}

}  // namespace sorvane
