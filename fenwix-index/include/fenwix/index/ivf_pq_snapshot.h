// The IVF-PQ index blob stored in a data file's index section (kind 1): the
// little-endian encoding of blob.h, no magic, no version, no length; the
// section header frames it.
//
//   u64 nlist, nprobe, pq_m, pq_k, max_iter, dim; u8 metric;
//   seq<f32> coarse centroids, flattened;
//   u64 num_subvectors, num_centroids, subvector_dim;
//   seq<seq<seq<f32>>> sub-codebooks (sub-space, centroid, values);
//   seq<seq<u64>> lists; seq<seq<u8>> codes;
//   u8 residual flag (absent reads as 0; any non-zero value as 1).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fenwix/core/error.h"
#include "fenwix/index/ivf_pq.h"

namespace fenwix::index {

// Encodes an index; the output is sized exactly before writing.
Result<std::vector<std::uint8_t>> serialize_ivf_pq_codebook(const IvfPqIndex& index);

// Decodes a blob into an index that owns all it needs. Fails with
// Serialization when the input ends early or when any relation search relies
// on does not hold ("corrupt IVF-PQ index: ..."; among them: row ids are
// 0 .. n-1 for the n rows of all lists together, each once, and every
// sub-codebook holds as many centroids), and with Catalog for a metric byte
// above 3. Never reads out of bounds; the index it builds, and the distance
// table a search of it allocates, hold no more than a small multiple of the
// input's bytes.
Result<IvfPqIndex> deserialize_ivf_pq_codebook(std::span<const std::uint8_t> bytes);

}  // namespace fenwix::index
