// Decoder of HNSW snapshot blobs: any bytes give a graph or an error value;
// an accepted graph can be searched, extended and re-encoded.
#include <cstdint>
#include <string>
#include <vector>

#include "fenwix/index/hnsw_snapshot.h"

using namespace fenwix::index;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto g = deserialize_hnsw_snapshot({data, size});
  if (!g) return 0;
  if (g->dim > 4096) return 0;
  const std::vector<float> q(g->dim, 0.5f);
  (void)hnsw_search(*g, q, 5, 8);
  hnsw_attach_f16_vectors(*g);
  (void)hnsw_search(*g, q, 3, 4);
  const auto again = serialize_hnsw_snapshot(*g);
  if (!again || !deserialize_hnsw_snapshot(*again)) __builtin_trap();
  if (!g->neighbors.empty() || g->size() == 0) {
    g->ef_construction = g->ef_construction % 16 + 1;
    if (g->m < 64 && g->size() < 10000) hnsw_extend(*g, g->size(), q);
  }
  return 0;
}

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* seeds) {
  for (std::size_t n : {0u, 1u, 9u, 60u}) {
    HnswBuildInput in;
    in.m = 3;
    in.ef_construction = 8;
    in.dim = 3;
    in.metric = static_cast<fenwix::core::Metric>(n % 4);
    for (std::size_t i = 0; i < n; ++i)
      in.items.push_back({i, {static_cast<float>(i), static_cast<float>(i % 7), 1.0f}});
    const auto b = *serialize_hnsw_snapshot(hnsw_build(in));
    seeds->emplace_back(b.begin(), b.end());
  }
}
