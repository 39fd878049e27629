// The f32 sums in the fixed lane order, in portable C++ and for AVX2 and
// AVX-512. This file is compiled with -ffp-contract=off: a fused multiply-add
// would change the bits. The SIMD forms hold one four-lane sum per 128-bit
// slice of a register; a wider register holds several vectors' sums side by
// side (the *_many forms) or feeds one sum slice after slice in order.
// GCC 12 flags the deliberately undefined registers inside its own AVX-512
// intrinsics (_mm512_undefined_ps) as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fenwix/vec/distance.h"
#include "fenwix/vec/kernels.h"

namespace fenwix::vec {
namespace {

// ---------------------------------------------------------------- portable

struct Lanes {
  float l[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float combine() const { return (l[0] + l[1]) + (l[2] + l[3]); }
};

float dot_scalar(const float* a, const float* b, std::size_t n) {
  Lanes s;
  const std::size_t n4 = n & ~std::size_t{3};
  for (std::size_t i = 0; i < n4; i += 4)
    for (int j = 0; j < 4; ++j) s.l[j] += a[i + j] * b[i + j];
  float r = s.combine();
  for (std::size_t i = n4; i < n; ++i) r += a[i] * b[i];
  return r;
}

float l2sq_scalar(const float* a, const float* b, std::size_t n) {
  Lanes s;
  const std::size_t n4 = n & ~std::size_t{3};
  for (std::size_t i = 0; i < n4; i += 4)
    for (int j = 0; j < 4; ++j) {
      const float d = a[i + j] - b[i + j];
      s.l[j] += d * d;
    }
  float r = s.combine();
  for (std::size_t i = n4; i < n; ++i) {
    const float d = a[i] - b[i];
    r += d * d;
  }
  return r;
}

void cos_sums_scalar(const float* a, const float* b, std::size_t n, float* out) {
  Lanes d, x, y;
  const std::size_t n4 = n & ~std::size_t{3};
  for (std::size_t i = 0; i < n4; i += 4)
    for (int j = 0; j < 4; ++j) {
      d.l[j] += a[i + j] * b[i + j];
      x.l[j] += a[i + j] * a[i + j];
      y.l[j] += b[i + j] * b[i + j];
    }
  float rd = d.combine(), rx = x.combine(), ry = y.combine();
  for (std::size_t i = n4; i < n; ++i) {
    rd += a[i] * b[i];
    rx += a[i] * a[i];
    ry += b[i] * b[i];
  }
  out[0] = rd;
  out[1] = rx;
  out[2] = ry;
}

void dot_many_scalar(const float* q, const float* const* v, std::size_t count, std::size_t n,
                     float* out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = dot_scalar(q, v[j], n);
}
void l2sq_many_scalar(const float* q, const float* const* v, std::size_t count, std::size_t n,
                      float* out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = l2sq_scalar(q, v[j], n);
}
void cos_many_scalar(const float* q, const float* const* v, std::size_t count, std::size_t n,
                     float* dot_out, float* vv_out) {
  for (std::size_t j = 0; j < count; ++j) {
    float s[3];
    cos_sums_scalar(q, v[j], n, s);
    dot_out[j] = s[0];
    vv_out[j] = s[2];
  }
}

// The four-lane sums against half-precision vectors: each one decoded
// (exactly) into a buffer and summed as f32.
const float* decoded(const std::uint16_t* v, std::size_t n) {
  thread_local std::vector<float> buf;
  if (buf.size() < n) buf.resize(n);
  for (std::size_t i = 0; i < n; ++i) buf[i] = f16_to_f32_software(v[i]);
  return buf.data();
}
void dot_many_half_scalar(const float* q, const std::uint16_t* const* v, std::size_t count,
                          std::size_t n, float* out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = dot_scalar(q, decoded(v[j], n), n);
}
void l2sq_many_half_scalar(const float* q, const std::uint16_t* const* v, std::size_t count,
                           std::size_t n, float* out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = l2sq_scalar(q, decoded(v[j], n), n);
}
void cos_many_half_scalar(const float* q, const std::uint16_t* const* v, std::size_t count,
                          std::size_t n, float* dot_out, float* vv_out) {
  for (std::size_t j = 0; j < count; ++j) {
    const float* p = decoded(v[j], n);
    cos_many_scalar(q, &p, 1, n, dot_out + j, vv_out + j);
  }
}

float dot_f16_scalar(const float* q, const std::uint16_t* v, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += q[i] * f16_to_f32_software(v[i]);
  return s;
}
float l2sq_f16_scalar(const float* q, const std::uint16_t* v, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = q[i] - f16_to_f32_software(v[i]);
    s += d * d;
  }
  return s;
}
void cos_sums_f16_scalar(const float* q, const std::uint16_t* v, std::size_t n, float* out) {
  float d = 0.0f, x = 0.0f, y = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float f = f16_to_f32_software(v[i]);
    d += q[i] * f;
    x += q[i] * q[i];
    y += f * f;
  }
  out[0] = d;
  out[1] = x;
  out[2] = y;
}

void many_f16_scalar(int op, const float* q, const std::uint16_t* const* v, std::size_t count,
                     std::size_t n, float* out, float* vv) {
  for (std::size_t j = 0; j < count; ++j) {
    if (op == 0) {
      out[j] = dot_f16_scalar(q, v[j], n);
    } else if (op == 1) {
      out[j] = l2sq_f16_scalar(q, v[j], n);
    } else {
      float s[3];
      cos_sums_f16_scalar(q, v[j], n, s);
      out[j] = s[0];
      vv[j] = s[2];
    }
  }
}

// Each vector rounded into a buffer, then summed as a half-precision one.
void many_f16_rounding_scalar(int op, const float* q, const std::uint8_t* const* v,
                              std::size_t count, std::size_t n, float* out, float* vv) {
  std::vector<std::uint16_t> h(n);
  const std::uint16_t* p = h.data();
  for (std::size_t j = 0; j < count; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      float x;
      std::memcpy(&x, v[j] + 4 * i, sizeof(x));
      h[i] = f32_to_f16_software(x);
    }
    many_f16_scalar(op, q, &p, 1, n, out + j, vv ? vv + j : nullptr);
  }
}

