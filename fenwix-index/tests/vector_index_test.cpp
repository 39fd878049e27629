// Both index kinds behind one search, with distances that merge: the hits of
// an HNSW file and an IVF-PQ file are ranked together by distance, as the
// per-file search merges them.
#include "fenwix/index/vector_index.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace fenwix::index {
namespace {

using core::Metric;

Vectors data(std::size_t n, std::size_t d, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  Vectors centers(8, std::vector<float>(d));
  for (auto& c : centers)
    for (auto& x : c) x = 3.0f * g(rng);
  Vectors v(n, std::vector<float>(d));
  for (auto& x : v) {
    const auto& c = centers[rng() % 8];
    for (std::size_t j = 0; j < d; ++j) x[j] = c[j] + g(rng);
  }
  return v;
}

double exact(Metric m, const std::vector<float>& q, const std::vector<float>& x) {
  double dot = 0, nq = 0, nx = 0, l2 = 0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    dot += double(q[i]) * x[i];
    nq += double(q[i]) * q[i];
    nx += double(x[i]) * x[i];
    l2 += (double(q[i]) - x[i]) * (double(q[i]) - x[i]);
  }
  if (m == Metric::Cosine) return 1.0 - dot / (std::sqrt(nq) * std::sqrt(nx));
  if (m == Metric::Euclidean) return std::sqrt(l2);
  return -dot;
}

TEST(VectorIndex, HnswAndIvfPqHitsMergeByDistance) {
  const std::size_t d = 8, half = 600;
  for (Metric m : {Metric::Euclidean, Metric::Cosine, Metric::DotProduct}) {
    SCOPED_TRACE(int(m));
    const Vectors a = data(half, d, 1), b = data(half, d, 2);
    HnswBuildInput in;
    in.dim = d;
    in.metric = m;
    for (std::size_t i = 0; i < half; ++i) in.items.emplace_back(i, a[i]);
    // The point here is merging distance scales, not graph quality: a serial
    // build with fixed levels gives the same graph on every run.
    VectorIndex ha;
    tbb::task_arena(1).execute([&] {
      seed_level_generator(42);
      ha = hnsw_build(std::move(in));
    });
    core::IvfPqConfig c;
    c.nlist = 8;
    c.nprobe = 8;
    c.pq_m = d;
    c.pq_k = 256;
    c.max_iter = 20;
    auto cb = train_ivf_pq(b, m, c);
    ASSERT_TRUE(cb);
    std::vector<std::uint64_t> ids(half);
    std::iota(ids.begin(), ids.end(), 0);
    auto ib = build_ivf_pq(ids, b, *cb);
    ASSERT_TRUE(ib);
    VectorIndex vb = std::move(*ib);

    std::size_t overlap = 0;
    const Vectors queries = data(20, d, 3);
    for (const auto& q : queries) {
      auto hits_a = vector_index_search(ha, q, 10, 64);
      EXPECT_EQ(hits_a, hnsw_search(std::get<HnswIndex>(ha), q, 10, 64));
      auto hits_b = vector_index_search(vb, q, 10, 64);
      // Merge as the table search does: by distance, file a's rows first.
      std::vector<std::pair<float, std::size_t>> merged;
      for (const auto& h : hits_a) merged.push_back({h.distance, h.row_id});
      for (const auto& h : hits_b) merged.push_back({h.distance, half + h.row_id});
      std::sort(merged.begin(), merged.end());
      merged.resize(10);
      std::vector<std::pair<double, std::size_t>> truth;
      for (std::size_t i = 0; i < half; ++i) truth.push_back({exact(m, q, a[i]), i});
      for (std::size_t i = 0; i < half; ++i) truth.push_back({exact(m, q, b[i]), half + i});
      std::partial_sort(truth.begin(), truth.begin() + 10, truth.end());
      for (std::size_t i = 0; i < 10; ++i)
        for (const auto& mm : merged) overlap += mm.second == truth[i].second;
    }
    // On the squared-distance scale the merge falls to about 148.
    EXPECT_GE(overlap, 170u);  // of 200
  }
}

}  // namespace
}  // namespace fenwix::index
