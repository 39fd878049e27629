// Product quantisation: a vector of dim floats becomes num_subvectors bytes,
// byte j naming the nearest centroid of sub-codebook j for the slice
// [j * subvector_dim, (j + 1) * subvector_dim). Queries meet codes through a
// per-query distance table (asymmetric distance computation). Every distance
// here is squared Euclidean in f32; metric-specific preparation belongs to the
// callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fenwix/core/error.h"
#include "fenwix/vec/centroid_scan.h"
#include "fenwix/vec/kmeans.h"

namespace fenwix::vec {

// A distance table: row j lists the distances from sub-space j of the query to
// every centroid of sub-codebook j.
using DistanceTable = std::vector<std::vector<float>>;

struct ProductQuantizer {
  std::uint64_t num_subvectors = 0;
  // As configured (at most 256); a sub-codebook holds min(n, num_centroids).
  std::uint64_t num_centroids = 0;
  std::uint64_t subvector_dim = 0;
  // codebooks[j][c] is centroid c of sub-space j (subvector_dim floats).
  std::vector<Vectors> codebooks;

  // Trains one sub-codebook per sub-space on all n vectors with `cluster`
  // (k = min(n, num_centroids)). Fails with Catalog for n = 0 and for a
  // num_subvectors of 0 or one that does not divide the dimension; with
  // InvalidArgument for num_centroids 0 or above 256 (codes are bytes).
  static Result<ProductQuantizer> train(const Vectors& vectors, std::uint64_t num_subvectors,
                                        std::uint64_t num_centroids, std::uint64_t max_iter,
                                        const ClusterFn& cluster);

  // The code of v (which holds at least num_subvectors * subvector_dim floats).
  std::vector<std::uint8_t> encode(std::span<const float> v) const;
  DistanceTable distance_table(std::span<const float> query) const;
  // Sum over j, in order from +0, of table[j][code[j]]. The code bytes must be
  // below the row lengths (decoders check this for stored codes).
  static float adc_distance(const DistanceTable& table, std::span<const std::uint8_t> code);

  bool operator==(const ProductQuantizer&) const = default;
};

// A ProductQuantizer prepared for bulk work: sub-codebooks packed for the
// vectorised scans and distance tables flattened to num_subvectors rows of
// `stride()` floats. It copies what it needs; the quantiser may go away.
class PackedQuantizer {
 public:
  PackedQuantizer() = default;
  explicit PackedQuantizer(const ProductQuantizer& pq);

  std::size_t m() const { return subs_.size(); }
  std::size_t subvector_dim() const { return subvector_dim_; }
  // Row length of a flat table: the largest sub-codebook size (entries past a
  // smaller sub-codebook's size are +inf).
  std::size_t stride() const { return stride_; }
  // Size of sub-codebook j.
  std::size_t ksub(std::size_t j) const { return subs_[j].size(); }

  void encode_into(const float* v, std::uint8_t* code) const;
  // Squared-distance table, m() rows of stride() floats.
  void l2_table(const float* query, float* table) const;
  // Negated inner products of the query's sub-spaces with each centroid:
  // summed over a code they give minus the query's inner product with the
  // code's reconstruction.
  void neg_ip_table(const float* query, float* table) const;

 private:
  std::size_t subvector_dim_ = 0;
  std::size_t stride_ = 0;
  std::vector<PackedVectors> subs_;
};

// Sum over j of table[j * stride + code[j]], in order from +0.
inline float adc_flat(const float* table, std::size_t stride, const std::uint8_t* code,
                      std::size_t m) {
  float acc = 0.0f;
  for (std::size_t j = 0; j < m; ++j) acc = acc + table[j * stride + code[j]];
  return acc;
}

// adc_flat for `rows` consecutive codes of m bytes each: out[r] is the sum for
// code r. Several rows are summed side by side, each still in sub-space order,
// so every value equals adc_flat's.
void adc_scan(const float* table, std::size_t stride, const std::uint8_t* codes, std::size_t rows,
              std::size_t m, float* out);

}  // namespace fenwix::vec
