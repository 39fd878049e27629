#include "fenwix/vec/kmeans.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "common/panic.h"
#include "fenwix/vec/centroid_scan.h"

namespace fenwix::vec {
namespace {

Vectors random_vectors(std::size_t n, std::size_t d, std::uint32_t seed, int clusters = 0) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  Vectors centers;
  for (int c = 0; c < clusters; ++c) {
    std::vector<float> v(d);
    for (auto& x : v) x = 5.0f * g(rng);
    centers.push_back(v);
  }
  Vectors out(n, std::vector<float>(d));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < d; ++j)
      out[i][j] = g(rng) + (clusters ? centers[i % clusters][j] : 0.0f);
  return out;
}

// A plain, one-element-at-a-time rendering of the algorithm, to check the
// vectorised and parallel code against bit for bit.
Vectors reference_kmeans(const Vectors& v, std::size_t k, std::size_t max_iter) {
  const std::size_t n = v.size(), d = v[0].size();
  auto dist = [&](const std::vector<float>& a, const std::vector<float>& b) {
    float s = 0.0f;
    for (std::size_t j = 0; j < d; ++j) {
      float t = a[j] - b[j];
      float sq = t * t;
      s = s + sq;
    }
    return s;
  };
  Vectors c{v[0]};
  std::vector<float> D(n);
  for (std::size_t i = 0; i < n; ++i) D[i] = dist(v[i], c[0]);
  std::uint64_t state = 0x123456789ULL;
  while (c.size() < k) {
    float total = 0.0f;
    for (float x : D) total = total + x;
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    float r = static_cast<float>(state >> 33) / 2147483648.0f;
    float target = r * total;
    std::size_t pick = n - 1;
    float run = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      run = run + D[i];
      if (run >= target) {
        pick = i;
        break;
      }
    }
    c.push_back(v[pick]);
    for (std::size_t i = 0; i < n; ++i) {
      float dd = dist(v[i], c.back());
      if (dd < D[i]) D[i] = dd;
    }
  }
  for (std::size_t it = 0; it < max_iter; ++it) {
    std::vector<std::size_t> a(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t best = 0;
      for (std::size_t j = 1; j < k; ++j)
        if (nearer(dist(v[i], c[j]), dist(v[i], c[best]))) best = j;
      a[i] = best;
    }
    Vectors sums(k, std::vector<float>(d, 0.0f));
    std::vector<std::uint64_t> cnt(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < d; ++j) sums[a[i]][j] = sums[a[i]][j] + v[i][j];
      ++cnt[a[i]];
    }
    bool conv = true;
    for (std::size_t j = 0; j < k; ++j) {
      std::vector<float> nc = c[j];
      if (cnt[j] > 0)
        for (std::size_t e = 0; e < d; ++e) nc[e] = sums[j][e] / static_cast<float>(cnt[j]);
      if (dist(nc, c[j]) > 1e-8f) conv = false;
      c[j] = nc;
    }
    if (conv) break;
  }
  return c;
}

TEST(KMeans, MatchesReferenceAndIgnoresThreadCount) {
  struct Case {
    std::size_t n, d, k, iters;
    int clusters;
  };
  for (const Case& c : {Case{500, 8, 16, 25, 4}, Case{300, 13, 37, 5, 0}, Case{64, 3, 64, 10, 2},
                        Case{40, 1, 50, 3, 0}}) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " d=" << c.d << " k=" << c.k);
    const Vectors v = random_vectors(c.n, c.d, static_cast<std::uint32_t>(c.n * 7 + c.d), c.clusters);
    const Vectors ref = reference_kmeans(v, c.k, c.iters);
    Vectors one, many;
    tbb::task_arena(1).execute([&] { one = kmeans_cpu(v, c.k, c.iters); });
    tbb::task_arena(8).execute([&] { many = kmeans_cpu(v, c.k, c.iters); });
    EXPECT_EQ(one, ref);
    EXPECT_EQ(many, ref);
    EXPECT_EQ(kmeans_cpu(v, c.k, c.iters), many);
  }
}

