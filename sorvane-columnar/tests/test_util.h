#pragma once
// Helpers shared by the columnar tests: writing value blocks, and a
// differential check of any ColumnValues against a plain vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sorvane/columnar/column_values/column_values.h"
#include "sorvane/columnar/column_values/monotonic.h"
#include "sorvane/columnar/column_values/u64_based.h"
#include "sorvane/common/byte_writer.h"

namespace sorvane::columnar::testing {

inline std::vector<uint8_t> write_u64(const std::vector<uint64_t>& vals,
                                      std::span<const CodecType> candidates) {
  VecWriter out;
  auto r = serialize_u64_based_column_values(SpanSource<uint64_t>(vals), candidates, out);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return out.take();
}

inline std::vector<uint8_t> write_u64(const std::vector<uint64_t>& vals, CodecType only) {
  const CodecType c[] = {only};
  return write_u64(vals, c);
}

inline std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02X} ", x);
  if (!s.empty()) s.pop_back();
  return s;
}

template <class T>
uint64_t key_of(const T& v) {
  return to_ordered_u64<T>(v);
}

// Checks every read of `col` against `expected` (compared by `key`, which
// orders like the values): single, batch (lengths 0..7), optional batch,
// ranges, iteration, min/max, and value-range filters over random and edge
// bounds and row ranges (including ones past the end).
template <class T, class Key>
void check_against_vector(const ColumnValues<T>& col, const std::vector<T>& expected,
                          std::mt19937_64& rng, Key key) {
  const uint32_t n = static_cast<uint32_t>(expected.size());
  ASSERT_EQ(col.num_vals(), n);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(key(col.get_val(i)), key(expected[i])) << i;
  if (n == 0) return;
  auto by_key = [&](const T& a, const T& b) { return key(a) < key(b); };
  EXPECT_EQ(key(col.min_value()), key(*std::min_element(expected.begin(), expected.end(), by_key)));
  EXPECT_EQ(key(col.max_value()), key(*std::max_element(expected.begin(), expected.end(), by_key)));
  for (size_t len = 0; len <= 7; ++len) {
    std::vector<uint32_t> idx(len);
    for (auto& i : idx) i = static_cast<uint32_t>(rng() % n);
    auto out = std::make_unique<T[]>(len + 1);
    std::vector<std::optional<T>> out_opt(len);
    col.get_vals(idx, std::span<T>(out.get(), len));
    col.get_vals_opt(idx, std::span<std::optional<T>>(out_opt.data(), len));
    for (size_t k = 0; k < len; ++k) {
      ASSERT_EQ(key(out[k]), key(expected[idx[k]])) << len << " " << k;
      ASSERT_TRUE(out_opt[k].has_value());
      ASSERT_EQ(key(*out_opt[k]), key(expected[idx[k]]));
    }
  }
  for (int t = 0; t < 5; ++t) {
    const uint32_t start = static_cast<uint32_t>(rng() % n);
    const size_t len = rng() % (n - start + 1);
    auto out = std::make_unique<T[]>(len + 1);
    col.get_range(start, std::span<T>(out.get(), len));
    for (size_t k = 0; k < len; ++k) ASSERT_EQ(key(out[k]), key(expected[start + k]));
  }
  auto it = col.iter();
  ASSERT_EQ(it->remaining(), n);
  it->skip(n / 3);
  for (uint32_t i = n / 3; i < n; ++i) {
    auto v = it->next();
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(key(*v), key(expected[i]));
  }
  EXPECT_FALSE(it->next().has_value());

  std::vector<uint32_t> got;
  for (int t = 0; t < 60; ++t) {
    T lo = expected[rng() % n];
    T hi = expected[rng() % n];
    if (t % 4 == 0 && key(lo) > key(hi)) std::swap(lo, hi);
    if (t == 1) lo = col.min_value(), hi = col.max_value();
    uint32_t rs = static_cast<uint32_t>(rng() % (n + 1));
    uint32_t re = static_cast<uint32_t>(rng() % (n + 1));
    if (rs > re) std::swap(rs, re);
    if (t % 5 == 0) re = n + 100;  // past the end: clamped
    if (t % 7 == 0) rs = 0, re = n;
    std::vector<uint32_t> want;
    for (uint32_t r = rs; r < std::min(re, n); ++r)
      if (key(lo) <= key(expected[r]) && key(expected[r]) <= key(hi)) want.push_back(r);
    got.clear();
    col.get_row_ids_for_value_range(ValueRange<T>{lo, hi}, RowRange{rs, re}, got);
    ASSERT_EQ(got, want) << "rows " << rs << ".." << re << " t=" << t;
  }
}

template <class T>
void check_against_vector(const ColumnValues<T>& col, const std::vector<T>& expected,
                          std::mt19937_64& rng) {
  check_against_vector(col, expected, rng, [](const T& v) { return key_of(v); });
}

}  // namespace sorvane::columnar::testing
