#include <gtest/gtest.h>

#include <arrow/api.h>

#include "fenwix/query/search/search.h"

namespace {

using namespace fenwix;
using query::search::align_batch_to_schema;
using query::search::arrow_type_for_iceberg_type;

std::shared_ptr<arrow::RecordBatch> two_rows() {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.AppendValues({1, 2}).ok());
  auto schema = arrow::schema({arrow::field("id", arrow::int64())},
                              arrow::key_value_metadata({"k"}, {"v"}));
  return arrow::RecordBatch::Make(schema, 2, {*b.Finish()});
}

catalog::IcebergField field(std::string name, std::string type,
                            std::optional<common::json::Value> def = std::nullopt,
                            bool required = false) {
  catalog::IcebergField f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.initial_default = std::move(def);
  f.required = required;
  return f;
}

TEST(AlignTest, CompleteBatchIsReturnedAsItIs) {
  auto batch = two_rows();
  std::vector<catalog::IcebergField> fields{field("id", "long")};
  auto out = align_batch_to_schema(batch, fields);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->get(), batch.get());
  EXPECT_EQ(align_batch_to_schema(batch, {})->get(), batch.get());
}

TEST(AlignTest, MissingColumnsGetDefaultsOrNulls) {
  std::vector<catalog::IcebergField> fields{
      field("id", "long"), field("s", "string"), field("l", "long", std::uint64_t{7}),
      field("d", " double ", std::uint64_t{7}), field("i", "int", 1.5),
      field("b", "boolean", true), field("u", "uuid", std::string("x"))};
  auto out = align_batch_to_schema(two_rows(), fields);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& b = **out;
  ASSERT_EQ(b.num_columns(), 7);
  EXPECT_EQ(b.schema()->metadata(), nullptr);
  EXPECT_EQ(b.column(1)->null_count(), 2);
  EXPECT_EQ(b.column(1)->type()->id(), arrow::Type::STRING);
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>(b.column(2))->Value(1), 7);
  EXPECT_EQ(std::static_pointer_cast<arrow::DoubleArray>(b.column(3))->Value(0), 7.0);
  EXPECT_EQ(b.column(4)->null_count(), 2);  // 1.5 is no int
  EXPECT_TRUE(std::static_pointer_cast<arrow::BooleanArray>(b.column(5))->Value(0));
  EXPECT_EQ(std::static_pointer_cast<arrow::StringArray>(b.column(6))->GetString(1), "x");
  EXPECT_TRUE(b.schema()->field(1)->nullable());
}

TEST(AlignTest, MissingColumnsTakeTheTypeTheirFilesStore) {
  // A vector column is fixed-size binary, as every file that has it stores
  // it; its nulls must combine with those files' rows.
  std::vector<catalog::IcebergField> fields{field("id", "long"), field("v", "fixed[16]"),
                                            field("m", "decimal(10, 2)", std::string("1.50"))};
  auto out = align_batch_to_schema(two_rows(), fields);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE((*out)->column(1)->type()->Equals(arrow::fixed_size_binary(16)));
  EXPECT_EQ((*out)->column(1)->null_count(), 2);
  EXPECT_TRUE((*out)->column(2)->type()->Equals(arrow::decimal128(10, 2)));
  EXPECT_EQ((*out)->column(2)->null_count(), 0);
}

TEST(AlignTest, NanosecondTimestampsOfOlderFilesReadInTheSchemasUnit) {
  arrow::TimestampBuilder b(arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), arrow::default_memory_pool());
  ASSERT_TRUE(b.AppendValues({1'700'000'000'123'456'789}).ok());
  ASSERT_TRUE(b.AppendNull().ok());
  auto batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("at", arrow::timestamp(arrow::TimeUnit::NANO, "UTC"))}), 2, {*b.Finish()});
  std::vector<catalog::IcebergField> fields{field("at", "timestamptz"),
                                            field("d", "date", std::string("2022-01-08"))};
  auto out = align_batch_to_schema(batch, fields);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE((*out)->column(0)->type()->Equals(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")));
  EXPECT_EQ(std::static_pointer_cast<arrow::TimestampArray>((*out)->column(0))->Value(0),
            1'700'000'000'123'456);
  EXPECT_TRUE((*out)->column(0)->IsNull(1));
  // An ISO date default is the day number the file format stores.
  EXPECT_EQ(std::static_pointer_cast<arrow::Date32Array>((*out)->column(1))->Value(0), 19000);
}

TEST(AlignTest, RequiredFieldWithoutDefaultFails) {
  std::vector<catalog::IcebergField> fields{field("r", "long", std::nullopt, true)};
  auto out = align_batch_to_schema(two_rows(), fields);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CoreError::Kind::Arrow);
}

// A file's batch: columns (name, field id or 0 for none) of strings.
std::shared_ptr<arrow::RecordBatch> file_batch(
    std::vector<std::pair<std::string, int>> cols) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [name, id] : cols) {
    auto f = arrow::field(name, arrow::utf8());
    if (id > 0) f = f->WithMetadata(arrow::key_value_metadata({"PARQUET:field_id"}, {std::to_string(id)}));
    fields.push_back(f);
    arrow::StringBuilder b;
    EXPECT_TRUE(b.AppendValues({name + "0", name + "1"}).ok());
    arrays.push_back(*b.Finish());
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), 2, arrays);
}

