#include "fenwix/vec/centroid_scan.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/panic.h"

namespace fenwix::vec {

namespace {

constexpr std::size_t L = PackedVectors::kLanes;

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// ---- portable paths (one lane at a time, same summation order) ----

void distances_scalar(const float* data, std::size_t blocks, std::size_t dim, const float* x,
                      float* out) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* p = data + b * dim * L;
    float acc[L] = {};
    for (std::size_t d = 0; d < dim; ++d)
      for (std::size_t l = 0; l < L; ++l) {
        float t = p[d * L + l] - x[d];
        float sq = t * t;
        acc[l] = acc[l] + sq;
      }
    for (std::size_t l = 0; l < L; ++l) out[b * L + l] = acc[l];
  }
}

void inner_scalar(const float* data, std::size_t blocks, std::size_t dim, const float* x,
                  float* out) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* p = data + b * dim * L;
    float acc[L] = {};
    for (std::size_t d = 0; d < dim; ++d)
      for (std::size_t l = 0; l < L; ++l) {
        float pr = p[d * L + l] * x[d];
        acc[l] = acc[l] + pr;
      }
    for (std::size_t l = 0; l < L; ++l) out[b * L + l] = acc[l];
  }
}

// ---- AVX2 paths: eight vectors per register, no fused multiply-add ----

__attribute__((target("avx2"))) void distances_avx2(const float* data, std::size_t blocks,
                                                    std::size_t dim, const float* x, float* out) {
  std::size_t b = 0;
  const std::size_t stride = dim * L;
  for (; b + 4 <= blocks; b += 4) {
    const float* p = data + b * stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t d = 0; d < dim; ++d) {
      __m256 q = _mm256_set1_ps(x[d]);
      __m256 t0 = _mm256_sub_ps(_mm256_loadu_ps(p + d * L), q);
      __m256 t1 = _mm256_sub_ps(_mm256_loadu_ps(p + stride + d * L), q);
      __m256 t2 = _mm256_sub_ps(_mm256_loadu_ps(p + 2 * stride + d * L), q);
      __m256 t3 = _mm256_sub_ps(_mm256_loadu_ps(p + 3 * stride + d * L), q);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(t0, t0));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(t1, t1));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(t2, t2));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(t3, t3));
    }
    _mm256_storeu_ps(out + b * L, a0);
    _mm256_storeu_ps(out + (b + 1) * L, a1);
    _mm256_storeu_ps(out + (b + 2) * L, a2);
    _mm256_storeu_ps(out + (b + 3) * L, a3);
  }
  for (; b < blocks; ++b) {
    const float* p = data + b * stride;
    __m256 a = _mm256_setzero_ps();
    for (std::size_t d = 0; d < dim; ++d) {
      __m256 t = _mm256_sub_ps(_mm256_loadu_ps(p + d * L), _mm256_set1_ps(x[d]));
      a = _mm256_add_ps(a, _mm256_mul_ps(t, t));
    }
    _mm256_storeu_ps(out + b * L, a);
  }
}

__attribute__((target("avx2"))) void inner_avx2(const float* data, std::size_t blocks,
                                                std::size_t dim, const float* x, float* out) {
  const std::size_t stride = dim * L;
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* p = data + b * stride;
    __m256 a = _mm256_setzero_ps();
    for (std::size_t d = 0; d < dim; ++d)
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(p + d * L), _mm256_set1_ps(x[d])));
    _mm256_storeu_ps(out + b * L, a);
  }
}

// Nearest of up to four queries against all blocks. A lane records a vector
// only when its distance is strictly below the lane's best (ordered compare,
// so NaN never records); the lanes are merged by (distance, index). A query
// for which no lane recorded anything (every distance infinite or NaN) is left
// at kNone for the caller's exact fallback.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

__attribute__((target("avx2"))) void nearest4_avx2(const float* data, std::size_t blocks,
                                                   std::size_t dim, const float* const* xs,
                                                   std::size_t m, std::uint32_t* out) {
  const std::size_t stride = dim * L;
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256 bv[4] = {inf, inf, inf, inf};
  __m256i bi[4];
  for (auto& v : bi) v = _mm256_set1_epi32(-1);
  const float* q[4];
  for (std::size_t j = 0; j < 4; ++j) q[j] = xs[j < m ? j : 0];
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* p = data + b * stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t d = 0; d < dim; ++d) {
      __m256 c = _mm256_loadu_ps(p + d * L);
      __m256 t0 = _mm256_sub_ps(c, _mm256_set1_ps(q[0][d]));
      __m256 t1 = _mm256_sub_ps(c, _mm256_set1_ps(q[1][d]));
      __m256 t2 = _mm256_sub_ps(c, _mm256_set1_ps(q[2][d]));
      __m256 t3 = _mm256_sub_ps(c, _mm256_set1_ps(q[3][d]));
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(t0, t0));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(t1, t1));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(t2, t2));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(t3, t3));
    }
    const __m256i idx = _mm256_add_epi32(lane, _mm256_set1_epi32(static_cast<int>(b * L)));
    __m256 acc[4] = {a0, a1, a2, a3};
    for (int j = 0; j < 4; ++j) {
      __m256 lt = _mm256_cmp_ps(acc[j], bv[j], _CMP_LT_OQ);
      bv[j] = _mm256_blendv_ps(bv[j], acc[j], lt);
      bi[j] = _mm256_castps_si256(
          _mm256_blendv_ps(_mm256_castsi256_ps(bi[j]), _mm256_castsi256_ps(idx), lt));
    }
  }
  for (std::size_t j = 0; j < m; ++j) {
    alignas(32) float v[L];
    alignas(32) std::int32_t ix[L];
    _mm256_store_ps(v, bv[j]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(ix), bi[j]);
    std::uint32_t best = kNone;
    float bd = 0;
    for (std::size_t l = 0; l < L; ++l) {
      if (ix[l] < 0) continue;
      auto i = static_cast<std::uint32_t>(ix[l]);
      if (best == kNone || v[l] < bd || (v[l] == bd && i < best)) {
        best = i;
        bd = v[l];
      }
    }
    out[j] = best;
  }
}

}  // namespace

