#include "f16.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "fenwix/vec/distance.h"

namespace fenwix::parquet {

namespace {

#if defined(__x86_64__)
__attribute__((target("avx,f16c"))) void convert_f16c(const float* in, std::size_t n,
                                                     std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(in + i);
    const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), h);
  }
  for (; i < n; ++i) {
    const std::uint16_t h = vec::f32_to_f16(in[i]);
    std::memcpy(out + 2 * i, &h, 2);
  }
}

__attribute__((target("avx,f16c"))) void widen_f16c(const std::uint8_t* in, std::size_t n,
                                                   float* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) {
    std::uint16_t h;
    std::memcpy(&h, in + 2 * i, 2);
    out[i] = vec::f16_to_f32(h);
  }
}
#endif

}  // namespace

void f16_le_to_f32(const std::uint8_t* in, std::size_t count, float* out) {
#if defined(__x86_64__)
  if (vec::cpu_has_f16c()) {
    widen_f16c(in, count, out);
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t h = static_cast<std::uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
    out[i] = vec::f16_to_f32(h);
  }
}

void f32_to_f16_le(std::span<const float> values, std::uint8_t* out) {
#if defined(__x86_64__)
  if (vec::cpu_has_f16c()) {
    convert_f16c(values.data(), values.size(), out);
    return;
  }
#endif
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t h = vec::f32_to_f16(values[i]);
    out[2 * i] = static_cast<std::uint8_t>(h);
    out[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
  }
}

}  // namespace fenwix::parquet