// ------------------------------------------------------------------- AVX2
// Lane combine of one 128-bit sum: (l0 + l1) + (l2 + l3).
#define FX_AVX2 __attribute__((target("avx2,f16c")))
#define FX_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx2,f16c")))

FX_AVX2 inline float combine128(__m128 s) {
  const __m128 p = _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1)));  // l0+l1, ., l2+l3, .
  return _mm_cvtss_f32(_mm_add_ss(p, _mm_movehl_ps(p, p)));
}

// Both 128-bit halves combined: [half0, half1].
FX_AVX2 inline void combine256(__m256 s, float* lo, float* hi) {
  const __m256 p = _mm256_add_ps(s, _mm256_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
  const __m256 r = _mm256_add_ps(p, _mm256_shuffle_ps(p, p, _MM_SHUFFLE(1, 0, 3, 2)));
  *lo = _mm256_cvtss_f32(r);
  *hi = _mm_cvtss_f32(_mm256_extractf128_ps(r, 1));
}

// Where the four-lane sums read their stored vectors: f32 values, or half
// precision values decoded as they are read (exactly: every binary16 value
// is an f32 value), so both give the same sums over the same values.
struct F32Vecs {
  using T = float;
  static constexpr std::size_t kLine = 16;  // elements per cache line
  FX_AVX2 static __m128 four(const T* p) { return _mm_loadu_ps(p); }
  FX_AVX2 static __m256 eight(const T* p) { return _mm256_loadu_ps(p); }
  FX_AVX2 static __m256 pair(const T* lo, const T* hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
  }
  static float one(const T* p) { return *p; }
  FX_AVX512 static __m512 sixteen(const T* p) { return _mm512_loadu_ps(p); }
  // Four elements of each of four vectors, one 128-bit slice each.
  FX_AVX512 static __m512 quad(const T* a, const T* b, const T* c, const T* d) {
    __m512 x = _mm512_castps128_ps512(_mm_loadu_ps(a));
    x = _mm512_insertf32x4(x, _mm_loadu_ps(b), 1);
    x = _mm512_insertf32x4(x, _mm_loadu_ps(c), 2);
    return _mm512_insertf32x4(x, _mm_loadu_ps(d), 3);
  }
};
struct HalfVecs {
  using T = std::uint16_t;
  static constexpr std::size_t kLine = 32;
  FX_AVX2 static __m128i words4(const T* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  }
  FX_AVX2 static __m128 four(const T* p) { return _mm_cvtph_ps(words4(p)); }
  FX_AVX2 static __m256 eight(const T* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  FX_AVX2 static __m256 pair(const T* lo, const T* hi) {
    return _mm256_cvtph_ps(_mm_unpacklo_epi64(words4(lo), words4(hi)));
  }
  FX_AVX2 static float one(const T* p) { return _cvtsh_ss(*p); }
  FX_AVX512 static __m512 sixteen(const T* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  FX_AVX512 static __m512 quad(const T* a, const T* b, const T* c, const T* d) {
    const auto w = [](const T* p) {
      long long x;
      std::memcpy(&x, p, sizeof(x));
      return x;
    };
    return _mm512_cvtph_ps(_mm256_setr_epi64x(w(a), w(b), w(c), w(d)));
  }
};

template <class Src>
FX_AVX2 float dot1_avx2(const float* a, const typename Src::T* b, std::size_t n) {
  __m128 s = _mm_setzero_ps();
  const std::size_t n4 = n & ~std::size_t{3};
  std::size_t i = 0;
  for (; i + 8 <= n4; i += 8) {
    const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(a + i), Src::eight(b + i));
    s = _mm_add_ps(s, _mm256_castps256_ps128(p));
    s = _mm_add_ps(s, _mm256_extractf128_ps(p, 1));
  }
  for (; i < n4; i += 4) s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(a + i), Src::four(b + i)));
  float r = combine128(s);
  for (; i < n; ++i) r += a[i] * Src::one(b + i);
  return r;
}

template <class Src>
FX_AVX2 float l2sq1_avx2(const float* a, const typename Src::T* b, std::size_t n) {
  __m128 s = _mm_setzero_ps();
  const std::size_t n4 = n & ~std::size_t{3};
  std::size_t i = 0;
  for (; i + 8 <= n4; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), Src::eight(b + i));
    const __m256 p = _mm256_mul_ps(d, d);
    s = _mm_add_ps(s, _mm256_castps256_ps128(p));
    s = _mm_add_ps(s, _mm256_extractf128_ps(p, 1));
  }
  for (; i < n4; i += 4) {
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(a + i), Src::four(b + i));
    s = _mm_add_ps(s, _mm_mul_ps(d, d));
  }
  float r = combine128(s);
  for (; i < n; ++i) {
    const float d = a[i] - Src::one(b + i);
    r += d * d;
  }
  return r;
}

FX_AVX2 float dot_avx2(const float* a, const float* b, std::size_t n) {
  return dot1_avx2<F32Vecs>(a, b, n);
}
FX_AVX2 float l2sq_avx2(const float* a, const float* b, std::size_t n) {
  return l2sq1_avx2<F32Vecs>(a, b, n);
}

