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

TEST(AlignTest, RequiredFieldWithoutDefaultFails) {
  std::vector<catalog::IcebergField> fields{field("r", "long", std::nullopt, true)};
  auto out = align_batch_to_schema(two_rows(), fields);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CoreError::Kind::Arrow);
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
