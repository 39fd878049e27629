#include "fenwix/index/ivf_pq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>

#include "common/log.h"
#include "fenwix/index/gpu/kmeans.h"

namespace fenwix::index {
namespace {

using core::IvfPqConfig;
using core::Metric;

Vectors clustered(std::size_t n, std::size_t d, std::uint32_t seed, int clusters = 20,
                  float spread = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  Vectors centers(clusters, std::vector<float>(d));
  for (auto& c : centers)
    for (auto& x : c) x = 4.0f * g(rng);
  Vectors out(n, std::vector<float>(d));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = centers[rng() % clusters];
    for (std::size_t j = 0; j < d; ++j) out[i][j] = c[j] + spread * g(rng);
  }
  return out;
}

std::vector<std::uint64_t> iota_ids(std::size_t n) {
  std::vector<std::uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0);
  return ids;
}

// The metric's distance as HNSW graphs and exact scans report it.
float exact(Metric m, const std::vector<float>& q, const std::vector<float>& x) {
  double dot = 0, nq = 0, nx = 0, l2 = 0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    dot += double(q[i]) * x[i];
    nq += double(q[i]) * q[i];
    nx += double(x[i]) * x[i];
    l2 += (double(q[i]) - x[i]) * (double(q[i]) - x[i]);
  }
  switch (m) {
    case Metric::Cosine: return float(1.0 - dot / (std::sqrt(nq) * std::sqrt(nx)));
    case Metric::Euclidean: return float(std::sqrt(l2));
    case Metric::DotProduct: return float(-dot);
    default: return float(1.0 - dot);
  }
}

std::vector<std::uint64_t> exact_top(Metric m, const Vectors& data, const std::vector<float>& q,
                                     std::size_t k) {
  std::vector<std::uint64_t> ids = iota_ids(data.size());
  std::vector<float> d(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) d[i] = exact(m, q, data[i]);
  std::partial_sort(ids.begin(), ids.begin() + k, ids.end(),
                    [&](auto a, auto b) { return d[a] < d[b]; });
  ids.resize(k);
  return ids;
}

Vectors unit(Vectors v) {
  for (auto& x : v) {
    double s = 0;
    for (float e : x) s += double(e) * e;
    for (float& e : x) e = float(e / std::sqrt(s));
  }
  return v;
}

IvfPqConfig cfg(std::uint64_t nlist, std::uint64_t nprobe, std::uint64_t pq_m, std::uint64_t pq_k,
                bool residual = false, std::uint64_t max_iter = 15) {
  IvfPqConfig c;
  c.nlist = nlist;
  c.nprobe = nprobe;
  c.pq_m = pq_m;
  c.pq_k = pq_k;
  c.max_iter = max_iter;
  c.residual = residual;
  return c;
}