TEST(KMeans, EdgeCases) {
  // Identical vectors: every seed is vector 0, everything goes to centroid 0,
  // and the first iteration converges.
  Vectors same(20, {1.5f, -2.0f});
  Vectors c = kmeans_cpu(same, 4, 10);
  ASSERT_EQ(c.size(), 4u);
  for (const auto& x : c) EXPECT_EQ(x, same[0]);

  // max_iter 0: the seeds themselves, each a copy of an input vector.
  Vectors v = random_vectors(100, 4, 3);
  Vectors seeds = kmeans_cpu(v, 8, 0);
  EXPECT_EQ(seeds[0], v[0]);
  for (const auto& s : seeds) EXPECT_NE(std::find(v.begin(), v.end(), s), v.end());

  // k = 1: the mean of all vectors, summed in order in f32.
  Vectors small{{1.0f, 2.0f}, {3.0f, 4.0f}, {5.0f, 9.0f}};
  EXPECT_EQ(kmeans_cpu(small, 1, 5), (Vectors{{3.0f, 5.0f}}));

  // A NaN anywhere makes the seeding total NaN: every further seed is the
  // last vector.
  Vectors withnan = random_vectors(10, 3, 5);
  withnan[4][1] = std::numeric_limits<float>::quiet_NaN();
  Vectors s2 = kmeans_cpu(withnan, 4, 0);
  EXPECT_EQ(s2[0], withnan[0]);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(s2[i], withnan[9]);

  EXPECT_THROW(kmeans_cpu({}, 1, 1), common::Panic);
  EXPECT_THROW(kmeans_cpu(small, 0, 1), common::Panic);
}

TEST(PackedVectors, DistancesAndNearestFollowTheScalarRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (std::size_t d : {1u, 7u, 8u, 33u}) {
    for (std::size_t count : {1u, 8u, 13u, 40u}) {
      Vectors c = random_vectors(count, d, static_cast<std::uint32_t>(d * 100 + count));
      if (count > 9) c[9] = c[3];  // exact tie: the lower index must win
      PackedVectors p(c, d);
      Vectors q = random_vectors(9, d, 99);
      q.push_back(c[count - 1]);
      if (count > 9) q.push_back(c[3]);
      std::vector<const float*> qs;
      for (auto& x : q) qs.push_back(x.data());
      std::vector<std::uint32_t> got(q.size());
      p.nearest_batch(qs.data(), q.size(), got.data());
      for (std::size_t i = 0; i < q.size(); ++i) {
        std::vector<float> dist(count);
        p.distances(q[i].data(), dist.data());
        std::uint32_t best = 0;
        for (std::size_t j = 0; j < count; ++j) {
          EXPECT_EQ(dist[j], squared_l2(q[i].data(), c[j].data(), d));
          if (nearer(dist[j], dist[best])) best = static_cast<std::uint32_t>(j);
        }
        EXPECT_EQ(got[i], best) << "d=" << d << " count=" << count << " query " << i;
        EXPECT_EQ(p.nearest(q[i].data()), best);
      }
    }
  }
  // NaN never wins, whatever its sign; all-NaN or infinite sets fall to the
  // scalar rule (first non-NaN, else 0).
  PackedVectors mixed(Vectors{{nan}, {-nan}, {4.0f}, {2.0f}}, 1);
  float x = 0.0f;
  EXPECT_EQ(mixed.nearest(&x), 3u);
  PackedVectors allnan(Vectors{{nan}, {nan}}, 1);
  EXPECT_EQ(allnan.nearest(&x), 0u);
  PackedVectors infs(Vectors{{nan}, {inf}, {inf}}, 1);
  EXPECT_EQ(infs.nearest(&x), 1u);
  EXPECT_EQ(PackedVectors().nearest(&x), 0u);
}

}  // namespace
}  // namespace fenwix::vec
