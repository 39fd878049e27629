// Distances between vectors and the f32 <-> IEEE half-precision conversions.
//
// Every distance is smaller-is-nearer. The f32 kernels fix their summation
// order so that results are identical to the bit on every processor: four
// running sums ("lanes"), element i going to lane i mod 4 for the first
// 4*floor(n/4) elements, combined as (lane0 + lane1) + (lane2 + lane3), then the
// remaining elements added one at a time; every product is rounded to f32
// before it is added (no fused multiply-add). The f16 kernels keep one running
// sum per quantity and add element by element. SIMD versions are chosen at
// run time and give the same bits as the scalar definition.
//
// All functions are pure and reentrant. Both vectors given to a kernel must
// have the same length; a mismatch is a broken invariant (FX_ASSERT naming the
// kernel), never an error value: callers check dimensions first.
//
// Bit-exactness needs the processor's flush-to-zero and denormals-are-zero
// modes off (the default). Batch operations (centroid_and_radius, the HNSW
// build and search, the conversions) ensure it themselves; the per-pair
// distances do not, to stay cheap: a loop over them that may run after
// another library turned those modes on holds one vec::ExactFloatScope
// (kernels.h) around the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fenwix/core/enums.h"

namespace fenwix::vec {

// Plain sum of products.
float dot_product(std::span<const float> a, std::span<const float> b);
// 1 - dot / (sqrt(na) * sqrt(nb)); exactly 1 when either squared norm is 0.
// Not clamped: rounding may give slightly below 0 or above 2.
float cosine_distance(std::span<const float> a, std::span<const float> b);
// sqrt of the sum of squared differences.
float euclidean_distance(std::span<const float> a, std::span<const float> b);

// The distance under a metric byte: 0 Cosine, 1 Euclidean, 2 DotProduct
// (-dot), anything else NormalizedCosine (1 - dot; the inputs are unit length).
float metric_distance(std::uint8_t metric, std::span<const float> a, std::span<const float> b);
inline float metric_distance(core::Metric metric, std::span<const float> a,
                             std::span<const float> b) {
  return metric_distance(static_cast<std::uint8_t>(metric), a, b);
}

// Against a half-precision stored vector (binary16 bit patterns). The dot
// product is returned as is (not negated): callers form the distance.
float dot_product_f16(std::span<const float> query, std::span<const std::uint16_t> stored);
// 1 when n = 0 or sqrt(nq * nv) < 1e-8, else 1 - dot / sqrt(nq * nv).
float cosine_distance_f16(std::span<const float> query, std::span<const std::uint16_t> stored);
float euclidean_distance_f16(std::span<const float> query, std::span<const std::uint16_t> stored);

// Bounding sphere of a batch: centroid of the vectors whose values are all
// finite (mean in f32, input order), radius the largest finite distance
// (metric_distance(metric, centroid, v)) to a kept vector, never below 0.
// No kept vector: empty centroid, radius 0.
struct BoundingSphere {
  std::vector<float> centroid;
  float radius = 0.0f;
  std::uint8_t metric = 0;
};
BoundingSphere centroid_and_radius(std::span<const std::vector<float>> vectors,
                                   std::uint8_t metric);
// The same over floor(flat.size() / dim) vectors of `dim` values stored one
// after another (a column's values buffer). With dim 0 the batch is empty.
BoundingSphere centroid_and_radius_flat(std::span<const float> flat, std::uint32_t dim,
                                        std::uint8_t metric);
// The same over half-precision bit patterns, as over the f32 values they
// decode to.
BoundingSphere centroid_and_radius_half(std::span<const std::uint16_t> flat, std::uint32_t dim,
                                        std::uint8_t metric);

// IEEE 754 binary16 conversions: round half to even, gradual underflow,
// overflow to infinity, NaNs kept quiet with their top fraction bits. The
// processor's conversion instructions are used when it has them; the software
// path gives the same bits, so stored files never depend on the processor.
std::uint16_t f32_to_f16(float value);
float f16_to_f32(std::uint16_t bits);
// The same conversions over `n` values at once (eight at a time with the
// processor's instructions), to the bit what the per-value ones give.
void f16_to_f32_many(const std::uint16_t* src, std::size_t n, float* out);
void f32_to_f16_many(const float* src, std::size_t n, std::uint16_t* out);

// Cell codecs: 2 (F16) or 4 (F32) little-endian bytes per value. Decoders take
// floor(bytes / width) values and ignore a partial trailing value.
std::vector<std::uint8_t> f32_to_f16_bytes(std::span<const float> values);
std::vector<float> f16_bytes_to_f32(std::span<const std::uint8_t> bytes);
std::vector<float> f32_bytes_to_f32(std::span<const std::uint8_t> bytes);

// The two conversion paths separately (tests compare them; the hardware ones
// may only be called when cpu_has_f16c() is true).
std::uint16_t f32_to_f16_software(float value);
float f16_to_f32_software(std::uint16_t bits);
std::uint16_t f32_to_f16_hardware(float value);
float f16_to_f32_hardware(std::uint16_t bits);
// Whether the processor reports F16C; detected once per process.
bool cpu_has_f16c();

// The instruction set the f32 kernels were dispatched to: "avx512", "avx2" or
// "scalar". For logs and benchmarks.
const char* kernel_isa();

}  // namespace fenwix::vec
