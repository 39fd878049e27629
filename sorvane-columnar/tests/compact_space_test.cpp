// The compact space: golden bytes, the blank planner's cases, value/code
// mapping against std::set, the IPv6 and code views, and damaged bytes.
#include "sorvane/columnar/column_values/compact_space.h"

#include <set>

#include "test_util.h"

namespace sorvane::columnar {
namespace {

using testing::hex;

constexpr u128 kMax = ~u128{0};

std::vector<uint8_t> write(const std::vector<u128>& vals) {
  VecWriter out;
  auto r = write_u128_values(SpanSource<u128>(vals), out);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return out.take();
}

std::shared_ptr<const ColumnValues<Ipv6Addr>> open_ip(const std::vector<uint8_t>& b) {
  auto c = open_u128_mapped(OwnedBytes(b));
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return c ? *c : nullptr;
}

std::shared_ptr<const ColumnValues<uint64_t>> open_codes(const std::vector<uint8_t>& b) {
  auto c = open_u128_as_compact_codes(OwnedBytes(b));
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return c ? *c : nullptr;
}

TEST(CompactSpace, Goldens) {
  EXPECT_EQ(hex(write({10, 12})),
            "82 01 0D 00 00 00 00 00 00 00 00 8A 8C 82 02 81 8A 82 0F 00 00 00");
  EXPECT_EQ(hex(write({})),
            "80 01 00 00 00 00 00 00 00 00 80 80 80 01 81 80 80 0F 00 00 00");
  auto space = compact_space_from_blanks({{0, 4}, {8, 99}, {101, kMax}});
  ASSERT_TRUE(space);
  std::vector<uint8_t> ranges;
  space->append_ranges(ranges);
  EXPECT_EQ(hex(ranges), "82 85 82 DD 80");
  EXPECT_EQ(space->u128_to_compact(100), 4u);
  EXPECT_EQ(space->compact_to_u128(4), 100u);
  EXPECT_EQ(space->u128_to_compact(50).error(), 1u);  // in the gap before range 1
}

// The blank planner's cases: which codes the values get, at which width.
TEST(CompactSpace, Planner) {
  const u128 big = (u128{1} << 100) + 12345;
  struct Case {
    std::vector<u128> vals;
    std::vector<uint32_t> codes;
    uint8_t num_bits;
  } cases[] = {
      {{big, big, big}, {1, 1, 1}, 1},
      {{0}, {1}, 1},
      {{kMax}, {1}, 1},
      {{0, 1, 2}, {1, 2, 3}, 2},
      {{10, 11, 12}, {1, 2, 3}, 2},
      {{10, 13}, {1, 4}, 3},
      {{0, kMax}, {1, 2}, 2},
  };
  for (const auto& c : cases) {
    const auto bytes = write(c.vals);
    auto d = CompactSpaceDecompressor::open(OwnedBytes(bytes).slice_from(2));
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->num_bits(), c.num_bits);
    for (uint32_t i = 0; i < c.vals.size(); ++i) {
      EXPECT_EQ(d->get_code(i), c.codes[i]);
      EXPECT_TRUE(d->get_u128(i) == c.vals[i]);
    }
  }
  // 0, 1, 2: only [3, max] is cut.
  auto blanks = get_compact_space(std::vector<u128>{0, 1, 2}, 3, kCompactSpaceCostPerBlank);
  ASSERT_TRUE(blanks);
  EXPECT_EQ(*blanks, (std::vector<U128Range>{{3, kMax}}));
  // No value: the single range [0, 0].
  auto empty = choose_compact_space_blanks({}, 0, kCompactSpaceCostPerBlank);
  ASSERT_EQ(empty->ranges().size(), 1u);
  EXPECT_TRUE(empty->ranges()[0].value_start == 0 && empty->ranges()[0].value_end == 0);
  // Values spread over the whole space: gaps are cut whatever they cost
  // until the codes fit 32 bits.
  std::vector<u128> spread;
  for (u128 i = 0; i < 2000; ++i) spread.push_back(i * (kMax / 2000) + (i % 7));
  auto space = choose_compact_space_blanks(spread, 2000, kCompactSpaceCostPerBlank);
  ASSERT_TRUE(space);
  EXPECT_LE(space->num_bits(), 32);
  for (u128 v : spread) EXPECT_TRUE(space->compact_to_u128(*space->u128_to_compact(v)) == v);
  // A cheap blank is not cut when the bits it saves do not pay for it.
  auto few = get_compact_space(std::vector<u128>{1000, 1100}, 2, kCompactSpaceCostPerBlank);
  EXPECT_EQ(few->size(), 2u);  // only the two outer blanks
  // A space left with more than 2^32 - 1 codes is refused.
  auto wide = compact_space_from_blanks({{0, 9}, {u128{1} << 40, kMax}});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind, IoErrorKind::InvalidInput);
}

