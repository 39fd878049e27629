#include "fenwix/vec/distance.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "common/panic.h"
#include "fenwix/vec/kernels.h"

namespace fenwix::vec {
namespace {

// The definition, written out independently of the library: four lanes over
// the first 4*floor(n/4) elements, (l0 + l1) + (l2 + l3), then the tail in
// order. Compiled with -ffp-contract=off like the library.
template <class Term>
float lane_sum(std::size_t n, Term term) {
  float l0 = 0, l1 = 0, l2 = 0, l3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    l0 += term(i);
    l1 += term(i + 1);
    l2 += term(i + 2);
    l3 += term(i + 3);
  }
  float s = (l0 + l1) + (l2 + l3);
  for (; i < n; ++i) s += term(i);
  return s;
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

std::vector<float> random_vec(std::mt19937& g, std::size_t n) {
  std::normal_distribution<float> d(0.0f, 3.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(g);
  return v;
}

TEST(Kernels, EveryImplementationEqualsTheLaneOrderReference) {
  const Kernels* impls[4];
  const std::size_t count = available_kernels(impls, 4);
  ASSERT_GE(count, 1u);
  std::mt19937 g(7);
  for (std::size_t n = 0; n <= 33; ++n) {
    for (int rep = 0; rep < 4; ++rep) {
      const auto q = random_vec(g, n);
      std::vector<std::vector<float>> vs;
      std::vector<const float*> ptrs;
      for (int j = 0; j < 11; ++j) vs.push_back(random_vec(g, n));
      for (auto& v : vs) ptrs.push_back(v.data());
      for (std::size_t k = 0; k < count; ++k) {
        const Kernels& K = *impls[k];
        SCOPED_TRACE(::testing::Message() << K.isa << " n=" << n);
        for (std::size_t j = 0; j < vs.size(); ++j) {
          const auto& v = vs[j];
          const float dot = lane_sum(n, [&](std::size_t i) { return q[i] * v[i]; });
          const float l2 = lane_sum(n, [&](std::size_t i) {
            const float d = q[i] - v[i];
            return d * d;
          });
          const float qq = lane_sum(n, [&](std::size_t i) { return q[i] * q[i]; });
          const float vv = lane_sum(n, [&](std::size_t i) { return v[i] * v[i]; });
          EXPECT_EQ(bits(K.dot(q.data(), v.data(), n)), bits(dot));
          EXPECT_EQ(bits(K.l2sq(q.data(), v.data(), n)), bits(l2));
          float s[3];
          K.cos_sums(q.data(), v.data(), n, s);
          EXPECT_EQ(bits(s[0]), bits(dot));
          EXPECT_EQ(bits(s[1]), bits(qq));
          EXPECT_EQ(bits(s[2]), bits(vv));
        }
        // Batched forms, for every batch size up to 11 (full groups, padded
        // groups and singles).
        for (std::size_t c = 0; c <= vs.size(); ++c) {
          std::vector<float> d(c), l(c), cd(c), cv(c);
          K.dot_many(q.data(), ptrs.data(), c, n, d.data());
          K.l2sq_many(q.data(), ptrs.data(), c, n, l.data());
          K.cos_many(q.data(), ptrs.data(), c, n, cd.data(), cv.data());
          for (std::size_t j = 0; j < c; ++j) {
            EXPECT_EQ(bits(d[j]), bits(K.dot(q.data(), ptrs[j], n)));
            EXPECT_EQ(bits(l[j]), bits(K.l2sq(q.data(), ptrs[j], n)));
            EXPECT_EQ(bits(cd[j]), bits(K.dot(q.data(), ptrs[j], n)));
            EXPECT_EQ(bits(cv[j]), bits(K.dot(ptrs[j], ptrs[j], n)));
          }
        }
      }
    }
  }
}

TEST(Kernels, F16SumsAreSequentialOnEveryImplementation) {
  const Kernels* impls[4];
  const std::size_t count = available_kernels(impls, 4);
  std::mt19937 g(11);
  for (std::size_t n = 0; n <= 33; ++n) {
    const auto q = random_vec(g, n);
    std::vector<std::uint16_t> h(n);
    for (auto& x : h) x = f32_to_f16_software(random_vec(g, 1)[0]);
    float dot = 0, l2 = 0, qq = 0, vv = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float f = f16_to_f32_software(h[i]);
      dot += q[i] * f;
      const float d = q[i] - f;
      l2 += d * d;
      qq += q[i] * q[i];
      vv += f * f;
    }
    for (std::size_t k = 0; k < count; ++k) {
      const Kernels& K = *impls[k];
      EXPECT_EQ(bits(K.dot_f16(q.data(), h.data(), n)), bits(dot)) << K.isa << " n=" << n;
      EXPECT_EQ(bits(K.l2sq_f16(q.data(), h.data(), n)), bits(l2)) << K.isa;
      float s[3];
      K.cos_sums_f16(q.data(), h.data(), n, s);
      EXPECT_EQ(bits(s[0]), bits(dot));
      EXPECT_EQ(bits(s[1]), bits(qq));
      EXPECT_EQ(bits(s[2]), bits(vv));
      // Batched, for every batch size up to 35: full and padded groups of
      // every width an implementation uses (vectors differ per lane).
      std::vector<std::vector<std::uint16_t>> hs(35, h);
      std::vector<const std::uint16_t*> ptrs;
      for (std::size_t j = 0; j < hs.size(); ++j) {
        for (auto& x : hs[j]) x = static_cast<std::uint16_t>(x ^ (j << 3));  // flip low fraction bits
        ptrs.push_back(hs[j].data());
      }
      for (std::size_t c = 1; c <= hs.size(); ++c)
        for (int op = 0; op < 3; ++op) {
          std::vector<float> out(c), w(c);
          K.many_f16(op, q.data(), ptrs.data(), c, n, out.data(), w.data());
          for (std::size_t j = 0; j < c; ++j) {
            float one[3];
            scalar_kernels().cos_sums_f16(q.data(), ptrs[j], n, one);
            const float want = op == 1 ? scalar_kernels().l2sq_f16(q.data(), ptrs[j], n) : one[0];
            EXPECT_EQ(bits(out[j]), bits(want)) << K.isa << " op=" << op << " c=" << c;
            if (op == 2) {
              EXPECT_EQ(bits(w[j]), bits(one[2]));
            }
          }
        }
    }
  }
}

// The four-lane sums over half-precision vectors give, on every
// implementation, the bits of the f32 sums over the decoded values: full,
// padded and single groups, long vectors (prefetching) and short ones,
// subnormal halves, signed zeros and the largest finite half.
TEST(Kernels, HalfStoredLaneSumsEqualTheF32SumsOfTheDecodedValues) {
  const Kernels* impls[4];
  const std::size_t count = available_kernels(impls, 4);
  std::mt19937 g(17);
  const std::uint16_t corners[] = {0x0000, 0x8000, 0x0001, 0x83FF, 0x0200, 0x7BFF, 0xFBFF, 0x3C00};
  for (std::size_t n : {1, 3, 4, 7, 8, 13, 16, 100, 768}) {
    auto q = random_vec(g, n);
    q[0] = 0.0f;
    constexpr std::size_t kVecs = 11;
    std::vector<std::vector<std::uint16_t>> halves(kVecs, std::vector<std::uint16_t>(n));
    std::vector<std::vector<float>> decoded(kVecs, std::vector<float>(n));
    std::vector<const std::uint16_t*> hp;
    std::vector<const float*> fp;
    for (std::size_t j = 0; j < kVecs; ++j) {
      const auto v = random_vec(g, n);
      for (std::size_t i = 0; i < n; ++i) {
        halves[j][i] = (i + j) % 3 == 0 ? corners[(i + 2 * j) % 8] : f32_to_f16_software(v[i]);
        decoded[j][i] = f16_to_f32_software(halves[j][i]);
      }
      hp.push_back(halves[j].data());
      fp.push_back(decoded[j].data());
    }
    for (std::size_t k = 0; k < count; ++k) {
      const Kernels& K = *impls[k];
      for (std::size_t c = 0; c <= kVecs; ++c) {
        SCOPED_TRACE(::testing::Message() << K.isa << " n=" << n << " c=" << c);
        std::vector<float> d(c), l(c), cd(c), cv(c), wd(c), wl(c), wcd(c), wcv(c);
        K.dot_many_half(q.data(), hp.data(), c, n, d.data());
        K.l2sq_many_half(q.data(), hp.data(), c, n, l.data());
        K.cos_many_half(q.data(), hp.data(), c, n, cd.data(), cv.data());
        K.dot_many(q.data(), fp.data(), c, n, wd.data());
        K.l2sq_many(q.data(), fp.data(), c, n, wl.data());
        K.cos_many(q.data(), fp.data(), c, n, wcd.data(), wcv.data());
        for (std::size_t j = 0; j < c; ++j) {
          EXPECT_EQ(bits(d[j]), bits(wd[j]));
          EXPECT_EQ(bits(l[j]), bits(wl[j]));
          EXPECT_EQ(bits(cd[j]), bits(wcd[j]));
          EXPECT_EQ(bits(cv[j]), bits(wcv[j]));
          EXPECT_EQ(bits(d[j]), bits(scalar_kernels().dot(q.data(), fp[j], n)));
        }
      }
    }
  }
}

// Vectors kept in f32 at any byte offset, rounded to half precision as they
// are read, sum to the bits of their rounded copy (rounding ties, overflow to
// infinity, subnormals and NaN included), on every implementation.
TEST(Kernels, F16RoundingSumsEqualThoseOfTheRoundedCopy) {
  const Kernels* impls[4];
  const std::size_t count = available_kernels(impls, 4);
  std::mt19937 g(13);
  const float corners[] = {65520.0f, -65504.0f, 1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, 3e-8f,
                           -6e-5f,   1e-40f,    std::numeric_limits<float>::quiet_NaN()};
  for (std::size_t n : {0, 1, 7, 8, 9, 16, 23, 33, 300}) {
    const auto q = random_vec(g, n);
    constexpr std::size_t kVecs = 19;
    // Each vector at its own byte offset inside one buffer.
    std::vector<std::uint8_t> bytes(kVecs * (4 * n + 3) + 4);
    std::vector<const std::uint8_t*> ptrs;
    std::vector<std::vector<std::uint16_t>> halves;
    for (std::size_t j = 0; j < kVecs; ++j) {
      auto v = random_vec(g, n);
      for (std::size_t i = 0; i < n; ++i)
        if ((i + j) % 5 == 0) v[i] = corners[(i + j) % 8];
      std::uint8_t* at = bytes.data() + j * (4 * n + 3) + j % 4;
      std::memcpy(at, v.data(), 4 * n);
      ptrs.push_back(at);
      std::vector<std::uint16_t> h(n);
      for (std::size_t i = 0; i < n; ++i) h[i] = f32_to_f16_software(v[i]);
      halves.push_back(h);
    }
    std::vector<const std::uint16_t*> hp;
    for (const auto& h : halves) hp.push_back(h.data());
    for (std::size_t k = 0; k < count; ++k) {
      const Kernels& K = *impls[k];
      for (std::size_t c = 1; c <= kVecs; ++c)
        for (int op = 0; op < 3; ++op) {
          std::vector<float> out(c), w(c), want(c), want_w(c);
          K.many_f16_rounding(op, q.data(), ptrs.data(), c, n, out.data(), w.data());
          scalar_kernels().many_f16(op, q.data(), hp.data(), c, n, want.data(), want_w.data());
          for (std::size_t j = 0; j < c; ++j) {
            EXPECT_EQ(bits(out[j]), bits(want[j])) << K.isa << " n=" << n << " op=" << op << " c=" << c;
            if (op == 2) {
              EXPECT_EQ(bits(w[j]), bits(want_w[j])) << K.isa << " n=" << n << " c=" << c;
            }
          }
        }
    }
  }
}

TEST(Distance, FiveElementsUseFourLanesThenTheTail) {
  // Values chosen so that any other order rounds differently.
  const std::vector<float> a{1e8f, 1.0f, -1e8f, 1.0f, 0.5f};
  const std::vector<float> b{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  // lanes: 1e8, 1, -1e8, 1 -> (1e8 + 1) + (-1e8 + 1) = 0 in f32; then + 0.5.
  EXPECT_EQ(dot_product(a, b), 0.5f);
}

TEST(Distance, MetricsAndTheirCorners) {
  const std::vector<float> e;
  EXPECT_EQ(bits(metric_distance(2, e, e)), bits(-0.0f));
  EXPECT_EQ(metric_distance(3, e, e), 1.0f);
  EXPECT_EQ(metric_distance(1, e, e), 0.0f);
  EXPECT_EQ(metric_distance(0, e, e), 1.0f);
  const std::vector<float> z{0.0f, -0.0f, 0.0f}, v{1.0f, 2.0f, 3.0f}, w{-2.0f, 0.5f, 4.0f};
  EXPECT_EQ(cosine_distance(z, v), 1.0f);
  EXPECT_EQ(cosine_distance(v, z), 1.0f);
  EXPECT_NEAR(cosine_distance(v, v), 0.0f, 1e-6f);
  // Byte 7 is NormalizedCosine; byte 2 the negated dot product.
  EXPECT_EQ(metric_distance(7, v, w), 1.0f - dot_product(v, w));
  EXPECT_EQ(metric_distance(2, v, w), -dot_product(v, w));
  EXPECT_EQ(metric_distance(1, v, w), std::sqrt(9.0f + 2.25f + 1.0f));
  EXPECT_EQ(metric_distance(core::Metric::Cosine, v, w), cosine_distance(v, w));
  // Symmetric to the bit.
  std::mt19937 g(3);
  for (int i = 0; i < 20; ++i) {
    const auto a = random_vec(g, 13), b = random_vec(g, 13);
    for (std::uint8_t m = 0; m < 4; ++m)
      EXPECT_EQ(bits(metric_distance(m, a, b)), bits(metric_distance(m, b, a)));
  }
}

TEST(Distance, F16KernelsAgainstStoredHalves) {
  const std::vector<float> q{1.0f, 2.0f, -3.0f};
  const std::vector<std::uint16_t> h{f32_to_f16(0.5f), f32_to_f16(1.0f), f32_to_f16(2.0f)};
  EXPECT_EQ(dot_product_f16(q, h), 0.5f + 2.0f - 6.0f);  // not negated
  EXPECT_EQ(euclidean_distance_f16(q, h), std::sqrt(0.25f + 1.0f + 25.0f));
  EXPECT_EQ(cosine_distance_f16({}, {}), 1.0f);
  const std::vector<std::uint16_t> zero(3, 0);
  EXPECT_EQ(cosine_distance_f16(q, zero), 1.0f);
  // Tiny but non-zero: sqrt(nq * nv) < 1e-8 gives 1, where the f32 kernel
  // (norms tested against 0) gives about 0.
  const float tiny = f16_to_f32(0x0001);  // smallest subnormal half, ~6e-8
  const std::vector<float> tq{tiny, tiny};
  const std::vector<std::uint16_t> th{0x0001, 0x0001};
  EXPECT_EQ(cosine_distance_f16(tq, th), 1.0f);
  EXPECT_LT(cosine_distance(tq, std::vector<float>{tiny, tiny}), 0.5f);
}

TEST(Distance, LengthMismatchIsAnAssertionNamingTheKernel) {
  const std::vector<float> a{1, 2}, b{1, 2, 3};
  const std::vector<std::uint16_t> h{0};
  auto message = [](auto f) -> std::string {
    try {
      f();
    } catch (const common::Panic& p) {
      return p.what();
    }
    return "";
  };
  EXPECT_NE(message([&] { metric_distance(3, a, b); }).find("dot_product: dimension mismatch 2 vs 3"),
            std::string::npos);
  EXPECT_NE(message([&] { euclidean_distance(b, a); }).find("euclidean_distance: dimension mismatch 3 vs 2"),
            std::string::npos);
  EXPECT_NE(message([&] { cosine_distance_f16(a, h); }).find("cosine_distance_f16: dimension mismatch 2 vs 1"),
            std::string::npos);
}

TEST(BoundingSphere, FiltersNonFiniteVectorsAndKeepsRadiusNonNegative) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto s = centroid_and_radius({}, 1);
  EXPECT_TRUE(s.centroid.empty());
  EXPECT_EQ(s.radius, 0.0f);
  std::vector<std::vector<float>> bad{{1, nan}, {inf, 0}};
  s = centroid_and_radius(bad, 1);
  EXPECT_TRUE(s.centroid.empty());
  EXPECT_EQ(s.radius, 0.0f);
  // The NaN vector is left out of the mean entirely.
  std::vector<std::vector<float>> vs{{0, 0}, {nan, 100}, {2, 0}};
  s = centroid_and_radius(vs, 1);
  EXPECT_EQ(s.centroid, (std::vector<float>{1, 0}));
  EXPECT_EQ(s.radius, 1.0f);
  EXPECT_EQ(s.metric, 1);
  // One vector: itself, radius 0 under Euclidean and (negative distance) DotProduct.
  std::vector<std::vector<float>> one{{3, 4}};
  EXPECT_EQ(centroid_and_radius(one, 1).radius, 0.0f);
  s = centroid_and_radius(one, 2);
  EXPECT_EQ(s.centroid, (std::vector<float>{3, 4}));
  EXPECT_EQ(s.radius, 0.0f);
  // The flat form agrees.
  const std::vector<float> flat{0, 0, nan, 100, 2, 0};
  const auto f = centroid_and_radius_flat(flat, 2, 1);
  EXPECT_EQ(f.centroid, (std::vector<float>{1, 0}));
  EXPECT_EQ(f.radius, 1.0f);
  EXPECT_TRUE(centroid_and_radius_flat(flat, 0, 1).centroid.empty());
}

TEST(HalfPrecision, CornerCases) {
  EXPECT_EQ(f32_to_f16(1.0f), 0x3C00);
  EXPECT_EQ(f32_to_f16(-0.0f), 0x8000);
  EXPECT_EQ(f16_to_f32(f32_to_f16(65504.0f)), 65504.0f);
  EXPECT_EQ(f32_to_f16(65520.0f), 0x7C00);  // rounds up to infinity
  EXPECT_EQ(f32_to_f16(65536.0f), 0x7C00);
  EXPECT_EQ(f32_to_f16(-1e10f), 0xFC00);
  EXPECT_EQ(f32_to_f16(std::ldexp(1.0f, -25)), 0x0000);  // half of the smallest subnormal: ties to even
  EXPECT_EQ(f32_to_f16(std::ldexp(1.5f, -25)), 0x0001);
  EXPECT_EQ(f32_to_f16(std::ldexp(1.0f, -24)), 0x0001);
  EXPECT_EQ(f32_to_f16(std::ldexp(1.0f, -150)), 0x0000);
  // Signalling NaN (quiet bit clear) comes back quiet, top fraction bits kept.
  const float snan = std::bit_cast<float>(0x7FA00000u);
  EXPECT_EQ(f32_to_f16(snan), 0x7D00 | 0x0200);
  EXPECT_EQ(f32_to_f16_software(snan), f32_to_f16(snan));
}

TEST(HalfPrecision, EveryPatternRoundTripsAndBothPathsAgree) {
  const bool hw = cpu_has_f16c();
  for (std::uint32_t p = 0; p <= 0xFFFF; ++p) {
    const auto h = static_cast<std::uint16_t>(p);
    const float f = f16_to_f32_software(h);
    const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
    const std::uint16_t expect = nan ? static_cast<std::uint16_t>(h | 0x200) : h;
    ASSERT_EQ(f32_to_f16_software(f), expect) << p;
    ASSERT_EQ(f32_to_f16(f16_to_f32(h)), expect) << p;
    if (hw) {
      ASSERT_EQ(bits(f16_to_f32_hardware(h)), bits(f)) << p;
      ASSERT_EQ(f32_to_f16_hardware(f), expect) << p;
    }
  }
  // The bulk conversions give the per-value bits (odd lengths: the tail).
  {
    std::vector<std::uint16_t> all(0x10000 - 3);
    for (std::size_t p = 0; p < all.size(); ++p) all[p] = static_cast<std::uint16_t>(p + 3);
    std::vector<float> wide(all.size());
    f16_to_f32_many(all.data(), all.size(), wide.data());
    std::vector<std::uint16_t> back(all.size());
    f32_to_f16_many(wide.data(), wide.size(), back.data());
    for (std::size_t p = 0; p < all.size(); ++p) {
      ASSERT_EQ(bits(wide[p]), bits(f16_to_f32_software(all[p]))) << p;
      ASSERT_EQ(back[p], f32_to_f16_software(wide[p])) << p;
    }
  }
  if (!hw) GTEST_SKIP() << "no F16C on this processor";
  // A dense sweep of f32 patterns, every rounding case included.
  std::vector<float> sweep;
  for (std::uint64_t x = 0; x <= 0xFFFFFFFFu; x += 4099) {
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(x));
    ASSERT_EQ(f32_to_f16_hardware(f), f32_to_f16_software(f)) << std::hex << x;
    sweep.push_back(f);
  }
  std::vector<std::uint16_t> narrowed(sweep.size());
  f32_to_f16_many(sweep.data(), sweep.size(), narrowed.data());
  for (std::size_t i = 0; i < sweep.size(); ++i)
    ASSERT_EQ(narrowed[i], f32_to_f16_software(sweep[i])) << i;
  for (std::uint32_t x = 0x33000000u; x < 0x33000000u + (1u << 20); ++x) {  // subnormal rounding
    const float f = std::bit_cast<float>(x);
    ASSERT_EQ(f32_to_f16_hardware(f), f32_to_f16_software(f)) << std::hex << x;
  }
}

// Flush-to-zero / denormals-are-zero, as a fast-math library in the same
// process may leave them, must not change results on subnormal values: the
// batch operations protect themselves, loops over the per-pair kernels hold
// an ExactFloatScope, and the caller's modes come back afterwards.
TEST(Distance, FlushModesOfTheCallerDoNotChangeResults) {
  const float tiny = std::ldexp(1.0f, -140);  // subnormal
  const std::vector<float> a{tiny, 2 * tiny, 1.0f, tiny, 3 * tiny};
  const std::vector<float> b{1.0f, 1.0f, tiny, 1.0f, 1.0f};
  const std::vector<std::vector<float>> batch{a, b};
  const float dot = dot_product(a, b), l2 = euclidean_distance(a, b);
  const BoundingSphere s = centroid_and_radius(batch, 1);
  const std::uint16_t h = f32_to_f16(std::ldexp(1.0f, -20));
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040u);
  const BoundingSphere s2 = centroid_and_radius(batch, 1);
  const std::uint16_t h2 = f32_to_f16(std::ldexp(1.0f, -20));
  std::uint16_t h3[9];
  const std::vector<float> small(9, std::ldexp(1.0f, -20));
  f32_to_f16_many(small.data(), small.size(), h3);
  float dot2, l22;
  {
    const ExactFloatScope exact;
    dot2 = dot_product(a, b);
    l22 = euclidean_distance(a, b);
  }
  const unsigned during = _mm_getcsr();
  _mm_setcsr(saved);
  EXPECT_EQ(during, saved | 0x8040u);  // the caller's modes are restored
  EXPECT_NE(dot, 0.0f);
  EXPECT_EQ(bits(dot2), bits(dot));
  EXPECT_EQ(bits(l22), bits(l2));
  EXPECT_EQ(s2.centroid, s.centroid);
  EXPECT_EQ(bits(s2.radius), bits(s.radius));
  EXPECT_NE(s.centroid[0], 0.0f);
  EXPECT_EQ(h2, h);
  EXPECT_NE(h, 0);
  for (const std::uint16_t x : h3) EXPECT_EQ(x, h);
}

