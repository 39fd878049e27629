#include "fenwix/index/vector_index.h"

namespace fenwix::index {

std::vector<SearchHit> vector_index_search(const VectorIndex& index, std::span<const float> query,
                                           std::uint64_t k, std::uint64_t ef) {
  if (const auto* g = std::get_if<HnswIndex>(&index)) return hnsw_search(*g, query, k, ef);
  return search_ivf_pq(std::get<IvfPqIndex>(index), query, k);
}

}  // namespace fenwix::index
