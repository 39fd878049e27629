// Raw-pointer forms of the f32 sums behind the distances of distance.h, for
// the inner loops of index search and construction. Each sum follows the
// fixed four-lane order of distance.h to the bit; the *_many forms compute the
// same sums of one query against several vectors at once (interleaved so the
// processor overlaps their dependency chains), each result identical to the
// single form.
#pragma once

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>

namespace fenwix::vec {

struct Kernels {
  // sum a[i] * b[i]
  float (*dot)(const float* a, const float* b, std::size_t n);
  // sum (a[i] - b[i])^2
  float (*l2sq)(const float* a, const float* b, std::size_t n);
  // out[0] = sum a*b, out[1] = sum a*a, out[2] = sum b*b (one pass)
  void (*cos_sums)(const float* a, const float* b, std::size_t n, float* out);
  // out[j] = dot(q, v[j], n) for j < count
  void (*dot_many)(const float* q, const float* const* v, std::size_t count, std::size_t n,
                   float* out);
  // out[j] = l2sq(q, v[j], n)
  void (*l2sq_many)(const float* q, const float* const* v, std::size_t count, std::size_t n,
                    float* out);
  // dot_out[j] = sum q*v[j], vv_out[j] = sum v[j]*v[j]
  void (*cos_many)(const float* q, const float* const* v, std::size_t count, std::size_t n,
                   float* dot_out, float* vv_out);
  // Sequential (one running sum, element order) sums against a half-precision
  // vector: dot, squared difference, and (dot, qq, vv) for cosine.
  float (*dot_f16)(const float* q, const std::uint16_t* v, std::size_t n);
  float (*l2sq_f16)(const float* q, const std::uint16_t* v, std::size_t n);
  void (*cos_sums_f16)(const float* q, const std::uint16_t* v, std::size_t n, float* out);
  // The sequential f16 sums of one query against `count` stored vectors at
  // once (eight per register, one per lane): kOp 0 dot into out, 1 squared
  // difference into out, 2 dot into out and sum v*v into vv (cosine).
  void (*many_f16)(int op, const float* q, const std::uint16_t* const* v, std::size_t count,
                   std::size_t n, float* out, float* vv);
  // many_f16 over vectors kept in f32 (little-endian, at any alignment),
  // each element rounded to half precision (nearest, ties to even) as it is
  // read: to the bit the sums of many_f16 over the rounded copy, without
  // holding one.
  void (*many_f16_rounding)(int op, const float* q, const std::uint8_t* const* v,
                            std::size_t count, std::size_t n, float* out, float* vv);
  // dot_many, l2sq_many and cos_many against vectors stored in half
  // precision (binary16 bit patterns): the same four-lane sums, each result
  // the bits of the f32 form over the decoded values (decoding is exact).
  // For vectors kept in half precision while a graph is built over them.
  void (*dot_many_half)(const float* q, const std::uint16_t* const* v, std::size_t count,
                        std::size_t n, float* out);
  void (*l2sq_many_half)(const float* q, const std::uint16_t* const* v, std::size_t count,
                         std::size_t n, float* out);
  void (*cos_many_half)(const float* q, const std::uint16_t* const* v, std::size_t count,
                        std::size_t n, float* dot_out, float* vv_out);
  const char* isa;
};

// Keeps the processor's flush-to-zero and denormals-are-zero modes off for
// its lifetime and restores the caller's modes afterwards. Another library in
// the process (one built with fast-math, say) may have turned them on; they
// would silently change results involving subnormal values, and the sums are
// defined to the bit. Costs a register read when the modes are already off.
class ExactFloatScope {
 public:
  ExactFloatScope() : saved_(_mm_getcsr()) {
    if (saved_ & kFlushBits) _mm_setcsr(saved_ & ~kFlushBits);
  }
  ~ExactFloatScope() {
    if (saved_ & kFlushBits) _mm_setcsr(saved_);
  }
  ExactFloatScope(const ExactFloatScope&) = delete;
  ExactFloatScope& operator=(const ExactFloatScope&) = delete;

 private:
  static constexpr unsigned kFlushBits = 0x8040u;  // FTZ (bit 15), DAZ (bit 6)
  unsigned saved_;
};

// The widest implementation this processor runs, chosen once.
const Kernels& kernels();
// The portable implementation (the definition the others must match).
const Kernels& scalar_kernels();
// Every implementation this processor can run, scalar first (tests).
std::size_t available_kernels(const Kernels** out, std::size_t max);

}  // namespace fenwix::vec
