#include "fenwix/index/ivf_pq.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/log.h"
#include "common/panic.h"
#include "fenwix/index/gpu/kmeans.h"
#include "fenwix/index/ivf_pq_cache.h"

namespace fenwix::index {

namespace {

constexpr const char* kTarget = "fenwix_index::ivf_pq";

std::vector<float> cosine_normalize(std::span<const float> v) {
  float ss = 0.0f;
  for (float x : v) {
    float sq = x * x;
    ss = ss + sq;
  }
  const float norm = std::sqrt(ss);
  std::vector<float> out(v.begin(), v.end());
  if (norm < 1e-9f) return out;  // all-zero (or tiny) vectors stay as they are
  for (float& x : out) x = x / norm;
  return out;
}

Vectors normalized_copy(const Vectors& vectors) {
  Vectors out(vectors.size());
  tbb::parallel_for(std::size_t{0}, vectors.size(),
                    [&](std::size_t i) { out[i] = cosine_normalize(vectors[i]); });
  return out;
}

// Ascending with every NaN last (whatever its sign), then by the tiebreak.
inline bool score_less(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Residual of v to c over their common length.
void residual_into(const float* v, const float* c, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = v[i] - c[i];
}

float to_metric_scale(core::Metric metric, float s) {
  switch (metric) {
    case core::Metric::Euclidean: return std::sqrt(std::max(s, 0.0f));
    case core::Metric::DotProduct: return s;
    case core::Metric::Cosine:
    case core::Metric::NormalizedCosine:
    default: return 0.5f * s;  // unit vectors: |q - x|^2 = 2 - 2 cos
  }
}

}  // namespace

IvfPqSearchCache::IvfPqSearchCache(const IvfPqIndex& index)
    : coarse(index.coarse_centroids, static_cast<std::size_t>(index.dim)), pq(index.pq) {}

void IvfPqIndex::refresh_cache() { cache = std::make_shared<const IvfPqSearchCache>(*this); }

bool IvfPqIndex::operator==(const IvfPqIndex& o) const {
  return coarse_centroids == o.coarse_centroids && pq == o.pq && lists == o.lists &&
         codes == o.codes && config == o.config && dim == o.dim && residual == o.residual &&
         metric == o.metric;
}

std::size_t IvfPqIndex::row_count() const {
  std::size_t n = 0;
  for (const auto& l : lists) n += l.size();
  return n;
}

Result<IvfPqCodebook> train_ivf_pq(const Vectors& input, core::Metric metric,
                                   const core::IvfPqConfig& config) {
  const std::size_t n = input.size();
  if (n == 0) return core::fail(CoreError::catalog("IVF-PQ training requires at least 1 vector"));
  if (config.nlist == 0)
    return core::fail(CoreError::invalid_argument("IVF-PQ nlist must be at least 1"));
  if (config.pq_k == 0)
    return core::fail(CoreError::invalid_argument("IVF-PQ pq_k must be at least 1"));
  if (config.nprobe == 0)
    return core::fail(CoreError::invalid_argument("IVF-PQ nprobe must be at least 1"));
  const std::size_t dim = input[0].size();
  if (dim == 0)
    return core::fail(CoreError::invalid_argument("IVF-PQ training requires vectors of dimension 1 or more"));
  for (std::size_t i = 0; i < n; ++i)
    if (input[i].size() != dim)
      return core::fail(CoreError::invalid_argument(fmt::format(
          "IVF-PQ training: vector {} has {} values, expected {}", i, input[i].size(), dim)));

  Vectors normalized;
  if (metric == core::Metric::Cosine) normalized = normalized_copy(input);
  const Vectors& vectors = metric == core::Metric::Cosine ? normalized : input;

  const std::uint64_t nlist = std::min<std::uint64_t>(n, config.nlist);
  if (n < config.nlist)
    FX_LOG_WARN(kTarget,
                "fenwix: IVF-PQ nlist clamped from {} to {} (n={} vectors); consider using HNSW "
                "for small datasets",
                config.nlist, nlist, n);
  const std::uint64_t nprobe = std::min<std::uint64_t>(nlist, config.nprobe);
  std::uint64_t pq_m = config.pq_m == 0 ? 1 : config.pq_m;
  while (pq_m > 1 && dim % pq_m != 0) --pq_m;
  FX_LOG_INFO(kTarget, "fenwix: training IVF-PQ codebook — n={} dim={} nlist={} nprobe={} pq_m={}",
              n, dim, nlist, nprobe, pq_m);

  IvfPqCodebook cb;
  cb.coarse_centroids = train_kmeans(vectors, nlist, config.max_iter);
  cb.nlist = nlist;
  cb.nprobe = nprobe;
  cb.pq_m = pq_m;
  cb.dim = dim;
  cb.residual = config.residual;
  cb.metric = metric;

  Vectors residuals;
  if (config.residual) {
    vec::PackedVectors packed(cb.coarse_centroids, dim);
    residuals.resize(n);
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
      const auto& c = cb.coarse_centroids[packed.nearest(vectors[i].data())];
      residuals[i].resize(dim);
      residual_into(vectors[i].data(), c.data(), dim, residuals[i].data());
    });
  }
  const std::uint64_t num_centroids = std::min<std::uint64_t>(config.pq_k, 256);
  auto pq = vec::ProductQuantizer::train(config.residual ? residuals : vectors, pq_m,
                                         num_centroids, config.max_iter, train_kmeans);
  if (!pq) return core::fail(CoreError::catalog("PQ training failed: " + pq.error().to_string()));
  cb.pq = std::move(*pq);
  return cb;
}

