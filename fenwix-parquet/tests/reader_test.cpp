#include "fenwix/parquet/reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include <arrow/util/key_value_metadata.h>
#include <parquet/metadata.h>
#include <parquet/statistics.h>

#include "common/log.h"
#include "fenwix/parquet/writer.h"
#include "test_support.h"

namespace fenwix::parquet {
namespace {

using namespace testing;
using Ids = std::unordered_set<std::uint64_t>;

ColumnPredicate pred(std::string column, PredicateOp op, PredicateValue v) {
  return {std::move(column), op, std::move(v)};
}

Ids ids(std::initializer_list<std::uint64_t> l) { return Ids(l); }
Ids range_ids(std::uint64_t lo, std::uint64_t hi) {
  Ids s;
  for (auto i = lo; i < hi; ++i) s.insert(i);
  return s;
}

TEST(VectorParquetReader, DecodesF32AndF16AndRefusesI8) {
  auto vecs = ramp_vectors(4, 3);
  for (auto prec : {core::Precision::F32, core::Precision::F16}) {
    auto w = write_vector_parquet(policy("emb", 3, prec), *ids_and_texts(4), vecs, {});
    ASSERT_TRUE(w);
    auto r = read_vector_parquet(w->bytes, "emb");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->vectors.to_vectors(), vecs);  // the ramp is exact in half precision too
    ASSERT_EQ(r->batch->num_columns(), 2);
    EXPECT_EQ(r->batch->schema()->field(0)->name(), "id");
    EXPECT_EQ(r->batch->schema()->metadata(), nullptr);
  }
  auto w = write_vector_parquet(policy("emb", 3, core::Precision::I8), *ids_and_texts(4), vecs, {});
  ASSERT_TRUE(w);
  auto r = read_vector_parquet(w->bytes, "emb");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Parquet error: vector column 'emb': raw embedding decode not supported for precision "
            "'i8' (only f16/f32 can be losslessly reconstructed from stored bytes)");
}

TEST(VectorParquetReader, OnlyVectorColumnGivesZeroColumnBatch) {
  auto empty = arrow::RecordBatch::Make(arrow::schema({}), 3, arrow::ArrayVector{});
  auto w = write_vector_parquet(policy("emb", 2), *empty, ramp_vectors(3, 2), {});
  ASSERT_TRUE(w) << w.error().to_string();
  auto r = read_vector_parquet(w->bytes, "emb");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->batch->num_columns(), 0);
  EXPECT_EQ(r->batch->num_rows(), 3);
  EXPECT_EQ(r->vectors.size(), 3u);
}

TEST(VectorParquetReader, ForeignLayouts) {
  // A fixed-size binary column without "fenwix.precision" decodes as f16; one
  // whose width disagrees with its declared dimension is refused.
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(4));
  const std::uint8_t one_two[] = {0x00, 0x3C, 0x00, 0x40};  // 1.0, 2.0 in f16
  (void)b.Append(one_two);
  auto col = b.Finish().ValueOrDie();
  auto t = arrow::Table::Make(arrow::schema({arrow::field("v", col->type())}), {col});
  auto r = read_vector_parquet(write_plain(t, 100), "v");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->vectors.to_vectors(), (std::vector<std::vector<float>>{{1.0f, 2.0f}}));

  auto wrong = arrow::Table::Make(
      arrow::schema({arrow::field("v", col->type(), true,
                                  arrow::key_value_metadata({"fenwix.dim"}, {"3"}))}),
      {col});
  common::log::CaptureSink logs;
  r = read_vector_parquet(write_plain(wrong, 100), "v");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("does not match fenwix.dim"), std::string::npos);
  EXPECT_TRUE(logs.contains(common::log::Level::Error, "does not match"));

  // Not fixed-size binary at all.
  auto s = array_of<arrow::StringBuilder>(std::vector<std::string>{"x"});
  auto st = arrow::Table::Make(arrow::schema({arrow::field("v", arrow::utf8())}), {s});
  r = read_vector_parquet(write_plain(st, 100), "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Parquet error: vector column 'v' is not FixedSizeBinary (expected F16-encoded floats)");
}

