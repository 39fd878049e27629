// VInt golden vectors and limits; bit sets.
#include <gtest/gtest.h>

#include "common/panic.h"
#include "sorvane/common/bit_set.h"
#include "sorvane/common/vint.h"

using namespace sorvane;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(VInt, GoldenEncodings) {
  struct Case {
    uint64_t v;
    Bytes bytes;
  } cases[] = {
      {0, {0x80}},
      {5, {0x85}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {(1ull << 63) - 1, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}},
      {UINT64_MAX, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  for (const auto& c : cases) {
    // Every proper prefix runs out of bytes.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      std::span<const uint8_t> cut(c.bytes.data(), n);
      EXPECT_EQ(vint_read(cut).error().message, "Reach end of buffer while reading VInt");
      std::span<const uint8_t> cut32(c.bytes.data(), n);
      EXPECT_FALSE(vint_read_u32(cut32).has_value());
    }
    Bytes out;
    vint_append(c.v, out);
    EXPECT_EQ(out, c.bytes) << c.v;
    std::span<const uint8_t> cur(c.bytes);
    EXPECT_EQ(vint_read(cur), c.v);
    EXPECT_TRUE(cur.empty());
    VecWriter w;
    ASSERT_TRUE(vint_write(c.v, w).has_value());
    EXPECT_EQ(w.bytes(), c.bytes);
    Bytes out128;
    vint_append_u128(c.v, out128);
    EXPECT_EQ(out128, c.bytes);
  }
}

TEST(VInt, Reading) {
  Bytes two = {0x05, 0x85, 0x99};
  std::span<const uint8_t> cur(two);
  EXPECT_EQ(vint_read(cur), 645u);
  EXPECT_EQ(cur.size(), 1u);

  struct Bad {
    Bytes bytes;
    const char* message;
  } bad64[] = {
      {{}, "Reach end of buffer while reading VInt"},
      {{0x05, 0x05}, "Reach end of buffer while reading VInt"},
      {Bytes(10, 0x7F), "Reach end of buffer while reading VInt"},
      {Bytes(11, 0x7F), "Corrupted data. Invalid VInt 64"},
      {[] { Bytes b(10, 0x00); b.push_back(0x80); return b; }(), "Corrupted data. Invalid VInt 64"},
  };
  for (const auto& c : bad64) {
    std::span<const uint8_t> cur(c.bytes);
    auto r = vint_read(cur);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(cur.size(), c.bytes.size());  // untouched on error
  }
  // A tenth byte beyond bit 63 is cut, not shifted out of range.
  Bytes high(9, 0x7F);
  high.push_back(0xFF);
  std::span<const uint8_t> h(high);
  EXPECT_EQ(vint_read(h), UINT64_MAX);
}

TEST(VInt, ThirtyTwoBitReader) {
  struct Case {
    Bytes bytes;
    std::optional<uint32_t> want;
    size_t consumed;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x00, 0x80}, 0u, 5},
      {{0x85, 0x00}, 5u, 1},
      {{0x7F, 0x7F, 0x7F, 0x7F, 0x8F}, UINT32_MAX, 5},
      {{0x7F, 0x7F, 0x7F, 0x7F, 0xFF}, UINT32_MAX, 5},  // high data bits dropped
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, std::nullopt, 0},
      {{0x05, 0x05}, std::nullopt, 0},
      {{}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::span<const uint8_t> cur(c.bytes);
    auto r = vint_read_u32(cur);
    if (c.want) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.want);
      EXPECT_EQ(c.bytes.size() - cur.size(), c.consumed);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "Corrupted data. Invalid VInt 32");
    }
  }
}

TEST(VInt, OneHundredTwentyEightBit) {
  u128 big = ~u128{0};
  Bytes out;
  vint_append_u128(big, out);
  ASSERT_EQ(out.size(), 19u);
  EXPECT_EQ(out.back(), 0x83);
  std::span<const uint8_t> cur(out);
  EXPECT_TRUE(vint_read_u128(cur) == big);
  Bytes too_long(19, 0x00);
  too_long.push_back(0x80);
  std::span<const uint8_t> c2(too_long);
  EXPECT_EQ(vint_read_u128(c2).error().message, "Corrupted data. Invalid VInt 128");
  Bytes cut(19, 0x00);
  std::span<const uint8_t> c3(cut);
  EXPECT_EQ(vint_read_u128(c3).error().message, "Reach end of buffer while reading VInt");
}