Result<IvfPqIndex> build_ivf_pq(std::span<const std::uint64_t> row_ids, const Vectors& input,
                                const IvfPqCodebook& codebook) {
  const std::size_t n = input.size();
  if (n == 0) return core::fail(CoreError::catalog("IVF-PQ build requires at least 1 vector"));
  if (row_ids.size() != n)
    return core::fail(CoreError::invalid_argument(
        fmt::format("IVF-PQ build: {} row ids for {} vectors", row_ids.size(), n)));
  const std::size_t dim = codebook.dim;
  for (std::size_t i = 0; i < n; ++i)
    if (input[i].size() != dim)
      return core::fail(CoreError::invalid_argument(fmt::format(
          "IVF-PQ build: vector {} has {} values, the codebook's dim is {}", i, input[i].size(), dim)));
  FX_ASSERT(codebook.coarse_centroids.size() == codebook.nlist,
            "IVF-PQ codebook has {} centroids for nlist {}", codebook.coarse_centroids.size(),
            codebook.nlist);
  FX_ASSERT(codebook.pq.num_subvectors == codebook.pq_m &&
                codebook.pq.num_subvectors * codebook.pq.subvector_dim == dim,
            "IVF-PQ codebook quantiser does not match pq_m {} and dim {}", codebook.pq_m, dim);

  Vectors normalized;
  if (codebook.metric == core::Metric::Cosine) normalized = normalized_copy(input);
  const Vectors& vectors = codebook.metric == core::Metric::Cosine ? normalized : input;

  IvfPqIndex index;
  index.coarse_centroids = codebook.coarse_centroids;
  index.pq = codebook.pq;
  index.config.nlist = codebook.nlist;
  index.config.nprobe = codebook.nprobe;
  index.config.pq_m = codebook.pq_m;
  index.config.pq_k = codebook.pq.num_centroids;
  index.config.max_iter = 0;
  index.config.residual = codebook.residual;
  index.dim = dim;
  index.residual = codebook.residual;
  index.metric = codebook.metric;
  index.refresh_cache();
  const IvfPqSearchCache& cache = *index.cache;

  // Assignment and encoding are per vector and run in parallel; the lists are
  // then filled in input order.
  const std::size_t m = codebook.pq_m;
  std::vector<std::uint32_t> assign(n);
  std::vector<std::uint8_t> all_codes(n * m);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      std::vector<float> res(dim);
                      for (std::size_t i = r.begin(); i < r.end(); ++i) {
                        const float* v = vectors[i].data();
                        const std::uint32_t a = cache.coarse.nearest(v);
                        assign[i] = a;
                        if (codebook.residual) {
                          residual_into(v, index.coarse_centroids[a].data(), dim, res.data());
                          v = res.data();
                        }
                        cache.pq.encode_into(v, all_codes.data() + i * m);
                      }
                    });
  index.lists.resize(codebook.nlist);
  index.codes.resize(codebook.nlist);
  {
    std::vector<std::size_t> sizes(codebook.nlist, 0);
    for (auto a : assign) ++sizes[a];
    for (std::size_t l = 0; l < codebook.nlist; ++l) {
      index.lists[l].reserve(sizes[l]);
      index.codes[l].reserve(sizes[l] * m);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    index.lists[assign[i]].push_back(row_ids[i]);
    index.codes[assign[i]].insert(index.codes[assign[i]].end(), all_codes.begin() + i * m,
                                  all_codes.begin() + (i + 1) * m);
  }
  return index;
}

