// Distances under a metric, half-precision conversion and the bounding sphere.
#include "fenwix/vec/distance.h"

#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>

#include <bit>
#include <cmath>
#include <cstring>

#include "common/panic.h"
#include "fenwix/vec/kernels.h"

namespace fenwix::vec {

namespace {

void check_len(const char* kernel, std::size_t a, std::size_t b) {
  FX_ASSERT(a == b, "{}: dimension mismatch {} vs {}", kernel, a, b);
}

float cosine_from_sums(float dot, float na, float nb) {
  if (na == 0.0f || nb == 0.0f) return 1.0f;
  return 1.0f - dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace

float dot_product(std::span<const float> a, std::span<const float> b) {
  check_len("dot_product", a.size(), b.size());
  return kernels().dot(a.data(), b.data(), a.size());
}

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  check_len("cosine_distance", a.size(), b.size());
  float s[3];
  kernels().cos_sums(a.data(), b.data(), a.size(), s);
  return cosine_from_sums(s[0], s[1], s[2]);
}

float euclidean_distance(std::span<const float> a, std::span<const float> b) {
  check_len("euclidean_distance", a.size(), b.size());
  return std::sqrt(kernels().l2sq(a.data(), b.data(), a.size()));
}

float metric_distance(std::uint8_t metric, std::span<const float> a, std::span<const float> b) {
  switch (metric) {
    case 0: return cosine_distance(a, b);
    case 1: return euclidean_distance(a, b);
    case 2: return -dot_product(a, b);
    default: return 1.0f - dot_product(a, b);
  }
}

float dot_product_f16(std::span<const float> query, std::span<const std::uint16_t> stored) {
  check_len("dot_product_f16", query.size(), stored.size());
  return kernels().dot_f16(query.data(), stored.data(), query.size());
}

float cosine_distance_f16(std::span<const float> query, std::span<const std::uint16_t> stored) {
  check_len("cosine_distance_f16", query.size(), stored.size());
  if (query.empty()) return 1.0f;
  float s[3];
  kernels().cos_sums_f16(query.data(), stored.data(), query.size(), s);
  const float d = std::sqrt(s[1] * s[2]);
  if (d < 1e-8f) return 1.0f;
  return 1.0f - s[0] / d;
}

float euclidean_distance_f16(std::span<const float> query, std::span<const std::uint16_t> stored) {
  check_len("euclidean_distance_f16", query.size(), stored.size());
  return std::sqrt(kernels().l2sq_f16(query.data(), stored.data(), query.size()));
}

// ------------------------------------------------------------ bounding sphere

namespace {

bool all_finite(std::span<const float> v) {
  for (float x : v)
    if ((std::bit_cast<std::uint32_t>(x) & 0x7f800000u) == 0x7f800000u) return false;
  return true;
}

// Rows read at once by the radius pass's tasks.
constexpr std::size_t kRadiusGrain = 4096;

// `Rows` hands out a reader per thread (`rows.reader()`), whose
// `get(i)` gives row i's values (valid until its next call). The centroid
// sums the rows in order; the radius, a maximum, is taken in parallel (the
// same value in any order: NaNs are left out and ties keep the first).
template <class Rows>
BoundingSphere sphere(std::size_t count, const Rows& rows, std::uint8_t metric) {
  const ExactFloatScope exact;
  BoundingSphere out;
  out.metric = metric;
  std::size_t kept = 0;
  std::size_t dim = 0;
  {
    auto get = rows.reader();
    for (std::size_t i = 0; i < count; ++i) {
      std::span<const float> v = get(i);
      if (!all_finite(v)) continue;
      if (kept == 0) {
        dim = v.size();
        out.centroid.assign(dim, 0.0f);
      }
      FX_ASSERT(v.size() == dim, "centroid_and_radius: dimension mismatch {} vs {}", dim, v.size());
      float* c = out.centroid.data();
      for (std::size_t j = 0; j < dim; ++j) c[j] += v[j];
      ++kept;
    }
  }
  if (kept == 0) return out;
  const float k = static_cast<float>(kept);
  for (float& c : out.centroid) c /= k;
  const auto radius_of = [&](std::size_t begin, std::size_t end) {
    const ExactFloatScope exact_here;
    auto get = rows.reader();
    float r = 0.0f;
    for (std::size_t i = begin; i < end; ++i) {
      std::span<const float> v = get(i);
      if (!all_finite(v)) continue;
      const float d = metric_distance(metric, out.centroid, v);
      if (std::isfinite(d) && d > r) r = d;
    }
    return r;
  };
  if (count <= kRadiusGrain) {
    out.radius = radius_of(0, count);
  } else {
    out.radius = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, count, kRadiusGrain), 0.0f,
        [&](const tbb::blocked_range<std::size_t>& r, float best) {
          return std::max(best, radius_of(r.begin(), r.end()));
        },
        [](float a, float b) { return std::max(a, b); });
  }
  return out;
}

}  // namespace

BoundingSphere centroid_and_radius(std::span<const std::vector<float>> vectors,
                                   std::uint8_t metric) {
  struct Rows {
    std::span<const std::vector<float>> v;
    auto reader() const {
      return [this](std::size_t i) { return std::span<const float>(v[i]); };
    }
  };
  return sphere(vectors.size(), Rows{vectors}, metric);
}

BoundingSphere centroid_and_radius_flat(std::span<const float> flat, std::uint32_t dim,
                                        std::uint8_t metric) {
  const std::size_t count = dim == 0 ? 0 : flat.size() / dim;
  struct Rows {
    std::span<const float> flat;
    std::size_t dim;
    auto reader() const {
      return [this](std::size_t i) { return flat.subspan(i * dim, dim); };
    }
  };
  return sphere(count, Rows{flat, dim}, metric);
}

