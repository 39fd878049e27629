// The shared immutable bytes of a whole file held in memory. Readers slice
// them (arrow::SliceBuffer) instead of copying; a slice keeps the file alive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <arrow/buffer.h>

namespace fenwix::parquet {

using Bytes = std::shared_ptr<arrow::Buffer>;

inline std::span<const std::uint8_t> as_span(const Bytes& b) {
  if (!b) return {};
  return {b->data(), static_cast<std::size_t>(b->size())};
}

// Wraps an owned byte vector without copying it.
Bytes bytes_from_vector(std::vector<std::uint8_t> v);

}  // namespace fenwix::parquet