float squared_l2(const float* a, const float* b, std::size_t n) {
  float acc = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float t = a[i] - b[i];
    float sq = t * t;
    acc = acc + sq;
  }
  return acc;
}

float inner_product_seq(const float* a, const float* b, std::size_t n) {
  float acc = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float p = a[i] * b[i];
    acc = acc + p;
  }
  return acc;
}

PackedVectors::PackedVectors(const float* flat, std::size_t count, std::size_t dim)
    : count_(count), dim_(dim), blocks_((count + L - 1) / L) {
  data_.assign(blocks_ * dim_ * L, std::numeric_limits<float>::quiet_NaN());
  for (std::size_t i = 0; i < count; ++i) {
    float* blk = data_.data() + (i / L) * dim_ * L + (i % L);
    const float* v = flat + i * dim;
    for (std::size_t d = 0; d < dim_; ++d) blk[d * L] = v[d];
  }
}

PackedVectors::PackedVectors(const std::vector<std::vector<float>>& vectors, std::size_t dim)
    : count_(vectors.size()), dim_(dim), blocks_((vectors.size() + L - 1) / L) {
  data_.assign(blocks_ * dim_ * L, std::numeric_limits<float>::quiet_NaN());
  for (std::size_t i = 0; i < count_; ++i) {
    FX_ASSERT(vectors[i].size() >= dim_, "PackedVectors: vector {} has {} values, need {}", i,
              vectors[i].size(), dim_);
    float* blk = data_.data() + (i / L) * dim_ * L + (i % L);
    for (std::size_t d = 0; d < dim_; ++d) blk[d * L] = vectors[i][d];
  }
}

namespace {

// A kernel over whole blocks: out receives blocks * L values.
using BlockKernel = void (*)(const float* data, std::size_t blocks, std::size_t dim,
                             const float* x, float* out);

// Runs `kernel` over the first `count` packed vectors. Whole blocks are
// written, so the tail goes through a small buffer.
void run_blocks(BlockKernel kernel, const std::vector<float>& data, std::size_t count,
                std::size_t blocks, std::size_t dim, const float* x, float* out) {
  if (count == 0) return;
  const std::size_t full = count / L;
  kernel(data.data(), full, dim, x, out);
  if (full < blocks) {
    float tmp[L];
    kernel(data.data() + full * dim * L, 1, dim, x, tmp);
    std::copy(tmp, tmp + (count - full * L), out + full * L);
  }
}

}  // namespace

void PackedVectors::distances(const float* x, float* out) const {
  run_blocks(have_avx2() ? distances_avx2 : distances_scalar, data_, count_, blocks_, dim_, x,
             out);
}

void PackedVectors::inner_products(const float* x, float* out) const {
  run_blocks(have_avx2() ? inner_avx2 : inner_scalar, data_, count_, blocks_, dim_, x, out);
}

std::uint32_t PackedVectors::nearest(const float* x) const {
  std::uint32_t r = 0;
  nearest_batch(&x, 1, &r);
  return r;
}

void PackedVectors::nearest_batch(const float* const* xs, std::size_t m,
                                  std::uint32_t* out) const {
  if (count_ == 0) {
    std::fill(out, out + m, 0u);
    return;
  }
  std::vector<float> dist;
  auto exact = [&](const float* x) {
    dist.resize(blocks_ * L);
    distances(x, dist.data());
    std::uint32_t best = 0;
    for (std::size_t i = 1; i < count_; ++i)
      if (nearer(dist[i], dist[best])) best = static_cast<std::uint32_t>(i);
    return best;
  };
  if (!have_avx2()) {
    for (std::size_t j = 0; j < m; ++j) out[j] = exact(xs[j]);
    return;
  }
  for (std::size_t j = 0; j < m; j += 4) {
    std::size_t g = std::min<std::size_t>(4, m - j);
    nearest4_avx2(data_.data(), blocks_, dim_, xs + j, g, out + j);
    for (std::size_t t = 0; t < g; ++t)
      if (out[j + t] == kNone) out[j + t] = exact(xs[j + t]);
  }
}

}  // namespace fenwix::vec
