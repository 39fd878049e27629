#include "sorvane/bitpacker/bitpacker.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <limits>
#include <random>
#include <vector>

#include "common/panic.h"

namespace sorvane::bitpacker {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::vector<uint8_t> pack(const std::vector<uint64_t>& vals, uint8_t w) {
  VecWriter out;
  BitPacker p;
  for (uint64_t v : vals) EXPECT_TRUE(p.write(v, w, out));
  EXPECT_TRUE(p.close(out));
  return out.take();
}

std::vector<uint8_t> all_widths() {
  std::vector<uint8_t> ws;
  for (uint8_t w = 0; w <= 56; ++w) ws.push_back(w);
  ws.push_back(64);
  return ws;
}

TEST(ComputeNumBits, Table) {
  struct Case {
    uint64_t v;
    uint8_t bits;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {255, 8}, {256, 9}, {(uint64_t{1} << 56) - 1, 56},
               {uint64_t{1} << 56, 64}, {kMax, 64}};
  for (auto c : cases) EXPECT_EQ(compute_num_bits(c.v), c.bits) << c.v;
  for (uint32_t w = 0; w <= 70; ++w) EXPECT_EQ(is_valid_num_bits(w), w <= 56 || w == 64) << w;
  EXPECT_THROW(BitUnpacker(57), common::Panic);
  EXPECT_THROW(BitUnpacker(63), common::Panic);
  EXPECT_EQ(BitUnpacker(64).mask(), kMax);
  EXPECT_EQ(BitUnpacker(56).mask(), (uint64_t{1} << 56) - 1);
}

// Every width, lengths around the 8-byte tail: stream length is exactly
// ceil(n*w/8), every value (tail reads included) reads back.
TEST(BitPacking, RoundTripEveryWidth) {
  std::mt19937_64 rng(7);
  for (uint8_t w : all_widths()) {
    const uint64_t mask = w == 64 ? kMax : (uint64_t{1} << w) - 1;
    for (size_t n : {0, 1, 2, 3, 7, 8, 9, 31, 64, 65, 200}) {
      std::vector<uint64_t> vals(n);
      for (size_t i = 0; i < n; ++i) vals[i] = i % 3 == 0 ? mask : rng() & mask;
      const auto bytes = pack(vals, w);
      ASSERT_EQ(bytes.size(), packed_len(n, w)) << int(w) << " " << n;
      BitUnpacker u(w);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(u.get(i, bytes), vals[i]) << int(w) << " " << i;
    }
  }
}

TEST(BitPacking, SmallStreams) {
  // Width 0 writes nothing and reads 0 even from no bytes.
  EXPECT_TRUE(pack({0, 0, 0}, 0).empty());
  EXPECT_EQ(BitUnpacker(0).get(12345, {}), 0u);
  // 3 values of width 5 take 2 bytes; the third is a tail read.
  const auto b = pack({31, 1, 17}, 5);
  EXPECT_EQ(b, (std::vector<uint8_t>{0x3F, 0x44}));
  EXPECT_EQ(BitUnpacker(5).get(2, b), 17u);
  // Width 64 is whole little-endian words.
  EXPECT_EQ(pack({0x0102030405060708}, 64),
            (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  // An index past the bytes (a damaged stream) reads 0, never outside.
  EXPECT_EQ(BitUnpacker(8).get(100, b), 0u);
}

// Bit addresses above 2^32 do not wrap: a sparse 1 GiB mapping holds a
// value at byte 600 MiB, with a decoy where a 32-bit address would land.
TEST(BitPacking, AddressesAbove4GiBits) {
  const size_t len = size_t{1} << 30;
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(p);
  const uint64_t idx = (uint64_t{600} << 20);  // width 8: byte idx
  bytes[idx] = 0xAB;
  bytes[static_cast<uint32_t>(idx * 8) / 8] = 0xCD;
  const std::span<const uint8_t> data(bytes, len);
  EXPECT_EQ(BitUnpacker(8).get(idx, data), 0xABu);
  // Width 56: index 80M puts the value at bit 4.48e9.
  const uint64_t idx56 = 80'000'000;
  const uint64_t bit = idx56 * 56;
  ASSERT_GT(bit, uint64_t{1} << 32);
  for (int i = 0; i < 7; ++i) bytes[bit / 8 + i] = static_cast<uint8_t>(0x11 * (i + 1));
  EXPECT_EQ(BitUnpacker(56).get(idx56, data), 0x77665544332211u);
  munmap(p, len);
}

TEST(Unpack32, EqualsSingleReads) {
  std::mt19937_64 rng(11);
  for (uint32_t w = 0; w <= 32; ++w) {
    std::vector<uint64_t> vals(64);
    for (auto& v : vals) v = w == 0 ? 0 : rng() & ((uint64_t{1} << w) - 1);
    const auto bytes = pack(vals, static_cast<uint8_t>(w));
    uint32_t out[32];
    for (uint32_t g = 0; g < 2; ++g) {
      unpack32(bytes.data() + 4 * w * g, w, out);
      for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(out[i], vals[32 * g + i]) << w << " " << i;
    }
  }
}

std::vector<uint32_t> brute_ids(const std::vector<uint64_t>& vals, uint64_t lo, uint64_t hi,
                                bool excl, uint32_t start, uint32_t end) {
  std::vector<uint32_t> r;
  for (uint32_t i = start; i < end; ++i)
    if (vals[i] >= lo && (excl ? vals[i] < hi : vals[i] <= hi)) r.push_back(i);
  return r;
}

// Both compactions (the vector one where the processor has it) against
// single reads.
class RangeFilter : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !detail::range_filter_simd_available()) GTEST_SKIP() << "no AVX-512";
    detail::set_range_filter_simd(GetParam());
  }
  void TearDown() override { detail::set_range_filter_simd(true); }
};
INSTANTIATE_TEST_SUITE_P(Compaction, RangeFilter, ::testing::Values(false, true));