// The sphere of half-precision rows is that of their decoded values summed
// in row order (the centroid's bits) with the farthest row's distance, on
// enough rows for the radius to be taken in parallel.
TEST(BoundingSphere, HalfRowsGiveTheSequentialSphereOfTheirValues) {
  constexpr std::uint32_t dim = 13;
  constexpr std::size_t rows = 20011;
  std::mt19937 rng(7);
  std::normal_distribution<float> nd(0.0f, 3.0f);
  std::vector<std::uint16_t> half(rows * dim);
  for (auto& h : half) h = f32_to_f16(nd(rng));
  half[5 * dim + 2] = 0x7C00;  // an infinite row is left out
  std::vector<std::vector<float>> decoded(rows, std::vector<float>(dim));
  for (std::size_t i = 0; i < rows; ++i)
    for (std::uint32_t j = 0; j < dim; ++j) decoded[i][j] = f16_to_f32_software(half[i * dim + j]);
  for (const std::uint8_t metric : {0, 1, 2, 3}) {
    SCOPED_TRACE(metric);
    std::vector<float> c(dim, 0.0f);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      if (i == 5) continue;
      for (std::uint32_t j = 0; j < dim; ++j) c[j] += decoded[i][j];
      ++kept;
    }
    for (float& x : c) x /= static_cast<float>(kept);
    float radius = 0.0f;
    for (std::size_t i = 0; i < rows; ++i) {
      if (i == 5) continue;
      const float d = metric_distance(metric, c, decoded[i]);
      if (std::isfinite(d) && d > radius) radius = d;
    }
    const BoundingSphere s = centroid_and_radius_half(half, dim, metric);
    ASSERT_EQ(s.centroid.size(), dim);
    for (std::uint32_t j = 0; j < dim; ++j) EXPECT_EQ(bits(s.centroid[j]), bits(c[j])) << j;
    EXPECT_EQ(bits(s.radius), bits(radius));
    const BoundingSphere v = centroid_and_radius(decoded, metric);
    EXPECT_EQ(v.centroid, s.centroid);
    EXPECT_EQ(bits(v.radius), bits(s.radius));
  }
}

TEST(CellCodecs, LittleEndianAndPartialValuesIgnored) {
  const std::vector<float> v{1.0f, -2.0f};
  EXPECT_EQ(f32_to_f16_bytes(v), (std::vector<std::uint8_t>{0x00, 0x3C, 0x00, 0xC0}));
  const std::vector<std::uint8_t> five{0x00, 0x3C, 0x00, 0xC0, 0xFF};
  EXPECT_EQ(f16_bytes_to_f32(five), v);
  const std::vector<std::uint8_t> seven{0x00, 0x00, 0x80, 0x3F, 1, 2, 3};
  EXPECT_EQ(f32_bytes_to_f32(seven), std::vector<float>{1.0f});
  EXPECT_TRUE(f16_bytes_to_f32({}).empty());
}

}  // namespace
}  // namespace fenwix::vec
