#include <gtest/gtest.h>

#include <arrow/api.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include "fenwix/catalog/schema_change.h"
#include "fenwix/parquet/reader.h"
#include "fenwix/parquet/writer.h"
#include "fenwix/query/writer/field_ids.h"

namespace {

using namespace fenwix;
using common::json::Value;
using query::FieldIdPlan;

catalog::IcebergField table_field(std::int32_t id, std::string name, std::string type) {
  catalog::IcebergField f;
  f.id = id;
  f.name = std::move(name);
  f.type = std::move(type);
  return f;
}

std::shared_ptr<arrow::Schema> nested_schema() {
  return arrow::schema(
      {arrow::field("text", arrow::utf8()), arrow::field("category", arrow::utf8()),
       arrow::field("nums", arrow::list(arrow::int64())),
       arrow::field("m", arrow::struct_({arrow::field("a", arrow::int32()),
                                         arrow::field("b", arrow::list(arrow::utf8()))}))});
}

core::VectorStoragePolicy vector_policy() {
  core::VectorStoragePolicy p;
  p.column_name = "embedding";
  p.dim = 4;
  p.precision = core::Precision::F16;
  return p;
}

std::vector<std::pair<std::string, std::int64_t>> ids_of(const Value::Array& fields) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& f : fields) {
    const auto& id = f.as_object()->at("id");
    out.emplace_back(*f.as_object()->at("name").as_string(),
                     std::holds_alternative<std::uint64_t>(id.data)
                         ? static_cast<std::int64_t>(std::get<std::uint64_t>(id.data))
                         : std::get<std::int64_t>(id.data));
  }
  return out;
}

TEST(FieldIdPlan, NumbersNewColumnsAsTheCommitsMergeDoes) {
  // A partitioned table: its partition column has id 1 before any batch.
  const std::vector<catalog::IcebergField> table{table_field(1, "category", "string")};
  FieldIdPlan plan(table, 1);
  plan.assign(*nested_schema());
  EXPECT_EQ(plan.vector_id(vector_policy()), 9);
  using Ids = std::vector<std::pair<std::string, std::int32_t>>;
  EXPECT_EQ(plan.used(), (Ids{{"text", 2}, {"category", 1}, {"nums", 3}, {"m", 5}, {"embedding", 9}}));

  // The catalog's merge of the commit's schema gives exactly these ids,
  // nested ones included.
  const auto update = plan.schema_update();
  EXPECT_EQ(update.last_column_id, 9);
  Value::Array current{Value(Value::Object{{"id", Value(std::uint64_t{1})},
                                           {"name", Value(std::string("category"))},
                                           {"required", Value(false)},
                                           {"type", Value(std::string("string"))}})};
  auto merged = catalog::merge_writer_schema(current, 1, update.fields, nullptr);
  EXPECT_EQ(ids_of(merged.fields), (std::vector<std::pair<std::string, std::int64_t>>{
                                       {"category", 1}, {"text", 2}, {"nums", 3}, {"m", 5},
                                       {"embedding", 9}}));
  EXPECT_EQ(merged.last_column_id, 9);
  for (std::size_t i = 1; i < merged.fields.size(); ++i)
    EXPECT_EQ(common::json::to_string(merged.fields[i]),
              common::json::to_string(update.fields[i == 1 ? 0 : i]));
}

TEST(FieldIdPlan, FilesCarryTopLevelAndNestedIds) {
  FieldIdPlan plan({}, 0);
  auto schema = nested_schema();
  arrow::ArrayVector cols;
  for (const auto& f : schema->fields()) cols.push_back(*arrow::MakeArrayOfNull(f->type(), 2));
  auto batch = arrow::RecordBatch::Make(schema, 2, cols);
  auto annotated = plan.annotate(*batch);
  const std::vector<std::vector<float>> vectors(2, std::vector<float>(4, 0.5f));
  auto file = fenwix::parquet::write_vector_parquet(vector_policy(), *annotated, vectors, {},
                                            fenwix::parquet::TableFieldIds{plan.vector_id(vector_policy())});
  ASSERT_TRUE(file) << file.error().to_string();

  auto md = fenwix::parquet::read_parquet_metadata(file->bytes);
  ASSERT_TRUE(md);
  const auto* root = (*md)->schema()->group_node();
  ASSERT_EQ(root->field_count(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(root->field(i)->field_id(), std::vector<int>({1, 2, 3, 5, 9})[i]);
  // nums: list > element; m: a, b > list > element.
  const auto& nums = static_cast<const ::parquet::schema::GroupNode&>(*root->field(2));
  const auto& nums_list = static_cast<const ::parquet::schema::GroupNode&>(*nums.field(0));
  EXPECT_EQ(nums_list.field(0)->field_id(), 4);
  const auto& m = static_cast<const ::parquet::schema::GroupNode&>(*root->field(3));
  EXPECT_EQ(m.field(0)->field_id(), 6);
  EXPECT_EQ(m.field(1)->field_id(), 7);
  const auto& b_list = static_cast<const ::parquet::schema::GroupNode&>(
      *static_cast<const ::parquet::schema::GroupNode&>(*m.field(1)).field(0));
  EXPECT_EQ(b_list.field(0)->field_id(), 8);

  auto read = fenwix::parquet::read_vector_parquet(file->bytes, "embedding");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(read->table_field_ids);
  EXPECT_EQ(read->vector_field_id, std::optional<std::int32_t>(9));
}

TEST(FieldIdPlan, RebasesOnlyWhileItHasNumberedNothingOfItsOwn) {
  const std::vector<catalog::IcebergField> opened{table_field(1, "text", "string"),
                                                  table_field(2, "embedding", "fixed[8]")};
  const std::vector<catalog::IcebergField> later{table_field(1, "text", "string"),
                                                 table_field(2, "embedding", "fixed[8]"),
                                                 table_field(3, "p", "string")};
  const auto text_only = arrow::schema({arrow::field("text", arrow::utf8())});
  const auto with_q = arrow::schema({arrow::field("text", arrow::utf8()), arrow::field("q", arrow::utf8())});

  FieldIdPlan plan(opened, 2);
  plan.assign(*text_only);
  EXPECT_FALSE(plan.lacks(*text_only, "embedding"));
  EXPECT_TRUE(plan.lacks(*with_q, "embedding"));
  ASSERT_TRUE(plan.rebase(later, 3));
  plan.assign(*with_q);
  using Ids = std::vector<std::pair<std::string, std::int32_t>>;
  EXPECT_EQ(plan.used(), (Ids{{"text", 1}, {"q", 4}}));
  // q is numbered now: a newer schema cannot renumber what files carry.
  EXPECT_FALSE(plan.rebase(later, 9));
  EXPECT_EQ(plan.used(), (Ids{{"text", 1}, {"q", 4}}));

  // A schema that renamed a column already written is not taken either.
  FieldIdPlan renamed(opened, 2);
  renamed.assign(*text_only);
  const std::vector<catalog::IcebergField> body{table_field(1, "body", "string")};
  EXPECT_FALSE(renamed.rebase(body, 2));
  EXPECT_EQ(renamed.used(), (Ids{{"text", 1}}));
}

}  // namespace
