// Change stream pieces: typed primary keys, update coalescing, batch
// assembly, range resolution.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "fenwix/query/changes/changes.h"

namespace fenwix::query::changes {
namespace {

std::shared_ptr<arrow::Array> ints(std::vector<std::optional<std::int64_t>> v) {
  arrow::Int64Builder b;
  for (auto x : v) (void)(x ? b.Append(*x) : b.AppendNull());
  return *b.Finish();
}

std::shared_ptr<arrow::Array> strs(std::vector<std::optional<std::string>> v) {
  arrow::StringBuilder b;
  for (auto& x : v) (void)(x ? b.Append(*x) : b.AppendNull());
  return *b.Finish();
}

ChangeRun run(ChangeType type, std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> cols) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [name, a] : cols) {
    fields.push_back(arrow::field(name, a->type()));
    arrays.push_back(a);
  }
  const auto rows = arrays.empty() ? 0 : arrays[0]->length();
  return {arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays), type};
}

template <class Builder, class V>
std::shared_ptr<arrow::Array> typed(std::shared_ptr<arrow::DataType> type, std::vector<std::optional<V>> v) {
  Builder b(type, arrow::default_memory_pool());
  for (auto& x : v) (void)(x ? b.Append(*x) : b.AppendNull());
  return *b.Finish();
}

std::shared_ptr<arrow::Array> dates(std::vector<std::optional<std::int32_t>> v) {
  return typed<arrow::Date32Builder>(arrow::date32(), v);
}
std::shared_ptr<arrow::Array> times(arrow::TimeUnit::type unit, std::vector<std::optional<std::int64_t>> v) {
  return typed<arrow::TimestampBuilder>(arrow::timestamp(unit), v);
}
std::shared_ptr<arrow::Array> bytes(std::vector<std::optional<std::string>> v) {
  return typed<arrow::BinaryBuilder>(arrow::binary(), v);
}

std::string key_of(const std::shared_ptr<arrow::Array>& a, std::int64_t row) { return key_cell(*a, row); }

TEST(ChangesKeys, CellsCompareTypedAndOneCellAtATime) {
  auto i64 = ints({5, std::nullopt, 5});
  arrow::Int32Builder i32b;
  ASSERT_TRUE(i32b.Append(5).ok());
  auto i32 = *i32b.Finish();
  auto s = strs({"5", "NULL", std::nullopt, "\\N"});
  // Integers of any width compare by value; text never equals a number.
  EXPECT_EQ(key_of(i64, 0), key_of(i32, 0));
  EXPECT_EQ(key_of(i64, 0), key_of(i64, 2));
  EXPECT_NE(key_of(i64, 0), key_of(s, 0));
  // A null equals a null, never the text "NULL" (nor a text that looks like the marker).
  EXPECT_EQ(key_of(i64, 1), key_of(s, 2));
  EXPECT_NE(key_of(s, 1), key_of(s, 2));
  EXPECT_NE(key_of(s, 3), key_of(s, 2));

  // Dates, timestamps and binaries by the cell's own value.
  arrow::Date32Builder d;
  ASSERT_TRUE(d.AppendValues({19737, 19738}).ok());
  auto dates = *d.Finish();
  EXPECT_NE(key_of(dates, 0), key_of(dates, 1));
  arrow::TimestampBuilder ms(arrow::timestamp(arrow::TimeUnit::MILLI), arrow::default_memory_pool());
  arrow::TimestampBuilder us(arrow::timestamp(arrow::TimeUnit::MICRO), arrow::default_memory_pool());
  arrow::TimestampBuilder utc(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), arrow::default_memory_pool());
  ASSERT_TRUE(ms.AppendValues({1700000000123, -1}).ok());
  ASSERT_TRUE(us.AppendValues({1700000000123000, 1700000000123001}).ok());
  ASSERT_TRUE(utc.Append(1700000000123000).ok());
  auto tms = *ms.Finish(), tus = *us.Finish(), tutc = *utc.Finish();
  EXPECT_EQ(key_of(tms, 0), key_of(tus, 0));  // one instant in two units
  EXPECT_NE(key_of(tus, 0), key_of(tus, 1));
  EXPECT_NE(key_of(tus, 0), key_of(tutc, 0));  // wall clock vs instant
  EXPECT_NE(key_of(tms, 1), key_of(tms, 0));
  arrow::BinaryBuilder bin;
  ASSERT_TRUE(bin.Append(std::string("a\0b", 3)).ok());
  ASSERT_TRUE(bin.Append(std::string("a\0c", 3)).ok());
  ASSERT_TRUE(bin.Append(std::string("5")).ok());
  auto bins = *bin.Finish();
  EXPECT_NE(key_of(bins, 0), key_of(bins, 1));
  EXPECT_NE(key_of(bins, 2), key_of(s, 0));  // bytes are not text
  // The whole column's rendering would make these equal.
  EXPECT_NE(key_of(dates, 0), key_of(dates, 1));
}

struct Pairing {
  const char* name;
  std::vector<ChangeRun> runs;
  std::vector<std::string> pk;
  std::vector<std::int64_t> rows;
  std::vector<ChangeType> types;
};

