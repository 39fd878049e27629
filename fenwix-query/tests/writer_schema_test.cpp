#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "fenwix/query/writer/schema.h"

namespace fenwix::query {
namespace {

using common::json::Value;

std::string type_text(const std::shared_ptr<arrow::DataType>& t) {
  std::int32_t next = 0;
  return common::json::to_string(arrow_type_to_iceberg_type(*t, next));
}

TEST(IcebergSchema, TypeMappingTable) {
  struct Row {
    std::shared_ptr<arrow::DataType> type;
    std::string iceberg;
  };
  const std::vector<Row> rows = {
      {arrow::boolean(), R"("boolean")"},
      {arrow::int8(), R"("int")"},
      {arrow::uint16(), R"("int")"},
      {arrow::int32(), R"("int")"},
      {arrow::int64(), R"("long")"},
      {arrow::uint32(), R"("long")"},
      {arrow::uint64(), R"("long")"},
      {arrow::float16(), R"("float")"},
      {arrow::float32(), R"("float")"},
      {arrow::float64(), R"("double")"},
      {arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), R"("timestamptz")"},
      {arrow::timestamp(arrow::TimeUnit::MICRO), R"("timestamp")"},
      {arrow::date32(), R"("date")"},
      {arrow::date64(), R"("date")"},
      {arrow::time64(arrow::TimeUnit::MICRO), R"("time")"},
      {arrow::fixed_size_binary(16), R"("fixed[16]")"},
      {arrow::utf8(), R"("string")"},
      {arrow::large_utf8(), R"("string")"},
      {arrow::decimal128(38, 10), R"x("decimal(38, 10)")x"},
      {arrow::decimal256(20, -2), R"x("decimal(20, -2)")x"},
      {arrow::binary(), R"("binary")"},
      {arrow::large_binary(), R"("binary")"},
      {arrow::dictionary(arrow::int32(), arrow::utf8()), R"("binary")"},
      {arrow::null(), R"("binary")"},
      {arrow::duration(arrow::TimeUnit::SECOND), R"("binary")"},
      {arrow::list(arrow::field("item", arrow::int32(), false)),
       R"({"element":"int","element-id":1,"element-required":true,"type":"list"})"},
      {arrow::map(arrow::utf8(), arrow::int64()),
       R"({"key":"string","key-id":1,"type":"map","value":"long","value-id":2,"value-required":false})"},
  };
  for (const auto& r : rows) EXPECT_EQ(type_text(r.type), r.iceberg) << r.type->ToString();
}

TEST(IcebergSchema, MapChildrenFoundByName) {
  auto entries = [](const char* k, const char* v) {
    return arrow::map(arrow::utf8(), arrow::field(v, arrow::int32(), false), false)
        ->field(0)
        ->WithType(arrow::struct_({arrow::field(k, arrow::utf8(), false),
                                   arrow::field(v, arrow::int32(), false)}));
  };
  auto as_map = [&](const char* k, const char* v) {
    return std::make_shared<arrow::MapType>(entries(k, v));
  };
  const std::string kv = type_text(as_map("key", "value"));
  EXPECT_EQ(kv, R"({"key":"string","key-id":1,"type":"map","value":"int","value-id":2,"value-required":true})");
  EXPECT_EQ(type_text(as_map("keys", "values")), kv);
  EXPECT_EQ(type_text(as_map("k", "v")),
            R"({"key":"binary","key-id":1,"type":"map","value":"binary","value-id":2,"value-required":false})");
}

TEST(IcebergSchema, PositionalAndDepthFirstIds) {
  // a Int32, b List<Int32>, c Struct<x Utf8, y List<Int64>>.
  auto schema = arrow::schema(
      {arrow::field("a", arrow::int32(), false), arrow::field("b", arrow::list(arrow::int32())),
       arrow::field("c", arrow::struct_({arrow::field("x", arrow::utf8(), false),
                                          arrow::field("y", arrow::list(arrow::int64()))}))});
  auto policy = core::VectorStoragePolicy::new_("a", 4, Metric::Cosine);  // present: not appended
  auto out = arrow_schema_to_iceberg_json(*schema, policy, {});
  EXPECT_EQ(out.last_column_id, 7);
  EXPECT_EQ(common::json::to_string(Value(out.fields)),
            R"([{"id":1,"name":"a","required":false,"type":"int"},)"
            R"({"id":2,"name":"b","required":false,"type":{"element":"int","element-id":4,"element-required":false,"type":"list"}},)"
            R"({"id":3,"name":"c","required":false,"type":{"fields":[{"id":5,"name":"x","required":true,"type":"string"},)"
            R"({"id":6,"name":"y","required":false,"type":{"element":"long","element-id":7,"element-required":false,"type":"list"}}],"type":"struct"}}])");
  EXPECT_EQ(out.name_mapping,
            R"([{"field-id":1,"names":["a"]},{"field-id":2,"names":["b"]},{"field-id":3,"names":["c"]}])");
}

TEST(IcebergSchema, MissingVectorColumnsAreAppended) {
  auto schema = arrow::schema({arrow::field("chunk_text", arrow::utf8()),
                               arrow::field("tags", arrow::list(arrow::utf8()))});
  auto policy = core::VectorStoragePolicy::new_("embedding", 768, Metric::Cosine);  // F16
  auto img = core::VectorStoragePolicy::new_("img", 512, Metric::DotProduct);
  img.precision = core::Precision::F32;
  const std::vector<core::VectorStoragePolicy> extra = {img};
  auto out = arrow_schema_to_iceberg_json(*schema, policy, extra);
  ASSERT_EQ(out.fields.size(), 4u);
  EXPECT_EQ(common::json::to_string(out.fields[2]),
            R"({"id":3,"name":"embedding","required":false,"type":"fixed[1536]"})");
  EXPECT_EQ(common::json::to_string(out.fields[3]),
            R"({"id":4,"name":"img","required":false,"type":"fixed[2048]"})");
  // Nested ids start after every top-level one.
  EXPECT_NE(common::json::to_string(out.fields[1]).find(R"("element-id":5)"), std::string::npos);
  EXPECT_EQ(out.last_column_id, 5);
}

TEST(IcebergSchema, PartitionValueTransforms) {
  auto p = core::VectorStoragePolicy::new_("e", 4, Metric::Cosine);
  EXPECT_EQ(transform_partition_value(p, std::nullopt), std::nullopt);
  EXPECT_EQ(transform_partition_value(p, std::string("raw\x1fvalue")), "raw\x1fvalue");
  p.partition_fields = {{"n", "truncate[10]", "long"}, {"s", "identity", "string"}};
  EXPECT_EQ(transform_partition_value(p, std::string("123\x1f" "abc")), "120\x1f" "abc");
  EXPECT_EQ(transform_partition_value(p, std::string("-3")), "-10\x1f");  // a missing part is empty
  EXPECT_EQ(transform_partition_value(p, std::string("5\x1f" "x\x1f" "extra")), "0\x1fx");
}

}  // namespace
}  // namespace fenwix::query
