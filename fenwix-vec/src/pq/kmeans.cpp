#include "fenwix/vec/kmeans.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/panic.h"
#include "fenwix/vec/centroid_scan.h"

namespace fenwix::vec {

namespace {

constexpr std::uint64_t kLcgMul = 6364136223846793005ULL;
constexpr std::uint64_t kLcgAdd = 1442695040888963407ULL;
constexpr std::uint64_t kLcgSeed = 0x123456789ULL;
constexpr float kConverged = 1e-8f;

// Picks the first i whose running f32 sum of D reaches target; n - 1 when none
// does. D holds squared distances (>= 0, +inf or NaN), so the prefix sums are
// non-decreasing unless a NaN makes the total NaN, in which case no
// comparison succeeds; a binary search over the prefix sums is therefore the
// same walk.
std::size_t pick_seed(const std::vector<float>& prefix, float target) {
  const std::size_t n = prefix.size();
  if (std::isnan(target)) return n - 1;
  auto it = std::lower_bound(prefix.begin(), prefix.end(), target,
                             [](float p, float t) { return p < t; });
  if (it == prefix.end()) return n - 1;
  return static_cast<std::size_t>(it - prefix.begin());
}

}  // namespace

Vectors kmeans_cpu(const Vectors& vectors, std::size_t k, std::size_t max_iter) {
  const std::size_t n = vectors.size();
  FX_ASSERT(n >= 1, "kmeans_cpu: needs at least one vector");
  FX_ASSERT(k >= 1, "kmeans_cpu: k must be at least 1");
  const std::size_t d = vectors[0].size();
  for (std::size_t i = 0; i < n; ++i)
    FX_ASSERT(vectors[i].size() == d, "kmeans_cpu: vector {} has length {}, expected {}", i,
              vectors[i].size(), d);

  // Seeding. The points are packed once so that the distance of every point
  // to a new seed is one vectorised pass.
  Vectors centroids;
  centroids.reserve(k);
  centroids.push_back(vectors[0]);
  std::vector<float> D(n);
  if (k > 1) {
    // Pack in chunks so memory stays one extra copy of the data.
    const std::size_t chunk = 4096;
    const std::size_t nchunks = (n + chunk - 1) / chunk;
    std::vector<PackedVectors> packed(nchunks);
    tbb::parallel_for(std::size_t{0}, nchunks, [&](std::size_t c) {
      std::size_t lo = c * chunk, hi = std::min(n, lo + chunk);
      std::vector<float> flat((hi - lo) * d);
      for (std::size_t i = lo; i < hi; ++i)
        std::copy(vectors[i].begin(), vectors[i].end(), flat.begin() + (i - lo) * d);
      packed[c] = PackedVectors(flat.data(), hi - lo, d);
    });
    auto update = [&](const std::vector<float>& c, bool first) {
      tbb::parallel_for(std::size_t{0}, nchunks, [&](std::size_t ci) {
        std::size_t lo = ci * chunk;
        std::vector<float> tmp(packed[ci].size() + PackedVectors::kLanes);
        packed[ci].distances(c.data(), tmp.data());
        for (std::size_t i = 0; i < packed[ci].size(); ++i) {
          if (first || tmp[i] < D[lo + i]) D[lo + i] = tmp[i];
        }
      });
    };
    update(centroids[0], true);
    std::uint64_t state = kLcgSeed;
    std::vector<float> prefix(n);
    while (centroids.size() < k) {
      float total = 0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        total = total + D[i];
        prefix[i] = total;
      }
      state = state * kLcgMul + kLcgAdd;
      float r = static_cast<float>(state >> 33) / 2147483648.0f;
      float target = r * total;
      std::size_t pick = pick_seed(prefix, target);
      centroids.push_back(vectors[pick]);
      if (centroids.size() < k) update(centroids.back(), false);
    }
  }

  // Lloyd iterations.
  std::vector<std::uint32_t> assign(n);
  for (std::size_t it = 0; it < max_iter; ++it) {
    PackedVectors pc(centroids, d);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        const float* xs[64];
                        for (std::size_t i = r.begin(); i < r.end(); i += 64) {
                          std::size_t m = std::min<std::size_t>(64, r.end() - i);
                          for (std::size_t j = 0; j < m; ++j) xs[j] = vectors[i + j].data();
                          pc.nearest_batch(xs, m, assign.data() + i);
                        }
                      });
    std::vector<float> sums(k * d, 0.0f);
    std::vector<std::uint64_t> counts(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      float* s = sums.data() + static_cast<std::size_t>(assign[i]) * d;
      const float* v = vectors[i].data();
      for (std::size_t j = 0; j < d; ++j) s[j] = s[j] + v[j];
      ++counts[assign[i]];
    }
    bool converged = true;
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] == 0) continue;  // empty cluster keeps its value (no movement)
      std::vector<float> nc(d);
      const float cnt = static_cast<float>(counts[c]);
      for (std::size_t j = 0; j < d; ++j) nc[j] = sums[c * d + j] / cnt;
      float moved = squared_l2(nc.data(), centroids[c].data(), d);
      // A NaN movement compares false and so counts as not moved.
      if (moved > kConverged) converged = false;
      centroids[c] = std::move(nc);
    }
    if (converged) break;
  }
  return centroids;
}

}  // namespace fenwix::vec
