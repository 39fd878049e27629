// PackedVectors: a set of equal-length vectors laid out eight side by side per
// dimension, so that one query is compared with eight of them per instruction
// while each distance is still summed element by element in index order (the
// squared-distance rule of k-means and product quantisation fixes results to
// the bit, so the sums cannot be split into partial lanes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fenwix::vec {

// Squared Euclidean distance over the first n elements, summed in f32 in
// element order from +0, each square rounded before it is added.
float squared_l2(const float* a, const float* b, std::size_t n);

// Inner product over the first n elements, summed in element order from +0.
float inner_product_seq(const float* a, const float* b, std::size_t n);

// The nearest-centroid rule: `d` replaces the current best `best` only when it
// is strictly smaller; a NaN never beats a number (whatever its sign bit), and
// equal distances keep the earlier (lower) index.
inline bool nearer(float d, float best) { return d < best || (best != best && d == d); }

class PackedVectors {
 public:
  static constexpr std::size_t kLanes = 8;

  PackedVectors() = default;
  // Packs `count` vectors of `dim` floats stored one after the other.
  PackedVectors(const float* flat, std::size_t count, std::size_t dim);
  // Packs the first `dim` values of every vector (each must hold that many).
  PackedVectors(const std::vector<std::vector<float>>& vectors, std::size_t dim);

  std::size_t size() const { return count_; }
  std::size_t dim() const { return dim_; }

  // out[i] = squared_l2(x, vector i, dim) for every i; out holds size() floats.
  void distances(const float* x, float* out) const;
  // out[i] = inner_product_seq(x, vector i, dim).
  void inner_products(const float* x, float* out) const;
  // Index of the nearest vector to x under the nearest-centroid rule (0 when
  // the set is empty).
  std::uint32_t nearest(const float* x) const;
  // nearest() for m queries at once: out[q] for xs[q].
  void nearest_batch(const float* const* xs, std::size_t m, std::uint32_t* out) const;

 private:
  std::size_t count_ = 0;
  std::size_t dim_ = 0;
  std::size_t blocks_ = 0;
  // blocks_ blocks of dim_ rows of kLanes floats; unused lanes hold NaN so that
  // they never win a comparison.
  std::vector<float> data_;
};

}  // namespace fenwix::vec
