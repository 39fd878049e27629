// The fast-field range doc set: window growth, far seeks, and matches
// against the column's values read one by one.
#include <gtest/gtest.h>

#include <random>

#include "sorvane/query/range_docset.h"

namespace sorvane {
namespace {

using columnar::Column;
using columnar::ColumnIndex;
using columnar::RowRange;
using columnar::ValueRange;

template <class T>
class VecValues final : public columnar::ColumnValues<T> {
 public:
  explicit VecValues(std::vector<T> v) : v_(std::move(v)) {}
  columnar::ColumnValuesKind kind() const override { return columnar::ColumnValuesKind::Bitpacked; }
  T get_val(uint32_t row) const override { return v_[row]; }
  void get_row_ids_for_value_range(ValueRange<T> r, RowRange rows, std::vector<uint32_t>& out) const override {
    for (uint32_t i = rows.start; i < std::min<uint32_t>(rows.end, num_vals()); ++i)
      if (v_[i] >= r.low && v_[i] <= r.high) out.push_back(i);
  }
  T min_value() const override { return *std::min_element(v_.begin(), v_.end()); }
  T max_value() const override { return *std::max_element(v_.begin(), v_.end()); }
  uint32_t num_vals() const override { return static_cast<uint32_t>(v_.size()); }

 private:
  std::vector<T> v_;
};

Column<uint64_t> full(std::vector<uint64_t> v) {
  return {ColumnIndex::full(), std::make_shared<VecValues<uint64_t>>(std::move(v))};
}

TEST(RangeDocSet, WindowsGrowFrom128To100000) {
  // Nothing matches: 128, 256, 512 ... the last one cut at the count.
  RangeDocSet<uint64_t> none({5, 6}, full(std::vector<uint64_t>(1000, 1)));
  EXPECT_EQ(none.doc(), TERMINATED);
  EXPECT_EQ(none.windows(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0, 128}, {128, 384}, {384, 896}, {896, 1000}}));

  RangeDocSet<uint64_t> big({5, 6}, full(std::vector<uint64_t>(1'000'000, 1)));
  EXPECT_EQ(big.doc(), TERMINATED);
  uint32_t widest = 0;
  for (auto [s, e] : big.windows()) widest = std::max(widest, e - s);
  EXPECT_EQ(widest, 100'000u);
  EXPECT_EQ(big.fetch_horizon(), 100'000u);
  EXPECT_EQ(big.windows().back().second, 1'000'000u);

  // An empty column index yields nothing whatever the range.
  RangeDocSet<uint64_t> empty({0, UINT64_MAX}, {ColumnIndex::empty(500), std::make_shared<VecValues<uint64_t>>(std::vector<uint64_t>{})});
  EXPECT_EQ(empty.doc(), TERMINATED);
}

TEST(RangeDocSet, AdvancesAndSeeksFindEveryMatch) {
  std::mt19937 rng(17);
  for (int round = 0; round < 40; ++round) {
    const uint32_t n = 1 + rng() % 50'000;
    std::vector<uint64_t> v(n);
    // Sparse in some rounds, dense in others.
    const uint32_t spread = round % 2 ? 10 : 20'000;
    for (auto& x : v) x = rng() % spread;
    const ValueRange<uint64_t> r{3, 5};
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < n; ++i)
      if (v[i] >= r.low && v[i] <= r.high) want.push_back(i);
    RangeDocSet<uint64_t> s(r, full(v));
    size_t at = 0;
    while (at < want.size()) {
      ASSERT_EQ(s.doc(), want[at]) << round;
      if (rng() % 4 == 0) {
        const uint32_t prev = want[at];
        const uint32_t target = prev + 1 + rng() % 3000;
        at = std::lower_bound(want.begin(), want.end(), target) - want.begin();
        const size_t fetched = s.windows().size();
        // Documents already fetched are not fetched again.
        const uint32_t from = std::max(target, s.windows().back().second);
        const uint32_t got = s.seek(target);
        ASSERT_EQ(got, at < want.size() ? want[at] : TERMINATED) << round << " seek " << target;
        // A far seek that fetches starts again with a window of 128.
        if (target - prev >= 128 && s.windows().size() > fetched) {
          EXPECT_EQ(s.windows()[fetched], std::make_pair(from, std::min(from + 128, n))) << round;
        }
      } else {
        s.advance();
        ++at;
      }
    }
    EXPECT_EQ(s.doc(), TERMINATED);
  }
}

// A filter that also reports the row just before its window when it
// matches, as an index whose windows overlap by one document would.
class OverlappingValues final : public columnar::ColumnValues<uint64_t> {
 public:
  explicit OverlappingValues(std::vector<uint64_t> v) : inner_(std::move(v)) {}
  columnar::ColumnValuesKind kind() const override { return inner_.kind(); }
  uint64_t get_val(uint32_t row) const override { return inner_.get_val(row); }
  void get_row_ids_for_value_range(ValueRange<uint64_t> r, RowRange rows, std::vector<uint32_t>& out) const override {
    inner_.get_row_ids_for_value_range(r, {rows.start > 0 ? rows.start - 1 : 0, rows.end}, out);
  }
  uint64_t min_value() const override { return inner_.min_value(); }
  uint64_t max_value() const override { return inner_.max_value(); }
  uint32_t num_vals() const override { return inner_.num_vals(); }

 private:
  VecValues<uint64_t> inner_;
};

TEST(RangeDocSet, ABatchNeverStartsWithThePreviousBatchsLastDocument) {
  // Matches at 127 and 383 end the windows [0, 128) and [128, 384), so the
  // next windows see them again; each still comes once.
  std::vector<uint64_t> v(1000, 0);
  for (uint32_t d : {5u, 127u, 200u, 383u, 384u, 999u}) v[d] = 1;
  RangeDocSet<uint64_t> s({1, 1}, {ColumnIndex::full(), std::make_shared<OverlappingValues>(v)});
  std::vector<uint32_t> got;
  for (uint32_t d = s.doc(); d != TERMINATED; d = s.advance()) got.push_back(d);
  EXPECT_EQ(got, (std::vector<uint32_t>{5, 127, 200, 383, 384, 999}));
}

}  // namespace
}  // namespace sorvane