// Random clustered value sets against std::set and brute force.
TEST(CompactSpace, DifferentialAgainstSet) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 12; ++round) {
    std::vector<u128> vals;
    const size_t n = 1 + rng() % 700;
    const int clusters = 1 + static_cast<int>(rng() % 6);
    std::vector<u128> bases;
    for (int c = 0; c < clusters; ++c)
      bases.push_back((static_cast<u128>(rng()) << 64 | rng()) >> (rng() % 128));
    for (size_t i = 0; i < n; ++i)
      vals.push_back(bases[rng() % bases.size()] + rng() % (round % 3 == 0 ? 5 : 100000));
    const std::set<u128> distinct(vals.begin(), vals.end());
    const auto bytes = write(vals);
    auto ip = open_ip(bytes);
    auto codes = open_codes(bytes);
    ASSERT_TRUE(ip && codes);
    std::vector<Ipv6Addr> want;
    for (u128 v : vals) want.push_back(Ipv6Addr::from_u128(v));
    auto key = [](const Ipv6Addr& a) { return a.to_u128(); };
    testing::check_against_vector(*ip, want, rng, key);
    // Codes are dense and ordered like the values: rank in the covered
    // space, with code 1 for the minimum.
    EXPECT_EQ(codes->min_value(), 1u);
    for (uint32_t i = 0; i < vals.size(); ++i)
      for (uint32_t j : {0u, static_cast<uint32_t>(vals.size() - 1)})
        ASSERT_EQ(vals[i] < vals[j], codes->get_val(i) < codes->get_val(j));
    std::vector<uint64_t> code_vec;
    for (uint32_t i = 0; i < vals.size(); ++i) code_vec.push_back(codes->get_val(i));
    testing::check_against_vector(*codes, code_vec, rng);
    // Ranges with bounds between stored values (in gaps, cut or not).
    for (int t = 0; t < 40; ++t) {
      u128 lo = *std::next(distinct.begin(), static_cast<long>(rng() % distinct.size()));
      u128 hi = *std::next(distinct.begin(), static_cast<long>(rng() % distinct.size()));
      if (lo > hi) std::swap(lo, hi);
      lo += rng() % 3;
      hi -= rng() % 3;
      if (t % 5 == 0) hi = lo + 1;
      std::vector<uint32_t> expect;
      for (uint32_t r = 0; r < vals.size(); ++r)
        if (lo <= vals[r] && vals[r] <= hi) expect.push_back(r);
      std::vector<uint32_t> got;
      ip->get_row_ids_for_value_range({Ipv6Addr::from_u128(lo), Ipv6Addr::from_u128(hi)},
                                      {0, static_cast<uint32_t>(vals.size())}, got);
      ASSERT_EQ(got, expect);
    }
  }
}

TEST(CompactSpace, ViewEdges) {
  // 100..105 and 1000..1005: the gap between them is cut.
  std::vector<u128> vals;
  for (u128 v = 100; v <= 105; ++v) vals.push_back(v);
  for (u128 v = 1000; v <= 1005; ++v) vals.push_back(v);
  const auto bytes = write(vals);
  auto ip = open_ip(bytes);
  auto codes = open_codes(bytes);
  std::vector<uint32_t> rows;
  auto ask = [&](u128 lo, u128 hi) {
    rows = {99};
    ip->get_row_ids_for_value_range({Ipv6Addr::from_u128(lo), Ipv6Addr::from_u128(hi)}, {0, 12},
                                    rows);
    return rows;
  };
  EXPECT_TRUE(ask(200, 900).empty());  // both bounds in one gap
  EXPECT_EQ(ask(0, 100), (std::vector<uint32_t>{0}));
  EXPECT_EQ(ask(105, 1000), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(ask(500, kMax).size(), 6u);
  EXPECT_TRUE(ask(2000, kMax).empty());
  EXPECT_TRUE(ask(0, 99).empty());
  EXPECT_TRUE(ask(101, 100).empty());
  EXPECT_EQ(ip->min_value().to_u128(), u128{100});
  EXPECT_EQ(ip->max_value().to_u128(), u128{1005});
  EXPECT_EQ(codes->min_value(), 1u);
  EXPECT_EQ(codes->max_value(), 12u);
  // Codes as bounds; code 0 and codes past the amplitude clamp.
  codes->get_row_ids_for_value_range({0, 2}, {0, 12}, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{0, 1}));
  codes->get_row_ids_for_value_range({12, uint64_t{1} << 40}, {0, 12}, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{11}));
  codes->get_row_ids_for_value_range({uint64_t{1} << 33, uint64_t{1} << 40}, {0, 12}, rows);
  EXPECT_TRUE(rows.empty());
}