TEST(ChangesCoalesce, PairsTheKthDeleteWithTheKthInsertOfAKey) {
  using T = ChangeType;
  const auto I = T::Insert, D = T::Delete, B = T::UpdateBefore, A = T::UpdateAfter;
  std::vector<Pairing> cases;
  // Inserts 0..1 (keys 7, 8), deletes 2..3 (keys 7, 9).
  cases.push_back({"one pair at the delete's place",
                   {run(I, {{"id", ints({7, 8})}}), run(D, {{"id", ints({7, 9})}})},
                   {"id"},
                   {1, 2, 0, 3},
                   {I, B, A, D}});
  cases.push_back({"two deletes, one insert",
                   {run(I, {{"id", ints({7})}}), run(D, {{"id", ints({7, 7})}})},
                   {"id"},
                   {1, 0, 2},
                   {B, A, D}});
  cases.push_back({"two inserts, no delete",
                   {run(I, {{"id", ints({7, 7})}})},
                   {"id"},
                   {0, 1},
                   {I, I}});
  // Key parts holding the separator do not collide: ("a|", "b") vs ("a", "|b").
  cases.push_back({"escaped parts",
                   {run(I, {{"a", strs({"a|"})}, {"b", strs({"b"})}}),
                    run(D, {{"a", strs({"a"})}, {"b", strs({"|b"})}})},
                   {"a", "b"},
                   {0, 1},
                   {I, D}});
  // A null key part pairs with a null, not with the text "NULL".
  cases.push_back({"null keys",
                   {run(I, {{"k", strs({std::nullopt, "NULL"})}}), run(D, {{"k", strs({"NULL"})}}),
                    run(D, {{"k", strs({std::nullopt})}})},
                   {"k"},
                   {2, 1, 3, 0},
                   {B, A, B, A}});
  cases.push_back({"typed: text 5 is not integer 5",
                   {run(I, {{"k", ints({5})}}), run(D, {{"k", strs({"5"})}})},
                   {"k"},
                   {0, 1},
                   {I, D}});
  // Keys of dates, timestamps (one instant in two units), bytes and nulls:
  // inserts 0..2, deletes 3..5; 3 pairs with 0 and 5 with 2 (null with
  // null), 4 differs from 1 only in a byte after a zero byte.
  using U = arrow::TimeUnit;
  cases.push_back(
      {"dates, timestamps, binaries and nulls",
       {run(I, {{"d", dates({19737, 19737, std::nullopt})},
                {"ts", times(U::MILLI, {1700000000123, 5, std::nullopt})},
                {"b", bytes({std::string("a\0b", 3), std::string("a\0b", 3), std::nullopt})}}),
        run(D, {{"d", dates({19737, 19737, std::nullopt})},
                {"ts", times(U::MICRO, {1700000000123000, 5000, std::nullopt})},
                {"b", bytes({std::string("a\0b", 3), std::string("a\0c", 3), std::nullopt})}})},
       {"d", "ts", "b"},
       {1, 3, 0, 4, 5, 2},
       {I, B, A, D, B, A}});
  for (auto& c : cases) {
    auto order = coalesce_update_pairs(c.runs, c.pk);
    ASSERT_TRUE(order) << c.name << ": " << order.error().to_string();
    EXPECT_EQ(order->rows, c.rows) << c.name;
    EXPECT_EQ(order->types, c.types) << c.name;
  }
}

TEST(ChangesCoalesce, AKeyColumnMissingFromAnyRunFails) {
  std::vector<ChangeRun> runs{run(ChangeType::Insert, {{"id", ints({1})}}),
                              run(ChangeType::Delete, {{"other", ints({1})}})};
  std::vector<std::string> pk{"id"};
  auto order = coalesce_update_pairs(runs, pk);
  ASSERT_FALSE(order);
  EXPECT_TRUE(order.error().to_string().starts_with("Arrow error: pk column id not found: "))
      << order.error().to_string();
}