TEST(IvfPqTrain, EffectiveSettings) {
  struct Case {
    std::size_t n, dim;
    IvfPqConfig config;
    std::uint64_t nlist, nprobe, pq_m, ksub;
    const char* warning;  // nullptr: no clamp warning
  };
  const Case cases[] = {
      {100, 8, cfg(256, 300, 2, 16), 100, 100, 2, 16,
       "fenwix: IVF-PQ nlist clamped from 256 to 100 (n=100 vectors); consider using HNSW for "
       "small datasets"},
      {300, 100, cfg(4, 2, 96, 8), 4, 2, 50, 8, nullptr},
      {300, 7, cfg(4, 9, 4, 8), 4, 4, 1, 8, nullptr},
      {300, 6, cfg(4, 1, 0, 8), 4, 1, 1, 8, nullptr},
      {50, 4, cfg(5, 1, 2, 1000), 5, 1, 2, 50, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " dim=" << c.dim);
    common::log::CaptureSink logs;
    auto cb = train_ivf_pq(clustered(c.n, c.dim, 11), Metric::Euclidean, c.config);
    ASSERT_TRUE(cb) << cb.error().to_string();
    EXPECT_EQ(cb->nlist, c.nlist);
    EXPECT_EQ(cb->coarse_centroids.size(), c.nlist);
    EXPECT_EQ(cb->nprobe, c.nprobe);
    EXPECT_EQ(cb->pq_m, c.pq_m);
    EXPECT_EQ(cb->pq.num_subvectors, c.pq_m);
    EXPECT_EQ(cb->pq.num_centroids, std::min<std::uint64_t>(c.config.pq_k, 256));
    for (const auto& book : cb->pq.codebooks) EXPECT_EQ(book.size(), c.ksub);
    bool warned = false;
    for (const auto& e : logs.events()) {
      if (e.level == common::log::Level::Warn && e.target == "fenwix_index::ivf_pq") {
        ASSERT_NE(c.warning, nullptr) << e.message;
        EXPECT_EQ(e.message, c.warning);
        warned = true;
      }
    }
    EXPECT_EQ(warned, c.warning != nullptr);
    EXPECT_TRUE(logs.contains(common::log::Level::Info,
                              fmt::format("fenwix: training IVF-PQ codebook — n={} dim={} nlist={} nprobe={} pq_m={}",
                                          c.n, c.dim, c.nlist, c.nprobe, c.pq_m)));

    // Every code byte stays below its sub-codebook's size, and the built
    // index carries pq_k as the quantiser's num_centroids and max_iter 0.
    auto ix = build_ivf_pq(iota_ids(c.n), clustered(c.n, c.dim, 11), *cb);
    ASSERT_TRUE(ix);
    EXPECT_EQ(ix->config.pq_k, cb->pq.num_centroids);
    EXPECT_EQ(ix->config.max_iter, 0u);
    for (const auto& codes : ix->codes)
      for (std::size_t b = 0; b < codes.size(); ++b) EXPECT_LT(codes[b], c.ksub);
  }
}

TEST(IvfPqTrain, RefusesBadInput) {
  const Vectors v = clustered(20, 4, 1);
  struct Case {
    Vectors vectors;
    IvfPqConfig config;
    CoreError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {{}, cfg(4, 1, 2, 16), CoreError::Kind::Catalog, "IVF-PQ training requires at least 1 vector"},
      {v, cfg(0, 1, 2, 16), CoreError::Kind::InvalidArgument, "nlist"},
      {v, cfg(4, 1, 2, 0), CoreError::Kind::InvalidArgument, "pq_k"},
      {v, cfg(4, 0, 2, 16), CoreError::Kind::InvalidArgument, "nprobe"},
      {Vectors{{1.0f, 2.0f}, {1.0f}}, cfg(1, 1, 1, 4), CoreError::Kind::InvalidArgument, "vector 1"},
      {Vectors{{}, {}}, cfg(1, 1, 1, 4), CoreError::Kind::InvalidArgument, "dimension"},
  };
  for (const Case& c : cases) {
    auto r = train_ivf_pq(c.vectors, Metric::Euclidean, c.config);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(train_kmeans({}, 4, 5).empty());
  EXPECT_TRUE(train_kmeans(v, 0, 5).empty());
  auto cb = train_ivf_pq(v, Metric::Euclidean, cfg(4, 1, 2, 16));
  ASSERT_TRUE(cb);
  auto none = build_ivf_pq({}, {}, *cb);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "catalog error: IVF-PQ build requires at least 1 vector");
  EXPECT_EQ(build_ivf_pq(iota_ids(3), v, *cb).error().kind(), CoreError::Kind::InvalidArgument);
  EXPECT_EQ(build_ivf_pq(iota_ids(1), Vectors{{1.0f}}, *cb).error().kind(),
            CoreError::Kind::InvalidArgument);
}