FX_AVX2 void cos_sums_avx2(const float* a, const float* b, std::size_t n, float* out) {
  __m128 d = _mm_setzero_ps(), x = _mm_setzero_ps(), y = _mm_setzero_ps();
  const std::size_t n4 = n & ~std::size_t{3};
  std::size_t i = 0;
  for (; i < n4; i += 4) {
    const __m128 va = _mm_loadu_ps(a + i), vb = _mm_loadu_ps(b + i);
    d = _mm_add_ps(d, _mm_mul_ps(va, vb));
    x = _mm_add_ps(x, _mm_mul_ps(va, va));
    y = _mm_add_ps(y, _mm_mul_ps(vb, vb));
  }
  float rd = combine128(d), rx = combine128(x), ry = combine128(y);
  for (; i < n; ++i) {
    rd += a[i] * b[i];
    rx += a[i] * a[i];
    ry += b[i] * b[i];
  }
  out[0] = rd;
  out[1] = rx;
  out[2] = ry;
}

// The q.v and v.v of cos_sums for one stored vector of either kind.
template <class Src>
FX_AVX2 void cos_pair_avx2(const float* a, const typename Src::T* b, std::size_t n, float* dot,
                           float* vv) {
  __m128 d = _mm_setzero_ps(), y = _mm_setzero_ps();
  const std::size_t n4 = n & ~std::size_t{3};
  std::size_t i = 0;
  for (; i < n4; i += 4) {
    const __m128 va = _mm_loadu_ps(a + i), vb = Src::four(b + i);
    d = _mm_add_ps(d, _mm_mul_ps(va, vb));
    y = _mm_add_ps(y, _mm_mul_ps(vb, vb));
  }
  float rd = combine128(d), ry = combine128(y);
  for (; i < n; ++i) {
    const float f = Src::one(b + i);
    rd += a[i] * f;
    ry += f * f;
  }
  *dot = rd;
  *vv = ry;
}

// Long vectors (embeddings) span dozens of cache lines, more than a caller
// can usefully prefetch up front, and eight of them streamed at once are more
// than the hardware prefetcher follows: the batched loops fetch each
// vector's lines (four ahead) as they enter each. Short vectors are
// prefetched whole by the caller.
constexpr std::size_t kAvx2LongVec = 256;  // elements; shorter ones need no help

// kOp 0: dot, 1: squared difference. kRegs registers of two vectors each:
// 2 * kRegs vectors scored together, each sum in its own lanes.
template <int kOp, int kRegs, class Src>
FX_AVX2 void many_group_avx2(const float* q, const typename Src::T* const* v, std::size_t n,
                             float* out) {
  constexpr int kVecs = 2 * kRegs;
  __m256 s[kRegs];
#pragma GCC unroll 4
  for (int r = 0; r < kRegs; ++r) s[r] = _mm256_setzero_ps();
  const std::size_t n4 = n & ~std::size_t{3};
  const bool ahead = n >= kAvx2LongVec;
  constexpr std::size_t kAhead = 4 * Src::kLine;
  for (std::size_t i = 0; i < n4; i += 4) {
    if (ahead && (i & (Src::kLine - 1)) == 0 && i + kAhead < n)
#pragma GCC unroll 8
      for (int j = 0; j < kVecs; ++j)
        _mm_prefetch(reinterpret_cast<const char*>(v[j] + i + kAhead), _MM_HINT_T0);
    const __m256 qq = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + i));
#pragma GCC unroll 4
    for (int r = 0; r < kRegs; ++r) {
      __m256 x = Src::pair(v[2 * r] + i, v[2 * r + 1] + i);
      if constexpr (kOp == 1) {
        x = _mm256_sub_ps(qq, x);
        s[r] = _mm256_add_ps(s[r], _mm256_mul_ps(x, x));
      } else {
        s[r] = _mm256_add_ps(s[r], _mm256_mul_ps(qq, x));
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < kRegs; ++r) combine256(s[r], &out[2 * r], &out[2 * r + 1]);
  for (std::size_t i = n4; i < n; ++i)
    for (int j = 0; j < kVecs; ++j) {
      const float f = Src::one(v[j] + i);
      if constexpr (kOp == 1) {
        const float d = q[i] - f;
        out[j] += d * d;
      } else {
        out[j] += q[i] * f;
      }
    }
}

// Groups of eight; fewer than eight left: a group of four or eight padded
// with repeats of the last vector when that still beats one-at-a-time chains
// (the same sums in the same order either way).
template <int kOp, class Src>
FX_AVX2 void many_avx2(const float* q, const typename Src::T* const* v, std::size_t count,
                       std::size_t n, float* out) {
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) many_group_avx2<kOp, 4, Src>(q, v + j, n, out + j);
  const std::size_t rest = count - j;
  if (rest >= 3) {
    const typename Src::T* pv[8];
    float po[8];
    for (std::size_t t = 0; t < 8; ++t) pv[t] = v[j + (t < rest ? t : rest - 1)];
    if (rest <= 4) many_group_avx2<kOp, 2, Src>(q, pv, n, po);
    else many_group_avx2<kOp, 4, Src>(q, pv, n, po);
    for (std::size_t t = 0; t < rest; ++t) out[j + t] = po[t];
    return;
  }
  for (; j < count; ++j)
    out[j] = kOp == 1 ? l2sq1_avx2<Src>(q, v[j], n) : dot1_avx2<Src>(q, v[j], n);
}

FX_AVX2 void dot_many_avx2(const float* q, const float* const* v, std::size_t count,
                           std::size_t n, float* out) {
  many_avx2<0, F32Vecs>(q, v, count, n, out);
}
FX_AVX2 void l2sq_many_avx2(const float* q, const float* const* v, std::size_t count,
                            std::size_t n, float* out) {
  many_avx2<1, F32Vecs>(q, v, count, n, out);
}
FX_AVX2 void dot_many_half_avx2(const float* q, const std::uint16_t* const* v, std::size_t count,
                                std::size_t n, float* out) {
  many_avx2<0, HalfVecs>(q, v, count, n, out);
}
FX_AVX2 void l2sq_many_half_avx2(const float* q, const std::uint16_t* const* v, std::size_t count,
                                 std::size_t n, float* out) {
  many_avx2<1, HalfVecs>(q, v, count, n, out);
}

