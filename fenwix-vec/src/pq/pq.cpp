#include "fenwix/vec/pq.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "common/panic.h"

namespace fenwix::vec {

Result<ProductQuantizer> ProductQuantizer::train(const Vectors& vectors,
                                                 std::uint64_t num_subvectors,
                                                 std::uint64_t num_centroids,
                                                 std::uint64_t max_iter,
                                                 const ClusterFn& cluster) {
  const std::size_t n = vectors.size();
  if (n == 0) return core::fail(CoreError::catalog("PQ training requires at least 1 vector"));
  const std::size_t dim = vectors[0].size();
  if (num_subvectors == 0 || dim % num_subvectors != 0)
    return core::fail(CoreError::catalog(
        fmt::format("dim {} not divisible by num_subvectors {}", dim, num_subvectors)));
  if (num_centroids == 0 || num_centroids > 256)
    return core::fail(CoreError::invalid_argument(
        fmt::format("PQ num_centroids must be 1 to 256, got {}", num_centroids)));
  ProductQuantizer pq;
  pq.num_subvectors = num_subvectors;
  pq.num_centroids = num_centroids;
  pq.subvector_dim = dim / num_subvectors;
  pq.codebooks.resize(num_subvectors);
  const std::size_t ksub = std::min<std::size_t>(n, num_centroids);
  const std::size_t sd = pq.subvector_dim;
  // The sub-spaces are independent, so they train side by side; each task
  // holds only its own sub-vector list, released when its training ends.
  tbb::parallel_for(std::size_t{0}, static_cast<std::size_t>(num_subvectors), [&](std::size_t j) {
    Vectors sub(n);
    for (std::size_t i = 0; i < n; ++i)
      sub[i].assign(vectors[i].begin() + j * sd, vectors[i].begin() + (j + 1) * sd);
    pq.codebooks[j] = cluster(sub, ksub, max_iter);
  });
  return pq;
}

std::vector<std::uint8_t> ProductQuantizer::encode(std::span<const float> v) const {
  FX_ASSERT(v.size() >= num_subvectors * subvector_dim, "encode: vector has {} values, need {}",
            v.size(), num_subvectors * subvector_dim);
  std::vector<std::uint8_t> code(num_subvectors, 0);
  for (std::size_t j = 0; j < num_subvectors; ++j) {
    const auto& book = codebooks[j];
    const float* x = v.data() + j * subvector_dim;
    std::size_t best = 0;
    float bd = 0;
    for (std::size_t c = 0; c < book.size(); ++c) {
      float dd = squared_l2(x, book[c].data(), std::min<std::size_t>(book[c].size(), subvector_dim));
      if (c == 0 || nearer(dd, bd)) {
        best = c;
        bd = dd;
      }
    }
    code[j] = static_cast<std::uint8_t>(best);
  }
  return code;
}

DistanceTable ProductQuantizer::distance_table(std::span<const float> query) const {
  DistanceTable t(num_subvectors);
  for (std::size_t j = 0; j < num_subvectors; ++j) {
    const float* x = query.data() + j * subvector_dim;
    for (const auto& c : codebooks[j])
      t[j].push_back(squared_l2(x, c.data(), std::min<std::size_t>(c.size(), subvector_dim)));
  }
  return t;
}

float ProductQuantizer::adc_distance(const DistanceTable& table,
                                     std::span<const std::uint8_t> code) {
  float acc = 0.0f;
  for (std::size_t j = 0; j < code.size(); ++j) acc = acc + table[j][code[j]];
  return acc;
}

PackedQuantizer::PackedQuantizer(const ProductQuantizer& pq)
    : subvector_dim_(pq.subvector_dim) {
  subs_.reserve(pq.codebooks.size());
  for (const auto& book : pq.codebooks)
    FX_ASSERT(book.size() <= 256, "PackedQuantizer: sub-codebook of {} centroids", book.size());
  for (const auto& book : pq.codebooks) {
    subs_.emplace_back(book, subvector_dim_);
    stride_ = std::max(stride_, book.size());
  }
  stride_ = std::max<std::size_t>(stride_, 1);
}

void PackedQuantizer::encode_into(const float* v, std::uint8_t* code) const {
  for (std::size_t j = 0; j < subs_.size(); ++j)
    code[j] = static_cast<std::uint8_t>(subs_[j].nearest(v + j * subvector_dim_));
}

void PackedQuantizer::l2_table(const float* query, float* table) const {
  float buf[256 + PackedVectors::kLanes];
  for (std::size_t j = 0; j < subs_.size(); ++j) {
    float* row = table + j * stride_;
    const std::size_t k = subs_[j].size();
    subs_[j].distances(query + j * subvector_dim_, buf);
    std::copy(buf, buf + k, row);
    std::fill(row + k, row + stride_, std::numeric_limits<float>::infinity());
  }
}

void PackedQuantizer::neg_ip_table(const float* query, float* table) const {
  float buf[256 + PackedVectors::kLanes];
  for (std::size_t j = 0; j < subs_.size(); ++j) {
    float* row = table + j * stride_;
    const std::size_t k = subs_[j].size();
    subs_[j].inner_products(query + j * subvector_dim_, buf);
    for (std::size_t c = 0; c < k; ++c) row[c] = -buf[c];
    std::fill(row + k, row + stride_, std::numeric_limits<float>::infinity());
  }
}

void adc_scan(const float* table, std::size_t stride, const std::uint8_t* codes, std::size_t rows,
              std::size_t m, float* out) {
  std::size_t r = 0;
  for (; r + 8 <= rows; r += 8) {
    const std::uint8_t* c = codes + r * m;
    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f, a4 = 0.0f, a5 = 0.0f, a6 = 0.0f, a7 = 0.0f;
    const float* t = table;
    for (std::size_t j = 0; j < m; ++j, t += stride) {
      a0 = a0 + t[c[j]];
      a1 = a1 + t[c[m + j]];
      a2 = a2 + t[c[2 * m + j]];
      a3 = a3 + t[c[3 * m + j]];
      a4 = a4 + t[c[4 * m + j]];
      a5 = a5 + t[c[5 * m + j]];
      a6 = a6 + t[c[6 * m + j]];
      a7 = a7 + t[c[7 * m + j]];
    }
    out[r] = a0;
    out[r + 1] = a1;
    out[r + 2] = a2;
    out[r + 3] = a3;
    out[r + 4] = a4;
    out[r + 5] = a5;
    out[r + 6] = a6;
    out[r + 7] = a7;
  }
  for (; r < rows; ++r) out[r] = adc_flat(table, stride, codes + r * m, m);
}

}  // namespace fenwix::vec