TEST(IvfPqBuild, ListsCodesAndResiduals) {
  const Vectors train = clustered(400, 8, 5);
  for (bool residual : {false, true}) {
    SCOPED_TRACE(residual ? "residual" : "plain");
    auto cb = train_ivf_pq(train, Metric::Euclidean, cfg(8, 2, 4, 32, residual));
    ASSERT_TRUE(cb);
    // Rows of another batch, with ids that are not positions; one row equals
    // a coarse centroid.
    Vectors batch = clustered(60, 8, 6, 2, 0.1f);
    batch.push_back(cb->coarse_centroids[3]);
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < batch.size(); ++i) ids.push_back(1000 + 7 * i);
    auto ix = build_ivf_pq(ids, batch, *cb);
    ASSERT_TRUE(ix);
    EXPECT_EQ(ix->residual, residual);
    EXPECT_EQ(ix->config.residual, residual);
    ASSERT_EQ(ix->lists.size(), 8u);
    std::multiset<std::uint64_t> seen;
    std::size_t empty = 0;
    for (std::size_t l = 0; l < 8; ++l) {
      EXPECT_EQ(ix->codes[l].size(), ix->lists[l].size() * 4);
      EXPECT_TRUE(std::is_sorted(ix->lists[l].begin(), ix->lists[l].end()));  // input order
      seen.insert(ix->lists[l].begin(), ix->lists[l].end());
      empty += ix->lists[l].empty();
    }
    EXPECT_EQ(seen, std::multiset<std::uint64_t>(ids.begin(), ids.end()));
    EXPECT_GT(empty, 0u);  // a two-cluster batch leaves some lists empty
    // The row equal to centroid 3 sits in list 3 and, with residuals, is
    // encoded like the zero vector.
    const auto& l3 = ix->lists[3];
    auto pos = std::find(l3.begin(), l3.end(), ids.back());
    ASSERT_NE(pos, l3.end());
    const std::size_t r = static_cast<std::size_t>(pos - l3.begin());
    std::vector<std::uint8_t> code(ix->codes[3].begin() + r * 4, ix->codes[3].begin() + r * 4 + 4);
    EXPECT_EQ(code, cb->pq.encode(residual ? std::vector<float>(8, 0.0f) : batch.back()));
  }
}

TEST(IvfPqSearch, LimitsAndProbes) {
  const Vectors data = clustered(500, 8, 21);
  auto cb = train_ivf_pq(data, Metric::Euclidean, cfg(10, 2, 4, 64));
  ASSERT_TRUE(cb);
  auto ix = build_ivf_pq(iota_ids(data.size()), data, *cb);
  ASSERT_TRUE(ix);
  const auto& q = data[17];
  EXPECT_TRUE(search_ivf_pq(*ix, q, 0).empty());
  EXPECT_TRUE(search_ivf_pq(*ix, q, 10, 0).empty());
  // One probed list: never more hits than it holds, ascending.
  auto one = search_ivf_pq(*ix, q, 1000, 1);
  std::size_t biggest = 0;
  for (const auto& l : ix->lists) biggest = std::max(biggest, l.size());
  EXPECT_LE(one.size(), biggest);
  EXPECT_LT(one.size(), data.size());
  EXPECT_TRUE(std::is_sorted(one.begin(), one.end(),
                             [](const auto& a, const auto& b) { return a.distance < b.distance; }));
  // Every list probed: every row comes back, once.
  auto all = search_ivf_pq(*ix, q, 1000, 999);
  EXPECT_EQ(all.size(), data.size());
  std::set<std::uint64_t> rows;
  for (const auto& h : all) rows.insert(h.row_id);
  EXPECT_EQ(rows.size(), data.size());
  // The stored nprobe is the default; an index without a cache searches alike.
  EXPECT_EQ(search_ivf_pq(*ix, q, 10), search_ivf_pq(*ix, q, 10, ix->config.nprobe));
  IvfPqIndex bare = *ix;
  bare.cache.reset();
  EXPECT_EQ(search_ivf_pq(bare, q, 10), search_ivf_pq(*ix, q, 10));
}

