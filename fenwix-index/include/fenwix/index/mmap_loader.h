// Loading an HNSW index blob through a memory-mapped anonymous temporary
// file: the blob is written to an unnamed file (mode 0600) in the temporary
// directory ($TMPDIR, else /tmp), mapped read-only and decoded from the
// mapping. The file has no name from the start (or loses it at once) and goes
// away with the mapping when the call returns; nothing remains afterwards.
#pragma once

#include <cstdint>
#include <span>

#include "fenwix/core/error.h"
#include "fenwix/index/hnsw.h"

namespace fenwix::index {

// Decodes `blob` (an index section of kind HNSW) into a graph that owns its
// data, without f16_vecs. Temporary-file and mapping failures are
// CoreError::Store; decoding failures those of deserialize_hnsw_snapshot.
Result<HnswIndex> load_hnsw_mmap(std::span<const std::uint8_t> blob);

}  // namespace fenwix::index