// The elements past the four-lane part of a group of four cosine sums.
template <class Src>
FX_AVX2 inline void cos_tail4(const float* q, const typename Src::T* const* w, std::size_t n4,
                              std::size_t n, float* dot, float* vv) {
  for (std::size_t i = n4; i < n; ++i)
    for (int t = 0; t < 4; ++t) {
      const float f = Src::one(w[t] + i);
      dot[t] += q[i] * f;
      vv[t] += f * f;
    }
}

template <class Src>
FX_AVX2 void cos_many_src_avx2(const float* q, const typename Src::T* const* v, std::size_t count,
                               std::size_t n, float* dot_out, float* vv_out) {
  std::size_t j = 0;
  const std::size_t n4 = n & ~std::size_t{3};
  for (; j + 4 <= count; j += 4) {
    __m256 d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps(), y0 = _mm256_setzero_ps(),
           y1 = _mm256_setzero_ps();
    const typename Src::T* const* w = v + j;
    for (std::size_t i = 0; i < n4; i += 4) {
      const __m256 qq = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + i));
      const __m256 x0 = Src::pair(w[0] + i, w[1] + i), x1 = Src::pair(w[2] + i, w[3] + i);
      d0 = _mm256_add_ps(d0, _mm256_mul_ps(qq, x0));
      d1 = _mm256_add_ps(d1, _mm256_mul_ps(qq, x1));
      y0 = _mm256_add_ps(y0, _mm256_mul_ps(x0, x0));
      y1 = _mm256_add_ps(y1, _mm256_mul_ps(x1, x1));
    }
    combine256(d0, &dot_out[j], &dot_out[j + 1]);
    combine256(d1, &dot_out[j + 2], &dot_out[j + 3]);
    combine256(y0, &vv_out[j], &vv_out[j + 1]);
    combine256(y1, &vv_out[j + 2], &vv_out[j + 3]);
    cos_tail4<Src>(q, w, n4, n, dot_out + j, vv_out + j);
  }
  for (; j < count; ++j) cos_pair_avx2<Src>(q, v[j], n, &dot_out[j], &vv_out[j]);
}

FX_AVX2 void cos_many_avx2(const float* q, const float* const* v, std::size_t count,
                           std::size_t n, float* dot_out, float* vv_out) {
  cos_many_src_avx2<F32Vecs>(q, v, count, n, dot_out, vv_out);
}
FX_AVX2 void cos_many_half_avx2(const float* q, const std::uint16_t* const* v, std::size_t count,
                                std::size_t n, float* dot_out, float* vv_out) {
  cos_many_src_avx2<HalfVecs>(q, v, count, n, dot_out, vv_out);
}

FX_AVX2 inline float h2f(std::uint16_t h) { return _cvtsh_ss(h); }

// Where the eight-lane f16 sums read their vectors: half-precision values, or
// f32 values rounded to half precision as they are read. Both give each lane
// the same f32 values, so the sums below are the same to the bit.
struct HalfSource {
  using Ptr = const std::uint16_t*;
  static constexpr std::size_t kBytes = 2;
  FX_AVX2 static __m256 eight(Ptr v, std::size_t i) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i)));
  }
  FX_AVX2 static float one(Ptr v, std::size_t i) { return h2f(v[i]); }
  static const char* at(Ptr v, std::size_t i) { return reinterpret_cast<const char*>(v + i); }
};
struct RoundingSource {
  using Ptr = const std::uint8_t*;
  static constexpr std::size_t kBytes = 4;
  FX_AVX2 static __m256 eight(Ptr v, std::size_t i) {
    __m256 x;
    std::memcpy(&x, v + 4 * i, sizeof(x));  // an unaligned load
    return _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
  }
  FX_AVX2 static float one(Ptr v, std::size_t i) {
    float x;
    std::memcpy(&x, v + 4 * i, sizeof(x));
    return _cvtsh_ss(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
  }
  static const char* at(Ptr v, std::size_t i) { return reinterpret_cast<const char*>(v + 4 * i); }
};

// Finishes the sums of `count` vectors from their lane totals: the elements
// past the last full group of eight, added one by one in element order.
template <class Src>
FX_AVX2 inline void finish_f16_sums(int count, int op, const float* q, const typename Src::Ptr* v,
                                    std::size_t n8, std::size_t n, const float* a, const float* b,
                                    float* out, float* vv) {
  for (int j = 0; j < count; ++j) {
    float s = a[j], y = b[j];
    for (std::size_t i = n8; i < n; ++i) {
      const float f = Src::one(v[j], i);
      if (op == 1) {
        const float d = q[i] - f;
        s += d * d;
      } else {
        s += q[i] * f;
        y += f * f;
      }
    }
    out[j] = s;
    if (op == 2) vv[j] = y;
  }
}

FX_AVX2 float dot_f16_avx2(const float* q, const std::uint16_t* v, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += q[i] * h2f(v[i]);
  return s;
}
FX_AVX2 float l2sq_f16_avx2(const float* q, const std::uint16_t* v, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = q[i] - h2f(v[i]);
    s += d * d;
  }
  return s;
}
FX_AVX2 void cos_sums_f16_avx2(const float* q, const std::uint16_t* v, std::size_t n, float* out) {
  float d = 0.0f, x = 0.0f, y = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float f = h2f(v[i]);
    d += q[i] * f;
    x += q[i] * q[i];
    y += f * f;
  }
  out[0] = d;
  out[1] = x;
  out[2] = y;
}


