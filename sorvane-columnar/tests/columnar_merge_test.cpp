// Columnar merge: the merged type, dictionaries, merged indexes, and the
// property that a merge writes the file the writer writes from the merged
// rows.
#include <gtest/gtest.h>

#include <random>

#include "sorvane/columnar/columnar/merge.h"
#include "sorvane/columnar/columnar/reader.h"
#include "sorvane/columnar/columnar/writer.h"
#include "test_util.h"

namespace sorvane::columnar {
namespace {

using Required = std::vector<std::pair<std::string, ColumnType>>;

ColumnarReader open(const std::vector<uint8_t>& f) {
  auto r = ColumnarReader::open(FileSlice(f));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return std::move(*r);
}

std::vector<uint8_t> write(ColumnarWriter& w, uint32_t rows) {
  VecWriter out;
  EXPECT_TRUE(w.serialize(rows, std::nullopt, out));
  return out.take();
}

std::vector<uint8_t> merge(const std::vector<ColumnarReader>& in, const MergeOrder& order,
                           const Required& required = {}) {
  VecWriter out;
  auto r = merge_columnar(in, required, order, out);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return out.take();
}

std::vector<uint32_t> num_docs(const std::vector<ColumnarReader>& in) {
  std::vector<uint32_t> n;
  for (auto& r : in) n.push_back(r.num_rows());
  return n;
}

TEST(ColumnarMerge, MergedNumericalType) {
  struct Case {
    NumericalValue other;
    ColumnType expected;
  };
  const Case cases[] = {
      {NumericalValue::u64(7), ColumnType::I64},
      {NumericalValue::u64(9223372036854775807ull), ColumnType::F64},
      {NumericalValue::u64(9223372036854775806ull), ColumnType::I64},
  };
  for (const auto& c : cases) {
    ColumnarWriter a, b;
    ASSERT_TRUE(a.record_numerical(0, "n", NumericalValue::i64(-5)));
    ASSERT_TRUE(b.record_column_type("n", ColumnType::U64, false));
    ASSERT_TRUE(b.record_numerical(0, "n", c.other));
    std::vector<ColumnarReader> in{open(write(a, 1)), open(write(b, 1))};
    auto m = open(merge(in, MergeOrder::stacked(num_docs(in))));
    auto h = m.read_columns("n");
    ASSERT_EQ(h->size(), 1u);
    EXPECT_EQ(h->at(0).column_type(), c.expected);
    auto col = h->at(0).open();
    if (c.expected == ColumnType::I64) {
      EXPECT_EQ(collect_values(*std::get<Column<int64_t>>(col->column).values),
                (std::vector<int64_t>{-5, static_cast<int64_t>(c.other.bits)}));
    }
  }
}

TEST(ColumnarMerge, GroupingErrors) {
  ColumnarWriter a;
  ASSERT_TRUE(a.record_numerical(0, "x", NumericalValue::i64(1)));
  ASSERT_TRUE(a.record_str(0, "x", "t"));
  std::vector<ColumnarReader> in{open(write(a, 1))};
  auto g = group_columns_for_merge(in, Required{{"x", ColumnType::I64}, {"x", ColumnType::I64}});
  ASSERT_TRUE(g);
  ASSERT_EQ(g->size(), 2u);
  EXPECT_EQ(g->begin()->first.second, ColumnTypeCategory::Numerical);
  auto bad = group_columns_for_merge(in, Required{{"x", ColumnType::I64}, {"x", ColumnType::U64}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "Required column conflicts with another required column of the same type category.");
  auto str = in[0].read_columns("x")->at(1).open();
  std::vector<std::optional<DynamicColumn>> cols{*str};
  auto r = coerce_columns_to_type(ColumnType::Bytes, cols);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cannot coerce column of type `Str` to `Bytes`");
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
}

TEST(ColumnarMerge, StackedDictionaries) {
  ColumnarWriter a, b;
  ASSERT_TRUE(a.record_str(0, "s", "b"));
  ASSERT_TRUE(a.record_str(1, "s", "d"));
  ASSERT_TRUE(b.record_str(0, "s", "a"));
  ASSERT_TRUE(b.record_str(1, "s", "b"));
  std::vector<ColumnarReader> in{open(write(a, 2)), open(write(b, 2))};
  auto m = open(merge(in, MergeOrder::stacked(num_docs(in))));
  auto c = m.read_columns("s")->at(0).open();
  const auto& bc = std::get<BytesColumn>(c->column);
  EXPECT_EQ(collect_values(*bc.ordinals.values), (std::vector<uint64_t>{1, 2, 0, 1}));
  auto st = bc.dictionary->stream();
  std::string keys;
  while (st->advance()) keys += static_cast<char>(st->key()[0]);
  EXPECT_EQ(keys, "abd");

  // Shuffled: a term used only by deleted documents disappears.
  BitSet alive_a = BitSet::with_max_value(2);
  alive_a.insert(0);
  auto order = MergeOrder::shuffled({{0, 0}, {1, 0}, {1, 1}},
                                    {ReadOnlyBitSet::from(alive_a), std::nullopt}, num_docs(in));
  auto ms = open(merge(in, order));
  auto cs = ms.read_columns("s")->at(0).open();
  const auto& bs = std::get<BytesColumn>(cs->column);
  EXPECT_EQ(bs.num_terms(), 2u);  // a, b (d was only in a deleted row)
  EXPECT_EQ(collect_values(*bs.ordinals.values), (std::vector<uint64_t>{1, 0, 1}));
}

TEST(ColumnarMerge, ShuffledDropsColumnsWhoseValuesAreAllDeleted) {
  ColumnarWriter a, b;
  ASSERT_TRUE(a.record_numerical(1, "gone", NumericalValue::f64(2.5)));
  ASSERT_TRUE(a.record_numerical(0, "kept", NumericalValue::u64(1)));
  ASSERT_TRUE(b.record_numerical(0, "gone", NumericalValue::i64(-1)));
  std::vector<ColumnarReader> in{open(write(a, 2)), open(write(b, 1))};
  BitSet alive_a = BitSet::with_max_value(2), alive_b = BitSet::with_max_value(1);
  alive_a.insert(0);
  // Input 0's F64 column loses its only value: the merged type is I64, not F64.
  auto m = open(merge(in, MergeOrder::shuffled({{1, 0}, {0, 0}}, {ReadOnlyBitSet::from(alive_a), std::nullopt}, num_docs(in))));
  EXPECT_EQ(m.read_columns("gone")->at(0).column_type(), ColumnType::I64);
  // Every valued document deleted and no type required: no column at all.
  auto m2 = open(merge(in, MergeOrder::shuffled({{0, 0}}, {ReadOnlyBitSet::from(alive_a), ReadOnlyBitSet::from(alive_b)}, num_docs(in))));
  EXPECT_TRUE(m2.read_columns("gone")->empty());
  EXPECT_EQ(m2.read_columns("kept")->size(), 1u);
}

// A damaged input may claim any row count: the merge holds each input to
// its segment's document count before it walks a row.
TEST(ColumnarMerge, AnInputWhoseRowCountIsNotItsSegmentsIsRefused) {
  ColumnarWriter a, b;
  ASSERT_TRUE(a.record_numerical(0, "n", NumericalValue::u64(1)));
  ASSERT_TRUE(b.record_numerical(0, "n", NumericalValue::u64(2)));
  std::vector<ColumnarReader> in{open(write(a, 3)), open(write(b, 2))};
  struct Case {
    MergeOrder order;
    std::string message;
  };
  const std::vector<uint32_t> claimed{3, 1000000};
  const std::vector<uint32_t> fewer{2, 2};
  const Case cases[] = {
      {MergeOrder::stacked(claimed), "The columnar file of merge input 1 holds 2 rows, its segment 1000000 documents"},
      {MergeOrder::stacked(fewer), "The columnar file of merge input 0 holds 3 rows, its segment 2 documents"},
      {MergeOrder::shuffled({{0, 0}}, {std::nullopt, std::nullopt}, {3, 7}),
       "The columnar file of merge input 1 holds 2 rows, its segment 7 documents"},
  };
  for (const Case& c : cases) {
    VecWriter out;
    auto r = merge_columnar(in, {}, c.order, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, c.message);
  }
}

ColumnIndex optional_index(std::vector<uint32_t> rows, uint32_t num_rows) {
  VecWriter w;
  SpanSource<uint32_t> src(rows);
  EXPECT_TRUE(write_column_index(SerializableColumnIndex::optional(src, num_rows), w));
  return *open_column_index(OwnedBytes(w.take()));
}

ColumnIndex multi_index(std::vector<uint64_t> offsets) {
  VecWriter w;
  SpanSource<uint64_t> src(offsets);
  EXPECT_TRUE(write_column_index(SerializableColumnIndex::multivalued(src), w));
  return *open_column_index(OwnedBytes(w.take()));
}

template <class T>
std::vector<T> collect(const ValueSource<T>& s) {
  std::vector<T> out;
  s.for_each_run([&](std::span<const T> run) { out.insert(out.end(), run.begin(), run.end()); });
  return out;
}

TEST(ColumnIndexMerge, Examples) {
  {
    std::vector<ColumnIndex> in{ColumnIndex::full(), optional_index({1, 3}, 4)};
    const std::vector<uint32_t> n{3, 4};
    auto order = MergeOrder::stacked(n);
    auto m = build_merged_column_index(in, order);
    ASSERT_EQ(m.kind, Cardinality::Optional);
    EXPECT_EQ(m.num_rows, 7u);
    EXPECT_EQ(collect(*m.non_null_rows), (std::vector<uint32_t>{0, 1, 2, 4, 6}));
    EXPECT_EQ(collect(*m.non_null_rows), collect(*m.non_null_rows));  // walked again
  }
  {
    std::vector<ColumnIndex> in{ColumnIndex::full(), ColumnIndex::empty(2), multi_index({0, 2, 2})};
    const std::vector<uint32_t> n{2, 2, 2};
    auto order = MergeOrder::stacked(n);
    auto m = build_merged_column_index(in, order);
    ASSERT_EQ(m.kind, Cardinality::Multivalued);
    EXPECT_EQ(collect(*m.start_offsets), (std::vector<uint64_t>{0, 1, 2, 2, 2, 4, 4}));
  }
  {
    std::vector<ColumnIndex> in{ColumnIndex::empty(0), ColumnIndex::full()};
    const std::vector<uint32_t> n{0, 3};
    EXPECT_EQ(build_merged_column_index(in, MergeOrder::stacked(n)).kind, Cardinality::Full);
  }
  {
    std::vector<ColumnIndex> in{optional_index({0, 2}, 4)};
    BitSet alive = BitSet::with_max_value(4);
    alive.insert(0);
    alive.insert(2);
    auto with = MergeOrder::shuffled({{0, 2}, {0, 0}}, {ReadOnlyBitSet::from(alive)}, {4});
    EXPECT_EQ(build_merged_column_index(in, with).kind, Cardinality::Full);
    auto without = MergeOrder::shuffled({{0, 0}, {0, 1}, {0, 2}, {0, 3}}, {std::nullopt}, {4});
    EXPECT_EQ(build_merged_column_index(in, without).kind, Cardinality::Optional);
  }
  {
    std::vector<ColumnIndex> in{ColumnIndex::full(), optional_index({1}, 2)};
    auto order = MergeOrder::shuffled({{1, 0}, {0, 2}, {0, 0}}, {std::nullopt, std::nullopt}, {3, 2});
    auto m = build_merged_column_index(in, order);
    ASSERT_EQ(m.kind, Cardinality::Optional);
    EXPECT_EQ(m.num_rows, 3u);
    EXPECT_EQ(collect(*m.non_null_rows), (std::vector<uint32_t>{1, 2}));
  }
  {
    std::vector<ColumnIndex> in{multi_index({0, 2, 2, 3})};
    auto order = MergeOrder::shuffled({{0, 0}, {0, 1}, {0, 2}}, {std::nullopt}, {3});
    auto m = build_merged_column_index(in, order);
    ASSERT_EQ(m.kind, Cardinality::Multivalued);
    EXPECT_EQ(collect(*m.start_offsets), (std::vector<uint64_t>{0, 2, 2, 3}));
  }
}

// One random input: its rows as (column, values) and the writer's file.
struct Value {
  ColumnType type;
  uint64_t v;
  std::string s;
};
using Row = std::vector<std::pair<std::string, Value>>;

const Required kDeclared = {{"b", ColumnType::Bool},  {"d", ColumnType::DateTime}, {"f", ColumnType::F64},
                            {"i", ColumnType::I64},   {"ip", ColumnType::IpAddr},  {"s", ColumnType::Str},
                            {"u", ColumnType::U64},   {"y", ColumnType::Bytes}};

IoResult<void> record(ColumnarWriter& w, uint32_t row, const std::string& name, const Value& v) {
  switch (v.type) {
    case ColumnType::I64: return w.record_numerical(row, name, NumericalValue::i64(static_cast<int64_t>(v.v)));
    case ColumnType::U64: return w.record_numerical(row, name, NumericalValue::u64(v.v));
    case ColumnType::F64: return w.record_numerical(row, name, NumericalValue::f64(static_cast<double>(v.v) / 8));
    case ColumnType::Bool: return w.record_bool(row, name, v.v & 1);
    case ColumnType::DateTime: return w.record_datetime(row, name, static_cast<int64_t>(v.v) - 50);
    case ColumnType::IpAddr: return w.record_ip_addr(row, name, Ipv6Addr::from_u128(Ipv6Addr::U128{v.v} << 70));
    case ColumnType::Str: return w.record_str(row, name, v.s);
    case ColumnType::Bytes:
      return w.record_bytes(row, name, std::span(reinterpret_cast<const uint8_t*>(v.s.data()), v.s.size()));
  }
  return {};
}

std::vector<uint8_t> write_rows(const std::vector<Row>& rows) {
  ColumnarWriter w;
  for (auto& [name, type] : kDeclared) EXPECT_TRUE(w.record_column_type(name, type, false));
  for (uint32_t r = 0; r < rows.size(); ++r)
    for (auto& [name, v] : rows[r]) EXPECT_TRUE(record(w, r, name, v));
  return write(w, static_cast<uint32_t>(rows.size()));
}

TEST(ColumnarMerge, MergeEqualsWritingTheMergedRows) {
  std::mt19937_64 rng(1234);
  for (int iter = 0; iter < 200; ++iter) {
    const size_t num_inputs = 1 + rng() % 3;
    std::vector<std::vector<Row>> inputs(num_inputs);
    for (auto& rows : inputs) {
      rows.resize(rng() % 40);
      // Per column a shape: 0 full, 1 optional, 2 multivalued, 3 absent.
      std::vector<int> shape;
      for (size_t c = 0; c < kDeclared.size(); ++c) shape.push_back(static_cast<int>(rng() % 4));
      for (auto& row : rows)
        for (size_t c = 0; c < kDeclared.size(); ++c) {
          const int n = shape[c] == 0 ? 1 : shape[c] == 1 ? static_cast<int>(rng() % 2)
                        : shape[c] == 2 ? static_cast<int>(rng() % 3) : 0;
          for (int k = 0; k < n; ++k) {
            Value v{kDeclared[c].second, rng() % 100, std::string(1 + rng() % 2, static_cast<char>('a' + rng() % 6))};
            row.emplace_back(kDeclared[c].first, v);
          }
        }
    }
    std::vector<ColumnarReader> readers;
    std::vector<std::vector<uint8_t>> files;
    for (auto& rows : inputs) files.push_back(write_rows(rows));
    for (auto& f : files) readers.push_back(open(f));

    const bool shuffled = iter % 2 == 1;
    std::vector<Row> merged_rows;
    MergeOrder order;
    if (!shuffled) {
      for (auto& rows : inputs) merged_rows.insert(merged_rows.end(), rows.begin(), rows.end());
      order = MergeOrder::stacked(num_docs(readers));
    } else {
      std::vector<RowAddress> addrs;
      std::vector<std::optional<ReadOnlyBitSet>> alive(num_inputs);
      for (uint32_t i = 0; i < num_inputs; ++i) {
        const uint32_t n = static_cast<uint32_t>(inputs[i].size());
        const bool deletes = rng() % 3 != 0;
        BitSet set = BitSet::with_max_value(n);
        for (uint32_t r = 0; r < n; ++r)
          if (!deletes || rng() % 3 != 0) {
            set.insert(r);
            addrs.push_back({i, r});
          }
        if (deletes) alive[i] = ReadOnlyBitSet::from(set);
      }
      std::shuffle(addrs.begin(), addrs.end(), rng);
      for (auto a : addrs) merged_rows.push_back(inputs[a.segment_ordinal][a.row]);
      order = MergeOrder::shuffled(addrs, std::move(alive), num_docs(readers));
    }
    const auto merged = merge(readers, order, kDeclared);
    const auto direct = write_rows(merged_rows);
    ASSERT_EQ(testing::hex(merged), testing::hex(direct)) << "iteration " << iter;
  }
}

}  // namespace
}  // namespace sorvane::columnar
