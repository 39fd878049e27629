// Recall@10 of one graph (or of N equal graphs searched together: second
// argument) at a ladder of ef, for graphs of a given size over the compaction
// bench's data (64 clusters, spread 0.6, unit length, values exact in f16),
// cosine, f16 copy attached as a file search has it. Usage: ef_rows ROWS [N]
#include <tbb/parallel_for.h>
#include <tbb/global_control.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>
#include "fenwix/index/hnsw.h"
#include "fenwix/vec/distance.h"
using namespace fenwix;
int main(int argc, char** argv) {
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 6);
  const std::size_t dim = 768, n = std::strtoull(argv[1], nullptr, 10);
  const std::size_t parts = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const std::size_t nq = 300;
  std::mt19937 g(11);
  std::normal_distribution<float> unit(0, 1);
  std::vector<float> centres(64 * dim);
  for (auto& x : centres) x = unit(g);
  std::vector<float> base(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const float* c = &centres[(g() % 64) * dim];
    float* v = &base[i * dim];
    double s = 0;
    for (std::size_t j = 0; j < dim; ++j) { v[j] = c[j] + 0.6f * unit(g); s += double(v[j]) * v[j]; }
    for (std::size_t j = 0; j < dim; ++j) v[j] = vec::f16_to_f32(vec::f32_to_f16(float(v[j] / std::sqrt(s))));
  }
  std::vector<std::size_t> qs(nq);
  for (auto& q : qs) q = g() % n;
  std::vector<std::vector<std::uint64_t>> truth(nq);
  tbb::parallel_for(std::size_t{0}, nq, [&](std::size_t qi) {
    std::vector<std::pair<float, std::uint64_t>> best(n);
    std::span<const float> a(&base[qs[qi] * dim], dim);
    for (std::size_t i = 0; i < n; ++i) best[i] = {1.0f - vec::dot_product(a, {&base[i * dim], dim}), i};
    std::partial_sort(best.begin(), best.begin() + 10, best.end());
    for (int k = 0; k < 10; ++k) truth[qi].push_back(best[k].second);
  });
  const std::size_t per = n / parts;
  std::vector<index::HnswIndex> graphs;
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t p = 0; p < parts; ++p) {
    index::HnswBuildInput in;
    in.flat.assign(base.begin() + p * per * dim, base.begin() + (p + 1) * per * dim);
    in.dim = dim;
    in.metric = core::Metric::Cosine;
    graphs.push_back(index::hnsw_build(std::move(in)));
    index::hnsw_attach_f16_vectors(graphs.back());
  }
  double build = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("n %zu parts %zu build %.1f s\n", n, parts, build);
  for (std::uint64_t ef : {10, 16, 24, 32, 50, 64, 96, 128, 192, 256, 384, 512, 768, 1024}) {
    double hit = 0;
    auto t1 = std::chrono::steady_clock::now();
    for (std::size_t qi = 0; qi < nq; ++qi) {
      std::span<const float> q(&base[qs[qi] * dim], dim);
      std::vector<std::pair<float, std::uint64_t>> all;
      for (std::size_t p = 0; p < parts; ++p)
        for (auto& h : index::hnsw_search(graphs[p], q, 10, ef)) all.push_back({h.distance, h.row_id + p * per});
      std::sort(all.begin(), all.end());
      std::set<std::uint64_t> t(truth[qi].begin(), truth[qi].end());
      for (std::size_t k = 0; k < 10 && k < all.size(); ++k) hit += t.count(all[k].second);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    std::printf("  ef %5lu recall %.4f qps %.0f\n", (unsigned long)ef, hit / (nq * 10.0), nq / s);
    std::fflush(stdout);
  }
}