BoundingSphere centroid_and_radius_half(std::span<const std::uint16_t> flat, std::uint32_t dim,
                                        std::uint8_t metric) {
  const std::size_t count = dim == 0 ? 0 : flat.size() / dim;
  // Each reader decodes one row at a time into a buffer of its own.
  struct Rows {
    std::span<const std::uint16_t> flat;
    std::size_t dim;
    auto reader() const {
      return [this, row = std::vector<float>(dim)](std::size_t i) mutable {
        f16_to_f32_many(flat.data() + i * dim, dim, row.data());
        return std::span<const float>(row);
      };
    }
  };
  return sphere(count, Rows{flat, dim}, metric);
}

// ---------------------------------------------------------- half precision

std::uint16_t f32_to_f16_software(float value) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t e = (x >> 23) & 0xffu;
  const std::uint32_t f = x & 0x7fffffu;
  if (e == 255) {
    std::uint32_t frac = f >> 13;
    if (f != 0) frac |= 0x200u;
    return static_cast<std::uint16_t>(sign | 0x7c00u | frac);
  }
  if (e >= 143) return static_cast<std::uint16_t>(sign | 0x7c00u);
  if (e >= 113) {
    std::uint32_t mag = ((e - 112) << 10) | (f >> 13);
    if ((f & 0x1000u) && (f & 0x2fffu)) ++mag;  // bit 12, and bit 13 or bits 0-11
    return static_cast<std::uint16_t>(sign | mag);
  }
  if (e >= 102) {
    const std::uint32_t m = f | 0x800000u;
    const std::uint32_t shift = 126 - e;  // 14 ... 24
    std::uint32_t mag = m >> shift;
    const std::uint32_t half = 1u << (shift - 1);
    if ((m & half) && (m & ((half << 1) | (half - 1)))) ++mag;
    return static_cast<std::uint16_t>(sign | mag);
  }
  return static_cast<std::uint16_t>(sign);
}

float f16_to_f32_software(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t x = (bits >> 10) & 0x1fu;
  const std::uint32_t t = bits & 0x3ffu;
  std::uint32_t out;
  if ((bits & 0x7fffu) == 0) {
    out = sign;
  } else if (x == 31) {
    out = sign | 0x7f800000u | (t << 13) | (t ? 0x400000u : 0u);
  } else if (x > 0) {
    out = sign | ((x + 112) << 23) | (t << 13);
  } else {
    // Subnormal: k leading zeros within the 10 fraction bits.
    const int k = std::countl_zero(static_cast<std::uint32_t>(t)) - 22;
    const std::uint32_t exp = static_cast<std::uint32_t>(113 - (k + 1));
    const std::uint32_t frac = (t << (k + 1 + 13)) & 0x7fffffu;
    out = sign | (exp << 23) | frac;
  }
  return std::bit_cast<float>(out);
}

__attribute__((target("f16c"))) std::uint16_t f32_to_f16_hardware(float value) {
  return static_cast<std::uint16_t>(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT));
}

__attribute__((target("f16c"))) float f16_to_f32_hardware(std::uint16_t bits) {
  return _cvtsh_ss(bits);
}

bool cpu_has_f16c() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("f16c") != 0;
  }();
  return has;
}

// The hardware instructions honour the flush-to-zero and denormals-are-zero
// modes; the software rules never flush. Fall back to software when another
// library in the process has turned them on.
namespace {
bool mxcsr_flushes() { return (_mm_getcsr() & 0x8040u) != 0; }
}  // namespace

std::uint16_t f32_to_f16(float value) {
  if (cpu_has_f16c() && !mxcsr_flushes()) return f32_to_f16_hardware(value);
  return f32_to_f16_software(value);
}

float f16_to_f32(std::uint16_t bits) {
  if (cpu_has_f16c() && !mxcsr_flushes()) return f16_to_f32_hardware(bits);
  return f16_to_f32_software(bits);
}

__attribute__((target("avx,f16c"))) static void f16_to_f32_many_hardware(const std::uint16_t* src,
                                                                         std::size_t n, float* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  for (; i < n; ++i) out[i] = _cvtsh_ss(src[i]);
}

__attribute__((target("avx,f16c"))) static void f32_to_f16_many_hardware(const float* src, std::size_t n,
                                                                         std::uint16_t* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
  for (; i < n; ++i) out[i] = static_cast<std::uint16_t>(_cvtss_sh(src[i], _MM_FROUND_TO_NEAREST_INT));
}

void f16_to_f32_many(const std::uint16_t* src, std::size_t n, float* out) {
  if (cpu_has_f16c() && !mxcsr_flushes()) return f16_to_f32_many_hardware(src, n, out);
  for (std::size_t i = 0; i < n; ++i) out[i] = f16_to_f32_software(src[i]);
}

void f32_to_f16_many(const float* src, std::size_t n, std::uint16_t* out) {
  if (cpu_has_f16c() && !mxcsr_flushes()) return f32_to_f16_many_hardware(src, n, out);
  for (std::size_t i = 0; i < n; ++i) out[i] = f32_to_f16_software(src[i]);
}

std::vector<std::uint8_t> f32_to_f16_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> out(values.size() * 2);
  const bool hw = cpu_has_f16c() && !mxcsr_flushes();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t h = hw ? f32_to_f16_hardware(values[i]) : f32_to_f16_software(values[i]);
    out[2 * i] = static_cast<std::uint8_t>(h & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  return out;
}

std::vector<float> f16_bytes_to_f32(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 2);
  const bool hw = cpu_has_f16c() && !mxcsr_flushes();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto h = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    out[i] = hw ? f16_to_f32_hardware(h) : f16_to_f32_software(h);
  }
  return out;
}

std::vector<float> f32_bytes_to_f32(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

}  // namespace fenwix::vec