TEST(VectorParquetReader, KeyValueAndFooterErrors) {
  auto w = write_vector_parquet(policy("emb", 2), *ids_and_texts(1), ramp_vectors(1, 2),
                                {{"k", "first"}, {"k", "second"}});
  ASSERT_TRUE(w);
  EXPECT_EQ(read_parquet_kv(w->bytes, "k").value(), std::optional<std::string>("first"));
  EXPECT_EQ(read_parquet_kv(w->bytes, "K").value(), std::nullopt);
  auto junk = bytes_from_vector({1, 2, 3});
  auto r = read_parquet_kv(junk, "k");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Parquet));
}

// Two row groups of ten rows: a = 0..19, f = a / 2, s = "s" + two digits,
// b = a >= 10, n all null, plus the narrower integer, temporal and dictionary
// types a predicate must also handle.
Bytes two_groups() {
  arrow::Int64Builder a;
  arrow::DoubleBuilder f;
  arrow::StringBuilder s;
  arrow::BooleanBuilder bo;
  arrow::Int32Builder n;
  arrow::Int16Builder i16;
  arrow::UInt64Builder u64;
  arrow::Date32Builder d32;
  arrow::TimestampBuilder ts(arrow::timestamp(arrow::TimeUnit::SECOND), arrow::default_memory_pool());
  arrow::StringDictionaryBuilder dict;
  for (int i = 0; i < 20; ++i) {
    (void)a.Append(i);
    (void)f.Append(i / 2.0);
    char buf[8];
    std::snprintf(buf, sizeof buf, "s%02d", i);
    (void)s.Append(buf);
    (void)bo.Append(i >= 10);
    (void)n.AppendNull();
    (void)i16.Append(static_cast<std::int16_t>(i - 10));
    (void)u64.Append(i == 19 ? UINT64_MAX : static_cast<std::uint64_t>(i));
    (void)d32.Append(18000 + i);
    (void)ts.Append(1700000000 + i);
    (void)dict.Append(i % 2 ? "odd" : "even");
  }
  auto schema = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("f", arrow::float64()),
                               arrow::field("s", arrow::utf8()), arrow::field("b", arrow::boolean()),
                               arrow::field("n", arrow::int32()), arrow::field("i16", arrow::int16()),
                               arrow::field("u64", arrow::uint64()), arrow::field("d", arrow::date32()),
                               arrow::field("ts", arrow::timestamp(arrow::TimeUnit::SECOND)),
                               arrow::field("dict", arrow::dictionary(arrow::int8(), arrow::utf8()))});
  auto t = arrow::Table::Make(
      schema, {a.Finish().ValueOrDie(), f.Finish().ValueOrDie(), s.Finish().ValueOrDie(),
               bo.Finish().ValueOrDie(), n.Finish().ValueOrDie(), i16.Finish().ValueOrDie(),
               u64.Finish().ValueOrDie(), d32.Finish().ValueOrDie(), ts.Finish().ValueOrDie(),
               dict.Finish().ValueOrDie()});
  return write_plain(t, 10);
}

