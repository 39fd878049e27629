// HnswSnapshot: the byte form of an HnswIndex inside a data file's index
// section (the section header frames it; the blob has no magic or version).
// Fields in order, by the blob encoding of blob.h: m, ef_construction,
// capacity_hint (u64), metric (u8), dim (u32), row_ids (u64 seq), flat_vecs
// (f32 seq), neighbors (node -> layer -> u64 seq), node_levels (u64 seq),
// entry_point (optional u64), max_layer (u64). f16_vecs is never stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "fenwix/core/error.h"
#include "fenwix/index/hnsw.h"

namespace fenwix::index {

// Exact encoded size of a graph.
std::size_t hnsw_snapshot_size(const HnswIndex& index);

// Encodes a graph (read only). Does not fail; the Result carries the
// Serialization variant every snapshot error uses.
Result<std::vector<std::uint8_t>> serialize_hnsw_snapshot(const HnswIndex& index);

// The same bytes written into `out`, which holds exactly
// hnsw_snapshot_size(index) bytes.
void serialize_hnsw_snapshot_into(const HnswIndex& index, std::span<std::uint8_t> out);

// The same bytes handed to `out` in order, in pieces (the vectors as they
// lie in the graph), for a blob written to a file without being held whole.
// The first error of `out` ends the call.
Status serialize_hnsw_snapshot_to(const HnswIndex& index,
                                  const std::function<Status(std::span<const std::uint8_t>)>& out);

// What a snapshot holds before its links, for a file streamed while its
// graph is still being built: the settings, `rows` row ids 0 .. rows-1 and
// `values` vector values, from `half` (decoded) or else `flat`. The buffer
// must stay unchanged until the head is written.
struct HnswSnapshotHead {
  std::uint64_t m = 0, ef_construction = 0, capacity_hint = 0;
  core::Metric metric = core::Metric::Euclidean;
  std::uint32_t dim = 0;
  std::uint64_t rows = 0, values = 0;
  const std::uint16_t* half = nullptr;
  const float* flat = nullptr;
};

// The head of `index`'s snapshot; and the head of the graph hnsw_merge
// makes of `input` (its settings, a row per `dim` values, and its vectors
// in the buffer `input` holds, which the graph takes over).
HnswSnapshotHead hnsw_snapshot_head_of(const HnswIndex& index);
HnswSnapshotHead hnsw_snapshot_head_of(const HnswMergeInput& input);

// Encoded size of the head.
std::size_t hnsw_snapshot_head_size(const HnswSnapshotHead& head);

// The head's bytes and then the rest of a graph's (its links, levels, entry
// point and top layer): together the bytes of serialize_hnsw_snapshot of a
// graph for which hnsw_snapshot_head_matches holds.
Status serialize_hnsw_snapshot_head_to(const HnswSnapshotHead& head,
                                       const std::function<Status(std::span<const std::uint8_t>)>& out);
Status serialize_hnsw_snapshot_links_to(const HnswIndex& index,
                                        const std::function<Status(std::span<const std::uint8_t>)>& out);

// Whether `index` has the head's settings, row ids 0 .. rows-1 and keeps its
// vectors in the very buffer the head names.
bool hnsw_snapshot_head_matches(const HnswSnapshotHead& head, const HnswIndex& index);

// Decodes and checks a blob. Every relation search and extension rely on is
// verified (metric byte, entry point in range and on the top layer, one list
// per layer of each node, neighbour indexes in range, list lengths within
// their limit, max_layer, vector count, row id == node position) before the
// graph is returned; a bad metric byte is CoreError::Catalog, everything else
// CoreError::Serialization. Never allocates more than a small multiple of
// the input: a graph whose fixed-stride link storage would exceed twice the
// blob (plus 1 MiB) is refused; construction never makes one.
// The result owns its data; bytes after max_layer are ignored.
Result<HnswIndex> deserialize_hnsw_snapshot(std::span<const std::uint8_t> bytes);

// The same decoding and checks, but the vectors stay where they are: the
// graph borrows them from `bytes` (see HnswIndex::borrowed_vecs), which
// `owner` keeps alive, so only the links, row ids and levels are copied.
Result<HnswIndex> deserialize_hnsw_snapshot_borrowing(std::span<const std::uint8_t> bytes,
                                                      std::shared_ptr<const void> owner);

// The same decoding and checks (the vector count included) for a graph of
// which only links and levels are needed, as the parts of hnsw_merge: the
// vectors are neither copied nor borrowed, so the result holds none
// (flat_vecs empty, no borrowed_vecs) and keeps nothing of `bytes` alive.
// Such a graph is only given to hnsw_merge: never searched, extended or
// encoded.
Result<HnswIndex> deserialize_hnsw_snapshot_links(std::span<const std::uint8_t> bytes);

}  // namespace fenwix::index
