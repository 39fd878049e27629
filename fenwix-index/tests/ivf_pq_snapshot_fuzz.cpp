// Feeds arbitrary bytes to the IVF-PQ blob decoder. Whatever it accepts must
// be searchable without reading out of bounds, and must encode back to a blob
// the decoder accepts again.
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "fenwix/index/ivf_pq_snapshot.h"

using namespace fenwix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = index::deserialize_ivf_pq_codebook(std::span(data, size));
  if (!r) return 0;
  if (r->dim <= 4096) {
    std::vector<float> q(r->dim, 0.5f);
    auto hits = index::search_ivf_pq(*r, q, 5, r->config.nlist);
    if (hits.size() > 5) std::abort();
  }
  auto again = index::serialize_ivf_pq_codebook(*r);
  if (!again || !index::deserialize_ivf_pq_codebook(*again)) std::abort();
  return 0;
}

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  for (int metric = 0; metric < 4; ++metric) {
    for (bool residual : {false, true}) {
      std::vector<std::vector<float>> v;
      for (int i = 0; i < 40; ++i)
        v.push_back({float(i % 7), float(i % 3) - 1.0f, float(i) / 40.0f, 1.0f});
      core::IvfPqConfig c;
      c.nlist = 3;
      c.nprobe = 2;
      c.pq_m = 2;
      c.pq_k = 4;
      c.max_iter = 5;
      c.residual = residual;
      auto cb = index::train_ivf_pq(v, static_cast<core::Metric>(metric), c);
      if (!cb) continue;
      std::vector<std::uint64_t> ids(v.size());
      std::iota(ids.begin(), ids.end(), 0);
      auto ix = index::build_ivf_pq(ids, v, *cb);
      if (!ix) continue;
      auto b = index::serialize_ivf_pq_codebook(*ix);
      if (b) out->emplace_back(b->begin(), b->end());
    }
  }
}