TEST_P(RangeFilter, AgainstBruteForce) {
  std::mt19937_64 rng(3);
  std::vector<uint8_t> widths = {0, 1, 2, 3, 5, 7, 8, 13, 16, 31, 32, 33, 40, 56, 64};
  for (uint8_t w : widths) {
    const uint64_t mask = w == 64 ? kMax : (uint64_t{1} << w) - 1;
    const size_t n = 300;
    std::vector<uint64_t> vals(n);
    for (auto& v : vals) v = rng() & mask & (rng() % 2 ? kMax : 0xFF);
    const auto bytes = pack(vals, w);
    BitUnpacker u(w);
    std::vector<uint32_t> out = {99, 98};  // replaced, not appended to
    for (int t = 0; t < 200; ++t) {
      uint32_t start = static_cast<uint32_t>(rng() % (n + 1));
      uint32_t end = static_cast<uint32_t>(rng() % (n + 1));
      if (t == 0) start = 5, end = 100;
      if (start > end) std::swap(start, end);
      uint64_t lo = vals[rng() % n] & (rng() % 4 ? kMax : 0);
      uint64_t hi = vals[rng() % n];
      if (t % 7 == 0) hi = kMax;
      if (t % 11 == 0) lo = uint64_t{1} << 32;  // above every 32-bit value
      const bool excl = t % 3 == 0;
      u.get_ids_for_value_range(lo, hi, excl, start, end, bytes, out);
      ASSERT_EQ(out, brute_ids(vals, lo, hi, excl, start, end))
          << int(w) << " [" << lo << "," << hi << "] " << start << ".." << end << " " << excl;
    }
  }
}

TEST_P(RangeFilter, BoundsAreChecked) {
  const auto bytes = pack({1, 2, 3}, 8);
  std::vector<uint32_t> out;
  EXPECT_THROW(BitUnpacker(8).get_ids_for_value_range(0, 9, false, 0, 4, bytes, out),
               common::Panic);
  BitUnpacker(8).get_ids_for_value_range(0, 9, false, 0, 3, bytes, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 1, 2}));
  BitUnpacker(8).get_ids_for_value_range(0, 0, true, 0, 3, bytes, out);
  EXPECT_TRUE(out.empty());
}

TEST(InvariantDivider, EqualsPlainDivision) {
  std::mt19937_64 rng(5);
  std::vector<uint64_t> divisors = {1, 2, 4, uint64_t{1} << 40, uint64_t{1} << 63, 3, 5, 7,
                                    10, 641, 1000000007, (uint64_t{1} << 63) + 1, kMax,
                                    kMax - 1, (uint64_t{1} << 32) + 1};
  for (int i = 0; i < 200; ++i) divisors.push_back((rng() >> (rng() % 64)) | 1);
  for (int i = 0; i < 50; ++i) divisors.push_back(rng() >> (rng() % 64) << 1 | 2);
  for (uint64_t d : divisors) {
    if (d == 0) continue;
    InvariantDivider div(d);
    std::vector<uint64_t> ns = {0, 1, d - 1, d, d + 1, kMax, kMax - 1, kMax / d * d,
                                kMax / d * d - 1};
    for (uint64_t m : {uint64_t{2}, uint64_t{3}, uint64_t{12345}}) {
      if (d <= kMax / m) ns.insert(ns.end(), {m * d - 1, m * d, m * d + 1});
    }
    for (int i = 0; i < 100; ++i) ns.push_back(rng() >> (rng() % 64));
    for (uint64_t n : ns) ASSERT_EQ(div.divide(n), n / d) << n << " / " << d;
  }
  EXPECT_THROW(InvariantDivider(0), common::Panic);
}

}  // namespace
}  // namespace sorvane::bitpacker