// Eight stored vectors side by side, one per lane: blocks of 8 halves per
// vector are converted and transposed so that lane j adds vector j's terms in
// element order, exactly like the one-at-a-time loop.
FX_AVX2 inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

template <class Src>
FX_AVX2 void many8_f16_avx2(int op, const float* q, const typename Src::Ptr* v, std::size_t n,
                            float* out, float* vv) {
  __m256 acc = _mm256_setzero_ps(), acc_vv = _mm256_setzero_ps();
  const std::size_t n8 = n & ~std::size_t{7};
  const bool ahead = n >= kAvx2LongVec;
  // One cache line of each vector asked for as the loop enters it, four
  // lines ahead.
  constexpr std::size_t kLine = 64 / Src::kBytes, kAhead = 4 * kLine;
  for (std::size_t i = 0; i < n8; i += 8) {
    if (ahead && (i & (kLine - 1)) == 0 && i + kAhead < n)
      for (int j = 0; j < 8; ++j) _mm_prefetch(Src::at(v[j], i + kAhead), _MM_HINT_T0);
    __m256 r[8];
    for (int j = 0; j < 8; ++j) r[j] = Src::eight(v[j], i);
    transpose8(r);
    for (int t = 0; t < 8; ++t) {
      const __m256 qb = _mm256_set1_ps(q[i + t]);
      if (op == 1) {
        const __m256 d = _mm256_sub_ps(qb, r[t]);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
      } else {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(qb, r[t]));
        if (op == 2) acc_vv = _mm256_add_ps(acc_vv, _mm256_mul_ps(r[t], r[t]));
      }
    }
  }
  alignas(32) float a[8], b[8];
  _mm256_store_ps(a, acc);
  _mm256_store_ps(b, acc_vv);
  finish_f16_sums<Src>(8, op, q, v, n8, n, a, b, out, vv);
}

template <class Src>
FX_AVX2 void many_half_avx2(int op, const float* q, const typename Src::Ptr* v, std::size_t count,
                            std::size_t n, float* out, float* vv) {
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) many8_f16_avx2<Src>(op, q, v + j, n, out + j, vv ? vv + j : nullptr);
  if (j < count) {
    // Pad the last group with repeats of its final vector.
    typename Src::Ptr pv[8];
    float po[8], pvv[8];
    for (std::size_t t = 0; t < 8; ++t) pv[t] = v[j + (t < count - j ? t : count - j - 1)];
    many8_f16_avx2<Src>(op, q, pv, n, po, pvv);
    for (std::size_t t = 0; j + t < count; ++t) {
      out[j + t] = po[t];
      if (op == 2) vv[j + t] = pvv[t];
    }
  }
}

FX_AVX2 void many_f16_avx2(int op, const float* q, const std::uint16_t* const* v, std::size_t count,
                           std::size_t n, float* out, float* vv) {
  many_half_avx2<HalfSource>(op, q, v, count, n, out, vv);
}
FX_AVX2 void many_f16_rounding_avx2(int op, const float* q, const std::uint8_t* const* v,
                                    std::size_t count, std::size_t n, float* out, float* vv) {
  many_half_avx2<RoundingSource>(op, q, v, count, n, out, vv);
}

// ---------------------------------------------------------------- AVX-512
// Four vectors per 512-bit register, one 128-bit slice each; a single sum is
// fed 16 elements at a time as four slices in order.

template <class Src>
FX_AVX512 float dot1_avx512(const float* a, const typename Src::T* b, std::size_t n) {
  __m128 s = _mm_setzero_ps();
  const std::size_t n4 = n & ~std::size_t{3};
  std::size_t i = 0;
  for (; i + 16 <= n4; i += 16) {
    const __m512 p = _mm512_mul_ps(_mm512_loadu_ps(a + i), Src::sixteen(b + i));
    s = _mm_add_ps(s, _mm512_castps512_ps128(p));
    s = _mm_add_ps(s, _mm512_extractf32x4_ps(p, 1));
    s = _mm_add_ps(s, _mm512_extractf32x4_ps(p, 2));
    s = _mm_add_ps(s, _mm512_extractf32x4_ps(p, 3));
  }
  for (; i < n4; i += 4) s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(a + i), Src::four(b + i)));
  float r = combine128(s);
  for (; i < n; ++i) r += a[i] * Src::one(b + i);
  return r;
}

template <class Src>
FX_AVX512 float l2sq1_avx512(const float* a, const typename Src::T* b, std::size_t n) {
  __m128 s = _mm_setzero_ps();
  const std::size_t n4 = n & ~std::size_t{3};
  std::size_t i = 0;
  for (; i + 16 <= n4; i += 16) {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), Src::sixteen(b + i));
    const __m512 p = _mm512_mul_ps(d, d);
    s = _mm_add_ps(s, _mm512_castps512_ps128(p));
    s = _mm_add_ps(s, _mm512_extractf32x4_ps(p, 1));
    s = _mm_add_ps(s, _mm512_extractf32x4_ps(p, 2));
    s = _mm_add_ps(s, _mm512_extractf32x4_ps(p, 3));
  }
  for (; i < n4; i += 4) {
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(a + i), Src::four(b + i));
    s = _mm_add_ps(s, _mm_mul_ps(d, d));
  }
  float r = combine128(s);
  for (; i < n; ++i) {
    const float d = a[i] - Src::one(b + i);
    r += d * d;
  }
  return r;
}

FX_AVX512 float dot_avx512(const float* a, const float* b, std::size_t n) {
  return dot1_avx512<F32Vecs>(a, b, n);
}
FX_AVX512 float l2sq_avx512(const float* a, const float* b, std::size_t n) {
  return l2sq1_avx512<F32Vecs>(a, b, n);
}

