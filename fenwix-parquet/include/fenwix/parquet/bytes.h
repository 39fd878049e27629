// The shared immutable bytes of a whole file held in memory. Readers slice
// them (arrow::SliceBuffer) instead of copying; a slice keeps the file alive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/memory_pool.h>

namespace fenwix::parquet {

using Bytes = std::shared_ptr<arrow::Buffer>;

inline std::span<const std::uint8_t> as_span(const Bytes& b) {
  if (!b) return {};
  return {b->data(), static_cast<std::size_t>(b->size())};
}

// The pool of whole-file buffers (encodings, decoded columns, assembled
// files). A large buffer is a mapping of its own, backed by huge pages where
// the kernel allows, and a few freed ones are kept for the next file of about
// the same size; ReleaseUnused() returns them. Small buffers come from the
// system allocator.
arrow::MemoryPool* file_buffer_pool();

// Wraps an owned byte vector without copying it.
Bytes bytes_from_vector(std::vector<std::uint8_t> v);

}  // namespace fenwix::parquet