TEST(IvfPqSearch, CosineLeavesZeroVectorsAlone) {
  Vectors data = clustered(200, 6, 31);
  data[5] = std::vector<float>(6, 0.0f);
  auto cb = train_ivf_pq(data, Metric::Cosine, cfg(4, 4, 3, 32));
  ASSERT_TRUE(cb);
  auto ix = build_ivf_pq(iota_ids(data.size()), data, *cb);
  ASSERT_TRUE(ix);
  for (const auto& c : cb->coarse_centroids)
    for (float x : c) EXPECT_TRUE(std::isfinite(x));
  auto hits = search_ivf_pq(*ix, std::vector<float>(6, 0.0f), 5);
  ASSERT_EQ(hits.size(), 5u);
  for (const auto& h : hits) EXPECT_TRUE(std::isfinite(h.distance));
}

// pq_m = dim with 256 centroids per sub-space and every list probed
// quantises each coordinate finely: the ranking is nearly exact and the
// distances sit on the metric's own scale.
TEST(IvfPqSearch, NearExactRankingOnTheMetricScale) {
  for (Metric m : {Metric::Euclidean, Metric::Cosine, Metric::DotProduct, Metric::NormalizedCosine}) {
    for (bool residual : {false, true}) {
      SCOPED_TRACE(testing::Message() << "metric " << int(m) << (residual ? " residual" : ""));
      Vectors data = clustered(1500, 8, 41, 10);
      if (m == Metric::NormalizedCosine) data = unit(data);
      auto cb = train_ivf_pq(data, m, cfg(8, 8, 8, 256, residual, 20));
      ASSERT_TRUE(cb);
      auto ix = build_ivf_pq(iota_ids(data.size()), data, *cb);
      ASSERT_TRUE(ix);
      Vectors queries = clustered(20, 8, 42, 10);
      if (m == Metric::NormalizedCosine) queries = unit(queries);
      std::size_t overlap = 0;
      for (const auto& q : queries) {
        auto hits = search_ivf_pq(*ix, q, 10);
        ASSERT_EQ(hits.size(), 10u);
        auto truth = exact_top(m, data, q, 10);
        for (const auto& h : hits) {
          overlap += std::count(truth.begin(), truth.end(), h.row_id);
          const float e = exact(m, q, data[h.row_id]);
          const float scale = m == Metric::Euclidean ? std::max(1.0f, e)
                              : m == Metric::DotProduct ? std::max(1.0f, std::abs(e)) : 1.0f;
          EXPECT_NEAR(h.distance, e, 0.05f * scale) << "row " << h.row_id;
        }
      }
      EXPECT_GE(overlap, 180u);  // of 200
    }
  }
}

double recall10(Metric m, bool residual) {
  Vectors data = clustered(4000, 32, 51, 40, 1.5f);
  if (m == Metric::NormalizedCosine) data = unit(data);
  auto cb = train_ivf_pq(data, m, cfg(40, 10, 16, 256, residual, 15));
  EXPECT_TRUE(cb);
  auto ix = build_ivf_pq(iota_ids(data.size()), data, *cb);
  EXPECT_TRUE(ix);
  Vectors queries = clustered(50, 32, 52, 40, 1.5f);
  if (m == Metric::NormalizedCosine) queries = unit(queries);
  std::size_t hit = 0;
  for (const auto& q : queries) {
    auto truth = exact_top(m, data, q, 10);
    for (const auto& h : search_ivf_pq(*ix, q, 10)) hit += std::count(truth.begin(), truth.end(), h.row_id);
  }
  return double(hit) / (10.0 * queries.size());
}

TEST(IvfPqSearch, RecallAtTenForEveryMetric) {
  for (Metric m : {Metric::Euclidean, Metric::Cosine, Metric::DotProduct, Metric::NormalizedCosine}) {
    for (bool residual : {false, true}) {
      const double r = recall10(m, residual);
      std::printf("metric %d residual %d recall@10 %.3f\n", int(m), int(residual), r);
      EXPECT_GE(r, residual ? 0.8 : 0.75) << "metric " << int(m) << " residual " << residual;
    }
  }
}

}  // namespace
}  // namespace fenwix::index