// The four slices of a 512-bit sum register combined: out[0..3].
FX_AVX512 inline void combine512(__m512 s, float* out) {
  const __m512 p = _mm512_add_ps(s, _mm512_permute_ps(s, _MM_SHUFFLE(2, 3, 0, 1)));
  const __m512 r = _mm512_add_ps(p, _mm512_permute_ps(p, _MM_SHUFFLE(1, 0, 3, 2)));
  alignas(64) float t[16];
  _mm512_store_ps(t, r);
  out[0] = t[0];
  out[1] = t[4];
  out[2] = t[8];
  out[3] = t[12];
}

// Four products (or squared differences) of 16 elements, one register per
// vector, regrouped so that register t holds slice t of every vector: adding
// the four results in order keeps each vector's four-lane sums exactly.
FX_AVX512 inline void add_transposed(__m512& acc, __m512 p0, __m512 p1, __m512 p2, __m512 p3) {
  const __m512 t0 = _mm512_shuffle_f32x4(p0, p1, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512 t1 = _mm512_shuffle_f32x4(p0, p1, _MM_SHUFFLE(3, 2, 3, 2));
  const __m512 t2 = _mm512_shuffle_f32x4(p2, p3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512 t3 = _mm512_shuffle_f32x4(p2, p3, _MM_SHUFFLE(3, 2, 3, 2));
  acc = _mm512_add_ps(acc, _mm512_shuffle_f32x4(t0, t2, _MM_SHUFFLE(2, 0, 2, 0)));
  acc = _mm512_add_ps(acc, _mm512_shuffle_f32x4(t0, t2, _MM_SHUFFLE(3, 1, 3, 1)));
  acc = _mm512_add_ps(acc, _mm512_shuffle_f32x4(t1, t3, _MM_SHUFFLE(2, 0, 2, 0)));
  acc = _mm512_add_ps(acc, _mm512_shuffle_f32x4(t1, t3, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Long vectors (embeddings) span dozens of cache lines, more than a caller
// can usefully prefetch up front: the batched loops fetch each vector's
// lines a few iterations ahead of use.
constexpr std::size_t kAhead = 128;  // elements: eight cache lines of f32
inline void prefetch_ahead(const void* p) {
  _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
}

// kOp 0: q*v, 1: (q - v)^2.
template <int kOp, class Src>
FX_AVX512 inline __m512 term16(__m512 q, const typename Src::T* v) {
  const __m512 x = Src::sixteen(v);
  if constexpr (kOp == 1) {
    const __m512 d = _mm512_sub_ps(q, x);
    return _mm512_mul_ps(d, d);
  } else {
    return _mm512_mul_ps(q, x);
  }
}

template <int kOp, class Src>
FX_AVX512 void many8_avx512(const float* q, const typename Src::T* const* v, std::size_t n,
                            float* out) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  const std::size_t n4 = n & ~std::size_t{3};
  std::size_t i = 0;
  for (; i + 16 <= n4; i += 16) {
    if (i + kAhead < n)
      for (int j = 0; j < 8; ++j) prefetch_ahead(v[j] + i + kAhead);
    const __m512 qq = _mm512_loadu_ps(q + i);
    add_transposed(s0, term16<kOp, Src>(qq, v[0] + i), term16<kOp, Src>(qq, v[1] + i),
                   term16<kOp, Src>(qq, v[2] + i), term16<kOp, Src>(qq, v[3] + i));
    add_transposed(s1, term16<kOp, Src>(qq, v[4] + i), term16<kOp, Src>(qq, v[5] + i),
                   term16<kOp, Src>(qq, v[6] + i), term16<kOp, Src>(qq, v[7] + i));
  }
  for (; i < n4; i += 4) {
    const __m512 qq = _mm512_broadcast_f32x4(_mm_loadu_ps(q + i));
    __m512 x0 = Src::quad(v[0] + i, v[1] + i, v[2] + i, v[3] + i);
    __m512 x1 = Src::quad(v[4] + i, v[5] + i, v[6] + i, v[7] + i);
    if constexpr (kOp == 1) {
      x0 = _mm512_sub_ps(qq, x0);
      x1 = _mm512_sub_ps(qq, x1);
      s0 = _mm512_add_ps(s0, _mm512_mul_ps(x0, x0));
      s1 = _mm512_add_ps(s1, _mm512_mul_ps(x1, x1));
    } else {
      s0 = _mm512_add_ps(s0, _mm512_mul_ps(qq, x0));
      s1 = _mm512_add_ps(s1, _mm512_mul_ps(qq, x1));
    }
  }
  combine512(s0, out);
  combine512(s1, out + 4);
  for (std::size_t t = n4; t < n; ++t)
    for (int j = 0; j < 8; ++j) {
      const float f = Src::one(v[j] + t);
      if constexpr (kOp == 1) {
        const float d = q[t] - f;
        out[j] += d * d;
      } else {
        out[j] += q[t] * f;
      }
    }
}

// One group of four (the small batches of neighbour selection).
template <int kOp, class Src>
FX_AVX512 void many4_avx512(const float* q, const typename Src::T* const* v, std::size_t n,
                            float* out) {
  __m512 s0 = _mm512_setzero_ps();
  const std::size_t n4 = n & ~std::size_t{3};
  std::size_t i = 0;
  for (; i + 16 <= n4; i += 16) {
    if (i + kAhead < n)
      for (int j = 0; j < 4; ++j) prefetch_ahead(v[j] + i + kAhead);
    const __m512 qq = _mm512_loadu_ps(q + i);
    add_transposed(s0, term16<kOp, Src>(qq, v[0] + i), term16<kOp, Src>(qq, v[1] + i),
                   term16<kOp, Src>(qq, v[2] + i), term16<kOp, Src>(qq, v[3] + i));
  }
  for (; i < n4; i += 4) {
    const __m512 qq = _mm512_broadcast_f32x4(_mm_loadu_ps(q + i));
    __m512 x0 = Src::quad(v[0] + i, v[1] + i, v[2] + i, v[3] + i);
    if constexpr (kOp == 1) {
      x0 = _mm512_sub_ps(qq, x0);
      s0 = _mm512_add_ps(s0, _mm512_mul_ps(x0, x0));
    } else {
      s0 = _mm512_add_ps(s0, _mm512_mul_ps(qq, x0));
    }
  }
  combine512(s0, out);
  for (std::size_t t = n4; t < n; ++t)
    for (int j = 0; j < 4; ++j) {
      const float f = Src::one(v[j] + t);
      if constexpr (kOp == 1) {
        const float d = q[t] - f;
        out[j] += d * d;
      } else {
        out[j] += q[t] * f;
      }
    }
}

// Groups of eight, then the rest padded (with repeats of its last vector) to
// a group of eight or four; a single vector alone.
template <int kOp, class Src>
FX_AVX512 void many_avx512(const float* q, const typename Src::T* const* v, std::size_t count,
                           std::size_t n, float* out) {
  std::size_t j = 0;
  const std::size_t lines =
      std::min<std::size_t>((n * sizeof(typename Src::T) + 63) / 64, kAhead / Src::kLine);
  for (; j + 8 <= count; j += 8) {
    // The next group's first lines, while this group is summed.
    for (std::size_t t = j + 8; t < std::min(count, j + 16); ++t)
      for (std::size_t l = 0; l < lines; ++l) prefetch_ahead(v[t] + Src::kLine * l);
    many8_avx512<kOp, Src>(q, v + j, n, out + j);
  }
  const std::size_t rest = count - j;
  if (rest == 0) return;
  if (rest == 1) {
    out[j] = kOp == 1 ? l2sq1_avx512<Src>(q, v[j], n) : dot1_avx512<Src>(q, v[j], n);
    return;
  }
  const typename Src::T* pv[8];
  float po[8];
  for (std::size_t t = 0; t < 8; ++t) pv[t] = v[j + (t < rest ? t : rest - 1)];
  if (rest <= 4)
    many4_avx512<kOp, Src>(q, pv, n, po);
  else
    many8_avx512<kOp, Src>(q, pv, n, po);
  for (std::size_t t = 0; t < rest; ++t) out[j + t] = po[t];
}

FX_AVX512 void dot_many_avx512(const float* q, const float* const* v, std::size_t count,
                               std::size_t n, float* out) {
  many_avx512<0, F32Vecs>(q, v, count, n, out);
}
FX_AVX512 void l2sq_many_avx512(const float* q, const float* const* v, std::size_t count,
                                std::size_t n, float* out) {
  many_avx512<1, F32Vecs>(q, v, count, n, out);
}
FX_AVX512 void dot_many_half_avx512(const float* q, const std::uint16_t* const* v,
                                    std::size_t count, std::size_t n, float* out) {
  many_avx512<0, HalfVecs>(q, v, count, n, out);
}
FX_AVX512 void l2sq_many_half_avx512(const float* q, const std::uint16_t* const* v,
                                     std::size_t count, std::size_t n, float* out) {
  many_avx512<1, HalfVecs>(q, v, count, n, out);
}

template <class Src>
FX_AVX512 void cos_many_src_avx512(const float* q, const typename Src::T* const* v,
                                   std::size_t count, std::size_t n, float* dot_out,
                                   float* vv_out) {
  std::size_t j = 0;
  const std::size_t n4 = n & ~std::size_t{3};
  for (; j + 4 <= count; j += 4) {
    const typename Src::T* const* w = v + j;
    __m512 d = _mm512_setzero_ps(), y = _mm512_setzero_ps();
    for (std::size_t i = 0; i < n4; i += 4) {
      const __m512 qq = _mm512_broadcast_f32x4(_mm_loadu_ps(q + i));
      const __m512 x = Src::quad(w[0] + i, w[1] + i, w[2] + i, w[3] + i);
      d = _mm512_add_ps(d, _mm512_mul_ps(qq, x));
      y = _mm512_add_ps(y, _mm512_mul_ps(x, x));
    }
    combine512(d, dot_out + j);
    combine512(y, vv_out + j);
    cos_tail4<Src>(q, w, n4, n, dot_out + j, vv_out + j);
  }
  for (; j < count; ++j) cos_pair_avx2<Src>(q, v[j], n, &dot_out[j], &vv_out[j]);
}

FX_AVX512 void cos_many_avx512(const float* q, const float* const* v, std::size_t count,
                               std::size_t n, float* dot_out, float* vv_out) {
  cos_many_src_avx512<F32Vecs>(q, v, count, n, dot_out, vv_out);
}
FX_AVX512 void cos_many_half_avx512(const float* q, const std::uint16_t* const* v,
                                    std::size_t count, std::size_t n, float* dot_out,
                                    float* vv_out) {
  cos_many_src_avx512<HalfVecs>(q, v, count, n, dot_out, vv_out);
}

// Sixteen f16 vectors at once, one per lane of a 512-bit sum, each lane
// adding its vector's elements in order (the bits of the scalar loop). Eight
// elements of each vector are loaded as words, vectors j and j + 8 side by
// side in one 256-bit register, transposed within the 128-bit halves, and
// each element's sixteen words converted in one step: one dependent add per
// element serves sixteen vectors instead of eight.
FX_AVX512 void many16_f16_avx512(int op, const float* q, const std::uint16_t* const* v,
                                 std::size_t n, float* out, float* vv) {
  __m512 acc = _mm512_setzero_ps(), acc_vv = _mm512_setzero_ps();
  const std::size_t n8 = n & ~std::size_t{7};
  // Sixteen vectors read side by side outrun the hardware prefetcher: each
  // asks for the line 512 bytes ahead as it starts a new one.
  constexpr std::size_t kAhead = 256;
  for (std::size_t i = 0; i < n8; i += 8) {
    if ((i & 31) == 0 && i + kAhead < n)
      for (int j = 0; j < 16; ++j)
        _mm_prefetch(reinterpret_cast<const char*>(v[j] + i + kAhead), _MM_HINT_T0);
    __m256i y[8];
    for (int j = 0; j < 8; ++j)
      y[j] = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v[j] + i))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(v[j + 8] + i)), 1);
    // Words: a = vector pairs per element, b = quads, t = all eight.
    const __m256i a0 = _mm256_unpacklo_epi16(y[0], y[1]), a1 = _mm256_unpackhi_epi16(y[0], y[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(y[2], y[3]), a3 = _mm256_unpackhi_epi16(y[2], y[3]);
    const __m256i a4 = _mm256_unpacklo_epi16(y[4], y[5]), a5 = _mm256_unpackhi_epi16(y[4], y[5]);
    const __m256i a6 = _mm256_unpacklo_epi16(y[6], y[7]), a7 = _mm256_unpackhi_epi16(y[6], y[7]);
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
    const __m256i t[8] = {_mm256_unpacklo_epi64(b0, b4), _mm256_unpackhi_epi64(b0, b4),
                          _mm256_unpacklo_epi64(b1, b5), _mm256_unpackhi_epi64(b1, b5),
                          _mm256_unpacklo_epi64(b2, b6), _mm256_unpackhi_epi64(b2, b6),
                          _mm256_unpacklo_epi64(b3, b7), _mm256_unpackhi_epi64(b3, b7)};
    for (int e = 0; e < 8; ++e) {
      const __m512 r = _mm512_cvtph_ps(t[e]);
      const __m512 qb = _mm512_set1_ps(q[i + e]);
      if (op == 1) {
        const __m512 d = _mm512_sub_ps(qb, r);
        acc = _mm512_add_ps(acc, _mm512_mul_ps(d, d));
      } else {
        acc = _mm512_add_ps(acc, _mm512_mul_ps(qb, r));
        if (op == 2) acc_vv = _mm512_add_ps(acc_vv, _mm512_mul_ps(r, r));
      }
    }
  }
  alignas(64) float a[16], b[16];
  _mm512_store_ps(a, acc);
  _mm512_store_ps(b, acc_vv);
  finish_f16_sums<HalfSource>(16, op, q, v, n8, n, a, b, out, vv);
}

// Groups of sixteen while more than eight vectors are left (a short group is
// padded with repeats of its last vector), the last eight or fewer by the
// eight-lane form.
FX_AVX512 void many_f16_avx512(int op, const float* q, const std::uint16_t* const* v,
                               std::size_t count, std::size_t n, float* out, float* vv) {
  std::size_t j = 0;
  while (count - j > 8) {
    const std::size_t c = std::min<std::size_t>(count - j, 16);
    if (c == 16) {
      many16_f16_avx512(op, q, v + j, n, out + j, vv ? vv + j : nullptr);
    } else {
      const std::uint16_t* pv[16];
      float po[16], pvv[16];
      for (std::size_t t = 0; t < 16; ++t) pv[t] = v[j + std::min(t, c - 1)];
      many16_f16_avx512(op, q, pv, n, po, pvv);
      for (std::size_t t = 0; t < c; ++t) {
        out[j + t] = po[t];
        if (op == 2) vv[j + t] = pvv[t];
      }
    }
    j += c;
  }
  if (j < count) many_f16_avx2(op, q, v + j, count - j, n, out + j, vv ? vv + j : nullptr);
}

bool cpu_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c") ? true : false;
}
bool cpu_avx512() {
  __builtin_cpu_init();
  return cpu_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl");
}

const Kernels kScalar{dot_scalar,           l2sq_scalar,          cos_sums_scalar,
                      dot_many_scalar,      l2sq_many_scalar,     cos_many_scalar,
                      dot_f16_scalar,       l2sq_f16_scalar,      cos_sums_f16_scalar,
                      many_f16_scalar,      many_f16_rounding_scalar,
                      dot_many_half_scalar, l2sq_many_half_scalar, cos_many_half_scalar,
                      "scalar"};
const Kernels kAvx2{dot_avx2,           l2sq_avx2,           cos_sums_avx2,
                    dot_many_avx2,      l2sq_many_avx2,      cos_many_avx2,
                    dot_f16_avx2,       l2sq_f16_avx2,       cos_sums_f16_avx2,
                    many_f16_avx2,      many_f16_rounding_avx2,
                    dot_many_half_avx2, l2sq_many_half_avx2, cos_many_half_avx2,
                    "avx2"};
const Kernels kAvx512{dot_avx512,           l2sq_avx512,           cos_sums_avx2,
                      dot_many_avx512,      l2sq_many_avx512,      cos_many_avx512,
                      dot_f16_avx2,         l2sq_f16_avx2,         cos_sums_f16_avx2,
                      many_f16_avx512,      many_f16_rounding_avx2,
                      dot_many_half_avx512, l2sq_many_half_avx512, cos_many_half_avx512,
                      "avx512"};

const Kernels& choose() {
  if (cpu_avx512()) return kAvx512;
  if (cpu_avx2()) return kAvx2;
  return kScalar;
}

}  // namespace

const Kernels& kernels() {
  static const Kernels& k = choose();
  return k;
}

const Kernels& scalar_kernels() { return kScalar; }

std::size_t available_kernels(const Kernels** out, std::size_t max) {
  std::size_t c = 0;
  if (c < max) out[c++] = &kScalar;
  if (cpu_avx2() && c < max) out[c++] = &kAvx2;
  if (cpu_avx512() && c < max) out[c++] = &kAvx512;
  return c;
}

const char* kernel_isa() { return kernels().isa; }

}  // namespace fenwix::vec
