// Code and coercion views: reads and value-range filters against the
// values they present.
#include "sorvane/columnar/column_values/mapped.h"

#include <cmath>
#include <limits>

#include "test_util.h"

namespace sorvane::columnar {
namespace {

using testing::write_u64;

template <class T>
std::shared_ptr<const ColumnValues<T>> column_of(const std::vector<T>& vals, CodecType codec) {
  std::vector<uint64_t> codes;
  for (const T& v : vals) codes.push_back(to_ordered_u64<T>(v));
  auto col = load_u64_based_column_values<T>(OwnedBytes(write_u64(codes, codec)));
  EXPECT_TRUE(col);
  return *col;
}

template <class T>
std::vector<uint32_t> filter(const ColumnValues<T>& col, T lo, T hi) {
  std::vector<uint32_t> rows;
  col.get_row_ids_for_value_range({lo, hi}, {0, col.num_vals()}, rows);
  return rows;
}

const CodecType kCodecs[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

TEST(MappedViews, CodeViewsEqualCodes) {
  std::mt19937_64 rng(8);
  for (CodecType c : kCodecs) {
    std::vector<int64_t> iv;
    std::vector<double> fv;
    std::vector<DateTime> dv;
    for (int i = 0; i < 900; ++i) {
      iv.push_back(static_cast<int64_t>(rng() % 2000) - 1000);
      fv.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000) - 1000) / 8);
      dv.push_back(DateTime{static_cast<int64_t>(rng())});
    }
    auto check = [&](auto inner, const auto& vals) {
      std::vector<uint64_t> codes;
      for (const auto& v : vals) codes.push_back(to_ordered_u64(v));
      auto view = to_u64_code_view(inner);
      EXPECT_EQ(view->kind(), ColumnValuesKind::Mapped);
      testing::check_against_vector(*view, codes, rng);
    };
    check(column_of(iv, c), iv);
    check(column_of(fv, c), fv);
    check(column_of(dv, c), dv);
  }
  // Bool codes are 0 and 1: a range from 2 up matches nothing.
  auto b = to_u64_code_view(column_of<bool>({true, false, true}, CodecType::Bitpacked));
  EXPECT_EQ(filter<uint64_t>(*b, 1, 1), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(filter<uint64_t>(*b, 0, 0), (std::vector<uint32_t>{1}));
  EXPECT_EQ(filter<uint64_t>(*b, 0, 9), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_TRUE(filter<uint64_t>(*b, 2, 9).empty());
  EXPECT_EQ(b->max_value(), 1u);
}

// Coercion views filter by the value they show: a row matches exactly when
// its value lies in the asked range.
TEST(MappedViews, CoercionsMatchTheirValues) {
  std::mt19937_64 rng(12);
  for (CodecType c : kCodecs) {
    std::vector<int64_t> iv;
    std::vector<uint64_t> uv;
    for (int i = 0; i < 800; ++i) {
      iv.push_back(static_cast<int64_t>(rng() % 200) - 100);
      uv.push_back(rng() % 300);
    }
    auto i2f = coerce_i64_to_f64(column_of(iv, c));
    auto u2f = coerce_u64_to_f64(column_of(uv, c));
    auto u2i = coerce_u64_to_i64(column_of(uv, c));
    auto i2u = coerce_i64_to_u64(column_of(std::vector<int64_t>(uv.begin(), uv.end()), c));
    std::vector<double> iv_f(iv.begin(), iv.end()), uv_f(uv.begin(), uv.end());
    std::vector<int64_t> uv_i(uv.begin(), uv.end());
    testing::check_against_vector(*i2f, iv_f, rng);
    testing::check_against_vector(*u2f, uv_f, rng);
    testing::check_against_vector(*u2i, uv_i, rng);
    testing::check_against_vector(*i2u, uv, rng);
    // Fractional bounds: compare with the shown values directly.
    for (int t = 0; t < 200; ++t) {
      const double lo = static_cast<double>(static_cast<int64_t>(rng() % 700) - 350) / 4;
      const double hi = lo + static_cast<double>(rng() % 400) / 4 - 10;
      auto brute = [&](const std::vector<double>& vals) {
        std::vector<uint32_t> r;
        for (uint32_t i = 0; i < vals.size(); ++i)
          if (lo <= vals[i] && vals[i] <= hi) r.push_back(i);
        return r;
      };
      ASSERT_EQ(filter(*i2f, lo, hi), brute(iv_f)) << lo << " " << hi;
      ASSERT_EQ(filter(*u2f, lo, hi), brute(uv_f)) << lo << " " << hi;
    }
  }
}

TEST(MappedViews, CoercionBoundEdges) {
  auto i2f = coerce_i64_to_f64(column_of<int64_t>({0, 1, 2, 3, -7}, CodecType::Bitpacked));
  auto u2f = coerce_u64_to_f64(column_of<uint64_t>({0, 1, 2, 3}, CodecType::Bitpacked));
  struct Case {
    double lo, hi;
    std::vector<uint32_t> i_rows, u_rows;
  } cases[] = {
      {0.5, 2.5, {1, 2}, {1, 2}},
      {-5, -1, {}, {}},
      {-kInf, kInf, {0, 1, 2, 3, 4}, {0, 1, 2, 3}},
      {kNan, 3, {}, {}},
      {0, kNan, {}, {}},
      {1.2, 1.8, {}, {}},
      {-7.5, -6.5, {4}, {}},
      {1e300, kInf, {}, {}},
      {-kInf, -1e300, {}, {}},
      {3, 1e30, {3}, {3}},
      {-0.0, 0.0, {0}, {0}},
      {2, 1, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter(*i2f, c.lo, c.hi), c.i_rows) << c.lo << " " << c.hi;
    EXPECT_EQ(filter(*u2f, c.lo, c.hi), c.u_rows) << c.lo << " " << c.hi;
  }
  // Same-bit views: bounds outside the values' type clamp or match nothing.
  auto u2i = coerce_u64_to_i64(column_of<uint64_t>({0, 5, 9}, CodecType::Bitpacked));
  EXPECT_EQ(filter<int64_t>(*u2i, -5, 5), (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(filter<int64_t>(*u2i, kI64Min, -1).empty());
  EXPECT_EQ(filter<int64_t>(*u2i, kI64Min, kI64Max).size(), 3u);
  auto i2u = coerce_i64_to_u64(column_of<int64_t>({0, 5, kI64Max}, CodecType::Bitpacked));
  EXPECT_EQ(filter<uint64_t>(*i2u, 5, ~uint64_t{0}), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(filter<uint64_t>(*i2u, uint64_t{1} << 63, ~uint64_t{0}).empty());
  EXPECT_EQ(i2u->max_value(), static_cast<uint64_t>(kI64Max));
}

TEST(MappedViews, ViewKeepsInnerAlive) {
  std::shared_ptr<const ColumnValues<double>> view;
  {
    auto inner = column_of<int64_t>({4, 5, 6}, CodecType::Bitpacked);
    view = coerce_i64_to_f64(inner);
  }
  EXPECT_EQ(view->get_val(2), 6.0);
  EXPECT_EQ(view->min_value(), 4.0);
  auto it = view->iter();
  it->skip(1);
  EXPECT_EQ(it->remaining(), 2u);
  EXPECT_EQ(*it->next(), 5.0);
}

}  // namespace
}  // namespace sorvane::columnar