TEST(CompactSpace, OpenErrors) {
  auto err = [](std::vector<uint8_t> b) {
    auto r = open_u128_mapped(OwnedBytes(b));
    return r ? IoError() : r.error();
  };
  EXPECT_EQ(err({0x82}).kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(err({0x82}).message, "failed to fill whole buffer");
  EXPECT_EQ(err({0x82, 0x02, 0, 0, 0, 0}).message, "Unknown code `2.`");
  EXPECT_EQ(err({0x82, 0x02}).kind, IoErrorKind::InvalidData);
  EXPECT_EQ(err({0x02}).message, "Reach end of buffer while reading VInt");

  // Footer fields that a read would rely on are checked.
  auto with_footer = [](std::vector<uint8_t> codes, std::vector<uint8_t> footer) {
    std::vector<uint8_t> b = {0x82, 0x01};
    b.insert(b.end(), codes.begin(), codes.end());
    b.insert(b.end(), footer.begin(), footer.end());
    append_u32_le(b, static_cast<uint32_t>(footer.size()));
    return b;
  };
  const std::vector<uint8_t> flags(8, 0);
  auto footer = [&](std::vector<uint8_t> rest) {
    std::vector<uint8_t> f = flags;
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
  };
  // The valid golden, then one fault at a time.
  ASSERT_TRUE(open_u128_mapped(OwnedBytes(with_footer({0x0D}, footer({0x8A, 0x8C, 0x82, 0x02, 0x81, 0x8A, 0x82})))));
  const std::vector<std::vector<uint8_t>> bad = {
      with_footer({}, footer({0x8A, 0x8C, 0x82, 0x02, 0x81, 0x8A, 0x82})),  // no code bytes
      with_footer({0x0D}, footer({0x8A, 0x8C, 0x82, 33, 0x81, 0x8A, 0x82})),  // width 33
      // Width 0 would let 2^32 - 1 rows fit in no code bytes.
      with_footer({}, footer({0x8A, 0x8C, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0, 0x81, 0x8A, 0x82})),
      with_footer({0x0D}, footer({0x8A, 0x8C, 0x82, 0x02, 0x80})),  // no range
      with_footer({0x0D}, footer({0x8A, 0x8C, 0x82, 0x02, 0x82, 0x8A, 0x82, 0x80, 0x80})),  // touching
      with_footer({0x0D}, footer({0x8A, 0x8C, 0x82, 0x02, 0xFF, 0x8A, 0x82})),  // count too big
      with_footer({0x0D}, footer({0x8A, 0x8C, 0x82, 0x02, 0x81, 0x8A, 0x00, 0x00, 0x00, 0x00, 0x90})),  // 2^32 codes
      with_footer({0x0D}, footer({0x8A, 0x8C, 0x82})),  // no width byte
      {0x82, 0x01, 0x0D, 0x20, 0, 0, 0},  // footer length past the block
      {0x82, 0x01, 0x0D},  // shorter than 4 bytes
  };
  for (const auto& b : bad) EXPECT_FALSE(open_u128_mapped(OwnedBytes(b))) << hex(b);
  EXPECT_EQ(err(with_footer({}, footer({0x8A, 0x8C, 0x81, 0, 0x81, 0x8A, 0x82}))).message,
            "Invalid compact code width 0");
  // A 128-bit wrap of start + delta.
  std::vector<uint8_t> wrap = {0x8A, 0x8C, 0x82, 0x02, 0x82, 0x8A, 0x82};
  vint_append_u128(kMax, wrap);
  wrap.push_back(0x80);
  EXPECT_FALSE(open_u128_mapped(OwnedBytes(with_footer({0x0D}, footer(wrap)))));
}

TEST(CompactSpace, EveryProperPrefixFails) {
  std::vector<std::vector<uint8_t>> blocks = {write({}), write({10, 12}),
                                              write({1, u128{1} << 90, kMax, 5, 5})};
  for (const auto& b : blocks) {
    for (size_t len = 0; len < b.size(); ++len) {
      std::vector<uint8_t> prefix(b.begin(), b.begin() + static_cast<ptrdiff_t>(len));
      EXPECT_FALSE(open_u128_mapped(OwnedBytes(prefix))) << len << " of " << hex(b);
    }
  }
}

}  // namespace
}  // namespace sorvane::columnar