TEST(BitSet, FullEmptyAndSerialised) {
  for (uint32_t max : {0u, 1u, 63u, 64u, 65u, 200u}) {
    BitSet full = BitSet::with_max_value_and_full(max);
    EXPECT_EQ(full.len(), max);
    for (uint32_t x = 0; x < max; ++x) ASSERT_TRUE(full.contains(x));
    Bytes out;
    full.append_to(out);
    ASSERT_EQ(out.size(), 4 + 8 * ((max + 63) / 64));
    auto ro = ReadOnlyBitSet::open(OwnedBytes(out));
    ASSERT_TRUE(ro.has_value());
    EXPECT_EQ(ro->len(), max);
    EXPECT_EQ(ro->max_value(), max);
    EXPECT_FALSE(ro->contains(max));  // bits above max_value stay clear
  }
  BitSet s = BitSet::with_max_value(130);
  s.insert(3);
  s.insert(3);
  s.insert(64);
  s.insert(129);
  s.remove(5);
  EXPECT_EQ(s.len(), 3u);
  s.remove(64);
  EXPECT_EQ(s.len(), 2u);
  EXPECT_THROW(s.insert(130), common::Panic);
  VecWriter w;
  ASSERT_TRUE(s.serialize(w).has_value());
  EXPECT_EQ(Bytes(w.bytes().begin(), w.bytes().begin() + 5), (Bytes{130, 0, 0, 0, 0x08}));
  auto ro = ReadOnlyBitSet::open(OwnedBytes(w.take()));
  std::vector<uint32_t> members;
  for (auto it = ro->iter(); auto x = it.next();) members.push_back(*x);
  EXPECT_EQ(members, (std::vector<uint32_t>{3, 129}));
}

TEST(ReadOnlyBitSet, OpenAndIntersect) {
  auto four = ReadOnlyBitSet::open(OwnedBytes(Bytes{10, 0, 0, 0}));
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->len(), 0u);
  EXPECT_EQ(four->max_value(), 10u);
  EXPECT_FALSE(four->contains(3));  // no words: nothing beyond them is read
  EXPECT_FALSE(four->iter().next().has_value());
  // Every prefix of a stored set: refused unless it ends on a word, and a
  // word-aligned prefix answers only from the words it has.
  Bytes stored;
  BitSet::with_max_value_and_full(200).append_to(stored);
  for (size_t n = 0; n < stored.size(); ++n) {
    auto r = ReadOnlyBitSet::open(OwnedBytes(Bytes(stored.begin(), stored.begin() + n)));
    ASSERT_EQ(r.has_value(), n >= 4 && (n - 4) % 8 == 0) << n;
    if (r) {
      EXPECT_EQ(r->len(), 64 * ((n - 4) / 8));
      EXPECT_FALSE(r->contains(199));
    }
  }
  BitSet a = BitSet::with_max_value(100), b = BitSet::with_max_value(100);
  for (uint32_t x : {1, 50, 64, 99}) a.insert(x);
  for (uint32_t x : {50, 99, 7}) b.insert(x);
  auto ra = ReadOnlyBitSet::from(a), rb = ReadOnlyBitSet::from(b);
  auto self = ReadOnlyBitSet::intersect(ra, ra);
  EXPECT_EQ(self.len(), 4u);
  auto both = ReadOnlyBitSet::intersect(ra, rb);
  std::vector<uint32_t> members;
  for (auto it = both.iter(); auto x = it.next();) members.push_back(*x);
  EXPECT_EQ(members, (std::vector<uint32_t>{50, 99}));
  EXPECT_THROW(ReadOnlyBitSet::intersect(ra, ReadOnlyBitSet::from(BitSet::with_max_value(101))),
               common::Panic);
}

}  // namespace