std::vector<SearchHit> search_ivf_pq(const IvfPqIndex& index, std::span<const float> query,
                                     std::uint64_t k, std::optional<std::uint64_t> nprobe) {
  std::vector<SearchHit> hits;
  const std::size_t ncent = index.coarse_centroids.size();
  const std::uint64_t probe = std::min<std::uint64_t>(
      {index.config.nlist, nprobe.value_or(index.config.nprobe), ncent, index.lists.size()});
  if (k == 0 || probe == 0) return hits;
  const std::size_t dim = index.dim;
  FX_ASSERT(index.lists.size() == ncent && index.codes.size() == ncent,
            "search_ivf_pq: {} centroids, {} lists, {} code lists", ncent, index.lists.size(),
            index.codes.size());
  FX_ASSERT(query.size() >= dim, "search_ivf_pq: query has {} values, index dim is {}",
            query.size(), dim);

  std::shared_ptr<const IvfPqSearchCache> tmp;
  const IvfPqSearchCache* cache = index.cache.get();
  if (!cache) {
    tmp = std::make_shared<const IvfPqSearchCache>(index);
    cache = tmp.get();
  }

  std::vector<float> qn;
  const float* q = query.data();
  if (index.metric == core::Metric::Cosine) {
    qn = cosine_normalize(query.first(dim));
    q = qn.data();
  }

  // Rank the coarse centroids; only the first `probe` are needed in order.
  // DotProduct ranks them by inner product, like the rows themselves: the
  // lists that hold the largest inner products are not those nearest in L2.
  std::vector<float> cd(ncent);
  if (index.metric == core::Metric::DotProduct) {
    cache->coarse.inner_products(q, cd.data());
    for (auto& x : cd) x = -x;
  } else {
    cache->coarse.distances(q, cd.data());
  }
  std::vector<std::uint32_t> order(ncent);
  std::iota(order.begin(), order.end(), 0u);
  auto by_dist = [&](std::uint32_t a, std::uint32_t b) {
    if (score_less(cd[a], cd[b])) return true;
    if (score_less(cd[b], cd[a])) return false;
    return a < b;
  };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(probe), order.end(),
                    by_dist);

  const bool dot = index.metric == core::Metric::DotProduct;
  const std::size_t m = cache->pq.m();
  const std::size_t stride = cache->pq.stride();
  std::vector<float> table(m * stride);
  std::vector<float> coarse_ip;
  if (dot) {
    // -q.x = -q.c_h - q.r for residual codes (r = x - c_h), so one inner-product
    // table serves every list and each list adds its centroid's term.
    cache->pq.neg_ip_table(q, table.data());
    if (index.residual) {
      coarse_ip.resize(ncent);
      cache->coarse.inner_products(q, coarse_ip.data());
    }
  } else if (!index.residual) {
    cache->pq.l2_table(q, table.data());
  }

  // Bounded max-heap of the k best (raw score, row id).
  struct Cand {
    float s;
    std::uint64_t row;
  };
  auto worse = [](const Cand& a, const Cand& b) { return score_less(a.s, b.s); };
  std::vector<Cand> heap;
  heap.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, 1u << 16)));
  std::vector<float> res;
  if (index.residual && !dot) res.resize(dim);
  constexpr std::size_t kScanBlock = 256;
  float scores[kScanBlock];

  for (std::uint64_t p = 0; p < probe; ++p) {
    const std::uint32_t h = order[p];
    const auto& ids = index.lists[h];
    if (ids.empty()) continue;
    float base = 0.0f;
    if (dot) {
      if (index.residual) base = -coarse_ip[h];
    } else if (index.residual) {
      residual_into(q, index.coarse_centroids[h].data(), dim, res.data());
      cache->pq.l2_table(res.data(), table.data());
    }
    const std::uint8_t* codes = index.codes[h].data();
    for (std::size_t r0 = 0; r0 < ids.size(); r0 += kScanBlock) {
      const std::size_t rows = std::min(kScanBlock, ids.size() - r0);
      vec::adc_scan(table.data(), stride, codes + r0 * m, rows, m, scores);
      for (std::size_t r = 0; r < rows; ++r) {
        float s = scores[r];
        if (dot && index.residual) s = base + s;
        if (heap.size() < k) {
          heap.push_back({s, ids[r0 + r]});
          std::push_heap(heap.begin(), heap.end(), worse);
        } else if (score_less(s, heap.front().s)) {
          std::pop_heap(heap.begin(), heap.end(), worse);
          heap.back() = {s, ids[r0 + r]};
          std::push_heap(heap.begin(), heap.end(), worse);
        }
      }
    }
  }
  std::sort_heap(heap.begin(), heap.end(), worse);
  hits.reserve(heap.size());
  for (const auto& c : heap) hits.push_back({c.row, to_metric_scale(index.metric, c.s)});
  return hits;
}

}  // namespace fenwix::index