TEST(ChangesBatch, UnionOfFieldsWithChangeColumns) {
  const ChangeCommit commit{42, 7, 1700000000000};
  auto empty = build_change_batch({}, commit);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_EQ((*empty)->schema()->ToString(),
            "_change_type: string not null\n_snapshot_id: int64 not null\n"
            "_sequence_number: int64 not null\n_commit_timestamp: int64 not null");

  // An older file without "tag", a newer one with it; "id" required in one.
  auto old_rows = run(ChangeType::Delete, {{"id", ints({1, 2})}});
  auto required = arrow::schema({arrow::field("id", arrow::int64(), false)});
  old_rows.rows = arrow::RecordBatch::Make(required, 2, old_rows.rows->columns());
  std::vector<ChangeRun> runs{run(ChangeType::Insert, {{"id", ints({3})}, {"tag", strs({"x"})}}),
                              std::move(old_rows)};
  runs[0].rows = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("tag", arrow::utf8(), false)}), 1,
      runs[0].rows->columns());
  auto batch = build_change_batch(runs, commit);
  ASSERT_TRUE(batch) << batch.error().to_string();
  const auto& b = **batch;
  ASSERT_EQ(b.num_rows(), 3);
  EXPECT_FALSE(b.schema()->field(0)->nullable());  // required everywhere
  EXPECT_TRUE(b.schema()->field(1)->nullable());   // missing from the older rows
  EXPECT_EQ(b.column(1)->null_count(), 2);
  EXPECT_EQ(b.GetColumnByName("_change_type")->ToString(), strs({"insert", "delete", "delete"})->ToString());
  EXPECT_EQ(b.GetColumnByName("_snapshot_id")->ToString(), ints({42, 42, 42})->ToString());
  EXPECT_EQ(b.GetColumnByName("_commit_timestamp")->ToString(),
            ints({1700000000000, 1700000000000, 1700000000000})->ToString());

  // Rows in a coalesced order take their new kinds.
  RowOrder order{{1, 0, 2}, {ChangeType::UpdateBefore, ChangeType::UpdateAfter, ChangeType::Delete}};
  auto ordered = build_change_batch(runs, commit, &order);
  ASSERT_TRUE(ordered);
  EXPECT_EQ((*ordered)->column(0)->ToString(), ints({1, 3, 2})->ToString());
  EXPECT_EQ((*ordered)->GetColumnByName("_change_type")->ToString(),
            strs({"update_before", "update_after", "delete"})->ToString());

  // One name stored with two types.
  std::vector<ChangeRun> clash{run(ChangeType::Insert, {{"id", ints({1})}}),
                               run(ChangeType::Delete, {{"id", strs({"1"})}})};
  auto failed = build_change_batch(clash, commit);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("Arrow error: ")) << failed.error().to_string();
}

TEST(ChangesRange, ResolvesAndChecksAncestry) {
  catalog::IcebergMetadata m;
  auto snap = [](std::int64_t id, std::optional<std::int64_t> parent) {
    catalog::IcebergSnapshot s;
    s.snapshot_id = id;
    s.parent_snapshot_id = parent;
    return s;
  };
  auto err = [](const auto& r) { return r ? std::string("ok") : r.error().to_string(); };
  EXPECT_EQ(err(resolve_snapshot_range(m, std::nullopt, std::nullopt)),
            "catalog error: table has no current snapshot");
  m.snapshots = {snap(1, std::nullopt), snap(2, 1), snap(3, 2), snap(4, 1)};
  m.current_snapshot_id = 1;
  // The first snapshot is compared with the empty table before it.
  EXPECT_EQ(*resolve_snapshot_range(m, std::nullopt, std::nullopt), (SnapshotRange{std::nullopt, 1}));
  m.current_snapshot_id = 3;
  EXPECT_EQ(*resolve_snapshot_range(m, std::nullopt, std::nullopt), (SnapshotRange{2, 3}));
  EXPECT_EQ(*resolve_snapshot_range(m, 9, std::nullopt), (SnapshotRange{9, 3}));
  EXPECT_EQ(err(find_snapshot(m, 7)), "catalog error: snapshot 7 not found");
  EXPECT_TRUE(is_ancestor(m, 1, 3));
  EXPECT_TRUE(is_ancestor(m, 3, 3));
  EXPECT_FALSE(is_ancestor(m, 3, 1));  // newer
  EXPECT_FALSE(is_ancestor(m, 4, 3));  // another branch
  m.snapshots.push_back(snap(5, 6));
  m.snapshots.push_back(snap(6, 5));  // a parent cycle ends
  EXPECT_FALSE(is_ancestor(m, 1, 5));
}

TEST(ChangesRange, VectorDimPropertyParsing) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {{"768", 768},         {"+768", 768},    {"4294967295", 4294967295u},
                        {"4294967296", {}},   {"-1", {}},       {"", {}},
                        {" 7", {}},           {"7 ", {}},       {"++7", {}},
                        {std::nullopt, {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_u32_opt(c.text), c.want) << c.text.value_or("(none)");
  EXPECT_EQ(vector_column_or_default(std::nullopt), "embedding");
  EXPECT_EQ(vector_column_or_default(std::string("v")), "v");
}

TEST(ChangesRows, PositionsAndTakes) {
  deletes::Bitmap start, end;
  start.add(1);
  end.add(1);
  end.add(5);
  end.add(3);
  EXPECT_EQ(newly_deleted_positions(start, end), (std::vector<std::uint32_t>{3, 5}));
  EXPECT_EQ(newly_deleted_positions(std::nullopt, end), (std::vector<std::uint32_t>{1, 3, 5}));
  EXPECT_TRUE(newly_deleted_positions(end, std::nullopt).empty());
  auto r = run(ChangeType::Insert, {{"id", ints({10, 11, 12})}});
  auto none = take_rows(r.rows, {});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->num_rows(), 0);
  EXPECT_TRUE((*none)->schema()->Equals(*r.rows->schema()));
  const std::uint32_t at[] = {0, 2, 9};  // 9 is past the rows
  auto some = take_rows(r.rows, at);
  ASSERT_TRUE(some);
  EXPECT_EQ((*some)->column(0)->ToString(), ints({10, 12})->ToString());
}

}  // namespace
}  // namespace fenwix::query::changes