TEST(RowGroupPredicates, MatchesAndPruning) {
  const Bytes file = two_groups();
  ASSERT_EQ(footer(file)->num_row_groups(), 2);
  using Op = PredicateOp;
  struct Case {
    ColumnPredicate p;
    Ids want;
  };
  const Case cases[] = {
      {pred("a", Op::GtEq, std::int64_t{10}), range_ids(10, 20)},  // first group pruned
      {pred("a", Op::Eq, std::int64_t{3}), ids({3})},
      {pred("a", Op::NotEq, std::int64_t{3}), [] { auto s = range_ids(0, 20); s.erase(3); return s; }()},
      {pred("a", Op::Lt, std::int64_t{2}), ids({0, 1})},
      {pred("a", Op::LtEq, std::int64_t{1}), ids({0, 1})},
      {pred("a", Op::Gt, std::int64_t{18}), ids({19})},
      {pred("a", static_cast<Op>(9), std::int64_t{19}), ids({19})},  // > 5 acts as GtEq
      {pred("a", Op::Eq, 3.0), {}},       // kind mismatch: Float on an integer column
      {pred("f", Op::Eq, std::int64_t{1}), {}},
      {pred("f", Op::NotEq, std::int64_t{1}), {}},
      {pred("f", Op::GtEq, 9.0), ids({18, 19})},
      {pred("f", Op::Eq, NAN), {}},
      {pred("s", Op::Lt, std::string("s01x")), ids({0, 1})},  // "s01" is a proper prefix
      {pred("s", Op::Lt, std::string("s01")), ids({0})},
      {pred("s", Op::Eq, std::string("s15")), ids({15})},
      {pred("b", Op::Eq, true), range_ids(10, 20)},
      {pred("n", Op::NotEq, std::int64_t{0}), {}},  // all null: kept, nothing matches
      {pred("i16", Op::Lt, std::int64_t{-8}), ids({0, 1})},
      {pred("u64", Op::Gt, std::int64_t{INT64_MAX}), ids({19})},
      {pred("u64", Op::Eq, std::int64_t{4}), ids({4})},
      {pred("d", Op::Eq, std::int64_t{18005}), ids({5})},
      // Parquet stores a seconds timestamp in milliseconds, and that is the unit
      // it reads back in (for every reader): ticks compare in the read unit.
      {pred("ts", Op::GtEq, std::int64_t{1700000018000}), ids({18, 19})},
      {pred("dict", Op::Eq, std::string("odd")), [] { Ids s; for (std::uint64_t i = 1; i < 20; i += 2) s.insert(i); return s; }()},
      {pred("missing", Op::Eq, std::int64_t{1}), {}},
  };
  for (const auto& c : cases) {
    auto r = read_parquet_row_groups(file, "emb", c.p);
    ASSERT_TRUE(r) << c.p.column << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.p.column << " op " << static_cast<int>(c.p.op);
  }
}

TEST(RowGroupPredicates, StatisticsRules) {
  const Bytes file = two_groups();
  auto md = footer(file);
  auto stats = [&](int group, int col) { return md->RowGroup(group)->ColumnChunk(col)->statistics(); };
  using Op = PredicateOp;
  // a: group 0 holds 0..9.
  EXPECT_FALSE(row_group_may_match(*stats(0, 0), pred("a", Op::GtEq, std::int64_t{10})));
  EXPECT_TRUE(row_group_may_match(*stats(0, 0), pred("a", Op::GtEq, std::int64_t{9})));
  EXPECT_FALSE(row_group_may_match(*stats(0, 0), pred("a", Op::Eq, 3.0)));  // kind mismatch
  EXPECT_TRUE(row_group_may_match(*stats(0, 0), pred("a", Op::NotEq, 3.0)));
  EXPECT_TRUE(row_group_may_match(*stats(0, 1), pred("f", Op::NotEq, std::int64_t{1})));
  EXPECT_FALSE(row_group_may_match(*stats(0, 1), pred("f", Op::Lt, NAN)));
  // n: all null, no min/max: kept.
  EXPECT_TRUE(row_group_may_match(*stats(0, 4), pred("n", Op::Eq, std::int64_t{1})));
  // Unsigned and temporal statistics do not prune (their stored order or unit
  // may differ from the values as read).
  EXPECT_TRUE(row_group_may_match(*stats(0, 6), pred("u64", Op::Gt, std::int64_t{100})));
  EXPECT_TRUE(row_group_may_match(*stats(0, 8), pred("ts", Op::Lt, std::int64_t{0})));
}

}  // namespace
}  // namespace fenwix::parquet
