// The u64 codecs: golden bytes and estimates, codec choice, line training,
// differential reads of every codec and value type, and refusal of damaged
// bytes.
#include <cmath>
#include <limits>

#include "sorvane/common/vint.h"
#include "test_util.h"

namespace sorvane::columnar {
namespace {

using testing::check_against_vector;
using testing::hex;
using testing::write_u64;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct Estimates {
  std::optional<uint64_t> bitpacked, linear, blockwise;
};

Estimates estimate_all(const std::vector<uint64_t>& vals) {
  StatsCollector sc;
  auto bp = ColumnCodecEstimator::create(CodecType::Bitpacked);
  auto li = ColumnCodecEstimator::create(CodecType::Linear);
  auto bw = ColumnCodecEstimator::create(CodecType::BlockwiseLinear);
  for (uint64_t v : vals) {
    sc.collect(v);
    bp->collect(v);
    li->collect(v);
    bw->collect(v);
  }
  bp->finalize();
  li->finalize();
  bw->finalize();
  const ColumnStats s = sc.stats();
  return {bp->estimate(s), li->estimate(s), bw->estimate(s)};
}

TEST(Codecs, Goldens) {
  struct Case {
    std::vector<uint64_t> vals;
    std::string bytes;
    uint64_t bitpacked_est, blockwise_est;
  } cases[] = {
      {{}, "00 80 81 80 80", 4, 8},
      {{10, 20, 30}, "00 8A 8A 82 83 24", 5, 15},
      {{to_ordered_u64<int64_t>(-1), to_ordered_u64<int64_t>(0), to_ordered_u64<int64_t>(1)},
       "00 7F 7F 7F 7F 7F 7F 7F 7F FF 81 82 83 24", 13, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(write_u64(c.vals, kColumnValuesCodecs)), c.bytes);
    const Estimates e = estimate_all(c.vals);
    EXPECT_EQ(e.bitpacked, c.bitpacked_est);
    if (c.blockwise_est != 0) {
      EXPECT_EQ(e.blockwise, c.blockwise_est);
    }
  }
}

TEST(Codecs, StatsCollector) {
  struct Case {
    std::vector<uint64_t> vals;
    uint64_t gcd, min, max;
  } cases[] = {
      {{}, 1, 0, 0},
      {{7, 7, 7}, 1, 7, 7},
      {{10, 20, 30}, 10, 10, 30},
      {{30, 10, 20}, 10, 10, 30},
      {{100, 40, 70, 160}, 30, 40, 160},
      {{0, kMax}, kMax, 0, kMax},
      {{5, 11, 8, 6}, 1, 5, 11},
  };
  for (const auto& c : cases) {
    StatsCollector sc;
    for (uint64_t v : c.vals) sc.collect(v);
    const ColumnStats s = sc.stats();
    EXPECT_EQ(s.gcd, c.gcd);
    EXPECT_EQ(s.min_value, c.min);
    EXPECT_EQ(s.max_value, c.max);
    EXPECT_EQ(s.num_rows, c.vals.size());
  }
}

TEST(Codecs, ChoiceRules) {
  // Fewer than 512 values: no linear estimate; 512 give one.
  std::vector<uint64_t> ramp(511);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = 3 * i + 1;
  EXPECT_FALSE(estimate_all(ramp).linear.has_value());
  ramp.push_back(3 * 511 + 1);
  EXPECT_TRUE(estimate_all(ramp).linear.has_value());
  // Linear alone with too few values has no codec at all.
  VecWriter out;
  const CodecType linear_only[] = {CodecType::Linear};
  std::vector<uint64_t> few = {1, 2, 3};
  auto r = serialize_u64_based_column_values(SpanSource<uint64_t>(few), linear_only, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message, "No available applicable codec.");

  // Ties go to the earlier candidate: find sequences where the two
  // estimates are equal and check the written codec.
  int ties = 0;
  for (uint64_t step : {1, 2, 3, 5, 8, 64, 1000, 1 << 20}) {
    for (size_t n = 1; n <= 700; ++n) {
      std::vector<uint64_t> v(n);
      for (size_t i = 0; i < n; ++i) v[i] = 7 + step * ((i * 37) % (n + 3));
      const Estimates e = estimate_all(v);
      if (e.bitpacked == e.blockwise) {
        ++ties;
        EXPECT_EQ(write_u64(v, kColumnValuesCodecs)[0], 0) << step << " " << n;
      }
    }
  }
  EXPECT_GT(ties, 0);
}

TEST(Codecs, LineTraining) {
  std::vector<uint64_t> falling, rising;
  for (uint64_t i = 0; i < 100; ++i) {
    falling.push_back(1000 - 10 * i);
    rising.push_back(10 * i);
  }
  const Line f = Line::train(falling);
  const Line r = Line::train(rising);
  EXPECT_EQ(r.slope, uint64_t{10} << 32);
  EXPECT_EQ(f.slope, ~r.slope);
  // The complemented slope sits one unit below the exact line, so every
  // value is at or just above it.
  for (uint32_t i = 0; i < 100; ++i) EXPECT_LE(falling[i] - f.eval(i), 1u) << i;
  EXPECT_EQ(Line::train(std::vector<uint64_t>{42}).slope, 0u);
  EXPECT_EQ(Line::train(std::vector<uint64_t>{42}).intercept, 0u);
  // A rise of 2^32 or more gets a flat line.
  EXPECT_EQ(Line::train(std::vector<uint64_t>{0, uint64_t{1} << 32}).slope, 0u);
}

TEST(Codecs, BlockLayout) {
  // 513 values: two blocks, the second holding one value with the zero line.
  std::vector<uint64_t> vals;
  for (uint64_t i = 0; i <= 512; ++i) vals.push_back(5 + 1000 * i);
  const auto bytes = write_u64(vals, kColumnValuesCodecs);
  ASSERT_EQ(bytes[0], 2);
  const uint32_t meta_len = load_u32_le(bytes.data() + bytes.size() - 4);
  std::vector<uint8_t> meta(bytes.end() - 4 - meta_len, bytes.end() - 4);
  // Block 0: slope 1.0 (VInt 2^32), intercept 0, width 0; block 1: 0, 0 and
  // its own normalised value 512 in 10 bits.
  EXPECT_EQ(hex(meta), "00 00 00 00 90 80 00 80 80 0A");
  auto col = load_u64_based_column_values<uint64_t>(OwnedBytes(bytes));
  ASSERT_TRUE(col);
  EXPECT_EQ((*col)->kind(), ColumnValuesKind::BlockwiseLinear);
  for (uint32_t i = 0; i <= 512; ++i) ASSERT_EQ((*col)->get_val(i), vals[i]);

  // An amplitude of 2^56 or more is packed at width 64.
  const std::vector<uint64_t> wide = {0, 1, uint64_t{1} << 56, kMax};
  const auto wb = write_u64(wide, CodecType::Bitpacked);
  EXPECT_EQ(wb.size(), 1 + 1 + 1 + 10 + 1 + 32u);
  auto wc = load_u64_based_column_values<uint64_t>(OwnedBytes(wb));
  ASSERT_TRUE(wc);
  for (uint32_t i = 0; i < wide.size(); ++i) EXPECT_EQ((*wc)->get_val(i), wide[i]);

  // Equal values: width 0, the header alone; every read gives the minimum.
  const auto eq = write_u64(std::vector<uint64_t>(1000, 77), CodecType::Bitpacked);
  EXPECT_EQ(hex(eq), "00 CD 81 80 68 87");
  auto ec = load_u64_based_column_values<uint64_t>(OwnedBytes(eq));
  std::vector<uint64_t> range(10);
  (*ec)->get_range(990, range);
  EXPECT_EQ(range, std::vector<uint64_t>(10, 77));
}

// Sequences that exercise every codec's corners.
std::vector<std::vector<uint64_t>> sample_sequences(std::mt19937_64& rng) {
  std::vector<std::vector<uint64_t>> out;
  auto add = [&](size_t n, auto f) {
    std::vector<uint64_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = f(i);
    out.push_back(std::move(v));
  };
  add(1, [](size_t) { return uint64_t{9}; });
  add(3, [](size_t i) { return 10 + 5 * i; });
  add(600, [](size_t) { return uint64_t{123}; });
  add(1500, [](size_t i) { return 1000 * i; });
  add(1100, [](size_t i) { return kMax - 7 * i; });
  add(2000, [&](size_t i) { return 50 * i + rng() % 40; });
  add(700, [&](size_t) { return rng(); });
  add(1025, [&](size_t i) { return i % 512 == 0 ? kMax / 2 : (i * i) % 9000; });
  add(800, [&](size_t) { return 10 + 5 * (rng() % 30); });
  return out;
}

// Every codec that can hold a sequence reads it back, as every value type.
TEST(Codecs, DifferentialEveryCodecAndType) {
  std::mt19937_64 rng(42);
  const CodecType codecs[] = {CodecType::Bitpacked, CodecType::Linear,
                              CodecType::BlockwiseLinear};
  for (const auto& codes : sample_sequences(rng)) {
    for (CodecType c : codecs) {
      if (c == CodecType::Linear && codes.size() < 512) continue;
      const auto bytes = write_u64(codes, c);
      ASSERT_EQ(bytes[0], static_cast<uint8_t>(c));
      const OwnedBytes ob(bytes);
      {
        auto col = load_u64_based_column_values<uint64_t>(ob);
        ASSERT_TRUE(col) << col.error().message;
        check_against_vector(**col, codes, rng);
      }
      {
        std::vector<int64_t> want;
        for (uint64_t v : codes) want.push_back(from_ordered_u64<int64_t>(v));
        auto col = load_u64_based_column_values<int64_t>(ob);
        check_against_vector(**col, want, rng);
      }
      {
        std::vector<double> want;
        for (uint64_t v : codes) want.push_back(from_ordered_u64<double>(v));
        auto col = load_u64_based_column_values<double>(ob);
        check_against_vector(**col, want, rng);
      }
      {
        std::vector<DateTime> want;
        for (uint64_t v : codes) want.push_back(from_ordered_u64<DateTime>(v));
        auto col = load_u64_based_column_values<DateTime>(ob);
        check_against_vector(**col, want, rng);
      }
    }
  }
}

TEST(Codecs, TypedEdges) {
  std::mt19937_64 rng(1);
  // i64 extremes read back; the minimum decodes to the smallest.
  {
    const std::vector<int64_t> v = {std::numeric_limits<int64_t>::max(), -3, 0,
                                    std::numeric_limits<int64_t>::min()};
    std::vector<uint64_t> codes;
    for (auto x : v) codes.push_back(to_ordered_u64(x));
    auto col = load_u64_based_column_values<int64_t>(OwnedBytes(write_u64(codes, kColumnValuesCodecs)));
    EXPECT_EQ((*col)->min_value(), std::numeric_limits<int64_t>::min());
    check_against_vector(**col, v, rng);
  }
  // f64 filters order -0.0 below +0.0.
  {
    const std::vector<double> v = {-1.5, -0.0, 0.0, 2.0};
    std::vector<uint64_t> codes;
    for (auto x : v) codes.push_back(to_ordered_u64(x));
    auto col = load_u64_based_column_values<double>(OwnedBytes(write_u64(codes, kColumnValuesCodecs)));
    std::vector<uint32_t> rows;
    const double inf = std::numeric_limits<double>::infinity();
    (*col)->get_row_ids_for_value_range({-inf, inf}, {0, 4}, rows);
    EXPECT_EQ(rows, (std::vector<uint32_t>{0, 1, 2, 3}));
    rows.clear();
    (*col)->get_row_ids_for_value_range({0.0, 0.0}, {0, 4}, rows);
    EXPECT_EQ(rows, (std::vector<uint32_t>{2}));
    EXPECT_TRUE(std::signbit((*col)->get_val(1)));
  }
  // Bool: [true, true] gives the true rows; max_value is true.
  {
    const std::vector<bool> v = {false, true, true, false, true};
    std::vector<uint64_t> codes;
    for (bool x : v) codes.push_back(to_ordered_u64(x));
    auto col = load_u64_based_column_values<bool>(OwnedBytes(write_u64(codes, kColumnValuesCodecs)));
    std::vector<uint32_t> rows;
    (*col)->get_row_ids_for_value_range({true, true}, {0, 5}, rows);
    EXPECT_EQ(rows, (std::vector<uint32_t>{1, 2, 4}));
    EXPECT_TRUE((*col)->max_value());
    check_against_vector(**col, v, rng);
  }
  // Row offsets.
  {
    const std::vector<uint32_t> v = {0, 0, 3, 9, 9, 12};
    std::vector<uint64_t> codes(v.begin(), v.end());
    auto col = load_u64_based_column_values<uint32_t>(OwnedBytes(write_u64(codes, kStartOffsetCodecs)));
    check_against_vector(**col, v, rng);
  }
}

TEST(Codecs, BitpackedRangeMapping) {
  // min 10, gcd 5: [11, 19] is the packed [1, 1].
  auto col = load_u64_based_column_values<uint64_t>(
      OwnedBytes(write_u64({10, 15, 20}, CodecType::Bitpacked)));
  struct Case {
    uint64_t lo, hi;
    std::vector<uint32_t> rows;
  } cases[] = {{11, 19, {1}}, {21, 30, {}}, {0, 9, {}}, {0, kMax, {0, 1, 2}},
               {15, 15, {1}}, {16, 14, {}}, {10, 20, {0, 1, 2}}};
  for (const auto& c : cases) {
    std::vector<uint32_t> rows = {77};  // replaced
    (*col)->get_row_ids_for_value_range({c.lo, c.hi}, {0, 3}, rows);
    EXPECT_EQ(rows, c.rows) << c.lo << ".." << c.hi;
  }
  // Width 0: every row or none.
  auto flat = load_u64_based_column_values<uint64_t>(
      OwnedBytes(write_u64(std::vector<uint64_t>(40, 3), CodecType::Bitpacked)));
  std::vector<uint32_t> rows;
  (*flat)->get_row_ids_for_value_range({3, 3}, {5, 45}, rows);
  EXPECT_EQ(rows.size(), 35u);
  (*flat)->get_row_ids_for_value_range({4, 9}, {0, 40}, rows);
  EXPECT_TRUE(rows.empty());
}

TEST(Codecs, LoadErrors) {
  struct Case {
    std::vector<uint8_t> bytes;
    IoErrorKind kind;
    std::string message;
  } cases[] = {
      {{}, IoErrorKind::InvalidData, "Failed to read codec type"},
      {{3}, IoErrorKind::InvalidData, "Failed to read codec type"},
      {{0, 0x80, 0x80}, IoErrorKind::InvalidData, "GCD of 0 is forbidden"},
      {{0, 0x80, 0x81, 0x80}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {{1, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80}, IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {{1, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80, 57}, IoErrorKind::InvalidData, "Invalid bit width 57"},
      {{1, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80, 65}, IoErrorKind::InvalidData, "Invalid bit width 65"},
  };
  for (const auto& c : cases) {
    auto r = load_u64_based_column_values<uint64_t>(OwnedBytes(c.bytes));
    ASSERT_FALSE(r) << hex(c.bytes);
    EXPECT_EQ(r.error().kind, c.kind) << hex(c.bytes);
    EXPECT_EQ(r.error().message, c.message) << hex(c.bytes);
  }
  // A packed stream shorter than its rows, and blockwise metadata claiming
  // more blocks than it holds, are refused at load.
  auto short_stream = write_u64({1, 200, 3, 4, 5}, CodecType::Bitpacked);
  short_stream.pop_back();
  EXPECT_FALSE(load_u64_based_column_values<uint64_t>(OwnedBytes(short_stream)));
  std::vector<uint8_t> huge = {2, 0x80, 0x81, 0x80};
  vint_append(0xFFFFFFFFu, huge);
  for (int i = 0; i < 4; ++i) huge.push_back(0);
  auto r = load_u64_based_column_values<uint64_t>(OwnedBytes(huge));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
}

// Every proper prefix of a valid block is refused, never read past.
TEST(Codecs, EveryProperPrefixFails) {
  std::mt19937_64 rng(9);
  std::vector<std::vector<uint8_t>> blocks = {
      write_u64({10, 20, 30}, CodecType::Bitpacked),
      write_u64({5, 1 << 20, 3}, CodecType::BlockwiseLinear),
  };
  std::vector<uint64_t> lin(600);
  for (size_t i = 0; i < lin.size(); ++i) lin[i] = 3 * i + rng() % 5;
  blocks.push_back(write_u64(lin, CodecType::Linear));
  blocks.push_back(write_u64(lin, CodecType::BlockwiseLinear));
  for (const auto& b : blocks) {
    ASSERT_TRUE(load_u64_based_column_values<uint64_t>(OwnedBytes(b)));
    for (size_t len = 0; len < b.size(); ++len) {
      std::vector<uint8_t> prefix(b.begin(), b.begin() + static_cast<ptrdiff_t>(len));
      EXPECT_FALSE(load_u64_based_column_values<uint64_t>(OwnedBytes(prefix)))
          << "codec " << int(b[0]) << " prefix " << len << " of " << b.size();
    }
  }
}

}  // namespace
}  // namespace sorvane::columnar