catalog::IcebergField with_id(int id, std::string name, std::string type = "string") {
  auto f = field(std::move(name), std::move(type));
  f.id = id;
  return f;
}

// The column names of a batch and each column's first value ("" for null).
std::vector<std::pair<std::string, std::string>> shape(const arrow::RecordBatch& b) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < b.num_columns(); ++i) {
    auto s = std::dynamic_pointer_cast<arrow::StringArray>(b.column(i));
    out.emplace_back(b.schema()->field(i)->name(),
                     s && s->IsValid(0) ? s->GetString(0) : std::string());
  }
  return out;
}

TEST(AlignTest, ByFieldIdFollowsRenamesAndIgnoresReusedNames) {
  using Shape = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> file;
    std::vector<catalog::IcebergField> schema;
    Shape by_id;
    Shape by_name;
  };
  const std::vector<Case> cases = {
      {"renamed column keeps its data under the new name",
       {{"text", 1}, {"doc", 2}},
       {with_id(1, "text"), with_id(2, "document")},
       {{"text", "text0"}, {"document", "doc0"}},
       {{"text", "text0"}, {"doc", "doc0"}, {"document", ""}}},
      {"a name reused by a new column after a rename is another column",
       {{"text", 1}, {"doc", 2}},
       {with_id(1, "text"), with_id(2, "old_doc"), with_id(3, "doc")},
       {{"text", "text0"}, {"old_doc", "doc0"}, {"doc", ""}},
       {{"text", "text0"}, {"doc", "doc0"}, {"old_doc", ""}}},
      {"ids in another order than the names: the ids decide",
       {{"b", 1}, {"a", 2}},
       {with_id(2, "a"), with_id(1, "b")},
       {{"b", "b0"}, {"a", "a0"}},
       {{"b", "b0"}, {"a", "a0"}}},
      {"a column whose id the schema lacks is left out",
       {{"text", 1}, {"gone", 9}},
       {with_id(1, "text"), with_id(5, "gone")},
       {{"text", "text0"}, {"gone", ""}},
       {{"text", "text0"}, {"gone", "gone0"}}},
      {"columns without ids are matched by name",
       {{"text", 0}, {"doc", 0}},
       {with_id(1, "text"), with_id(2, "doc"), with_id(3, "extra")},
       {{"text", "text0"}, {"doc", "doc0"}, {"extra", ""}},
       {{"text", "text0"}, {"doc", "doc0"}, {"extra", ""}}},
      {"an id match wins over a column that only has the name",
       {{"x", 0}, {"y", 1}},
       {with_id(1, "x")},
       {{"x", "y0"}},
       {{"x", "x0"}, {"y", "y0"}}},
  };
  for (const auto& c : cases) {
    auto batch = file_batch(c.file);
    auto by_id = align_batch_to_schema(batch, c.schema, true);
    ASSERT_TRUE(by_id) << c.what << ": " << by_id.error().to_string();
    EXPECT_EQ(shape(**by_id), c.by_id) << c.what;
    auto by_name = align_batch_to_schema(batch, c.schema, false);
    ASSERT_TRUE(by_name) << c.what;
    EXPECT_EQ(shape(**by_name), c.by_name) << c.what;
  }
  // A batch whose ids and names already fit is returned as it is.
  auto fits = file_batch({{"text", 1}, {"doc", 2}});
  std::vector<catalog::IcebergField> schema{with_id(1, "text"), with_id(2, "doc")};
  EXPECT_EQ(align_batch_to_schema(fits, schema, true)->get(), fits.get());
}

TEST(AlignTest, TypeNames) {
  EXPECT_TRUE(arrow_type_for_iceberg_type("integer")->Equals(arrow::int32()));
  EXPECT_TRUE(arrow_type_for_iceberg_type("timestamptz")
                  ->Equals(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")));
  EXPECT_TRUE(arrow_type_for_iceberg_type("fixed")->Equals(arrow::binary()));
  EXPECT_TRUE(arrow_type_for_iceberg_type("fixed[16]")->Equals(arrow::utf8()));
  EXPECT_TRUE(arrow_type_for_iceberg_type("decimal(10, 2)")->Equals(arrow::utf8()));
  EXPECT_TRUE(arrow_type_for_iceberg_type("\xC2\xA0time\n")->Equals(arrow::time64(arrow::TimeUnit::MICRO)));
}

}  // namespace
