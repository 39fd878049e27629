// VectorIndex: the loaded vector index of one column of one data file, an
// HNSW graph (section kind 0) or an IVF-PQ index (kind 1), and the one search
// over either. Both kinds return distances on the column metric's scale.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "fenwix/index/hnsw.h"
#include "fenwix/index/ivf_pq.h"
#include "fenwix/index/search_hit.h"

namespace fenwix::index {

using VectorIndex = std::variant<HnswIndex, IvfPqIndex>;

// HNSW: hnsw_search(graph, query, k, ef). IVF-PQ: search_ivf_pq(index, query,
// k) with the index's stored nprobe; ef plays no part. Results are returned
// unchanged; this has no failure of its own.
std::vector<SearchHit> vector_index_search(const VectorIndex& index, std::span<const float> query,
                                           std::uint64_t k, std::uint64_t ef);

}  // namespace fenwix::index
