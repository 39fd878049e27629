#include "fenwix/catalog/new_table.h"

#include <gtest/gtest.h>

#include <regex>

#include "fenwix/catalog/catalog_provider.h"

namespace fenwix::catalog {
namespace {

namespace json = common::json;

core::VectorStoragePolicy policy() {
  return core::VectorStoragePolicy::new_("embedding", 384, Metric::Cosine);
}

IcebergMetadata make(const core::VectorStoragePolicy& p, std::uint8_t version = 2,
                     std::vector<core::PartitionDef> parts = {},
                     std::optional<std::string> type = std::nullopt,
                     std::vector<TableColumn> columns = {}) {
  auto m = new_table_metadata("s3://b/t", p, version, type, parts, columns);
  EXPECT_TRUE(m) << m.error().to_string();
  return *m;
}

std::string compact(const std::vector<json::Value>& list) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& v : list) w.value(v);
  w.end_array();
  return out;
}

TEST(NewTable, PlainPolicyCaseC) {
  auto m = make(policy());
  EXPECT_EQ(m.properties, (StringMap{{"fenwix.format-version", "1"},
                                     {"fenwix.vector-column", "embedding"},
                                     {"fenwix.vector-dim", "384"},
                                     {"fenwix.vector-metric", "cosine"},
                                     {"fenwix.vector-precision", "f16"}}));
  EXPECT_EQ(m.format_version, 2);
  EXPECT_EQ(compact(m.schemas), R"([{"fields":[],"schema-id":0,"type":"struct"}])");
  EXPECT_EQ(compact(m.partition_specs), R"([{"fields":[],"spec-id":0}])");
  EXPECT_EQ(compact(m.sort_orders), R"([{"fields":[],"order-id":0}])");
  EXPECT_EQ(m.default_spec_id, 0);
  EXPECT_EQ(m.last_partition_id, 999);
  EXPECT_EQ(m.last_column_id, 0);
  EXPECT_FALSE(m.current_snapshot_id);
  EXPECT_TRUE(std::regex_match(m.table_uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << m.table_uuid;
  EXPECT_NE(make(policy()).table_uuid, m.table_uuid);
  EXPECT_GT(m.last_updated_ms, 1'700'000'000'000);
}

TEST(NewTable, OptionalProperties) {
  auto p = policy();
  p.metric = Metric::NormalizedCosine;
  p.precision = Precision::I8;
  p.hnsw_m = 16;
  p.hnsw_ef_construction = 0;
  p.pre_normalize = true;
  p.embedding_model = core::EmbeddingModelInfo{"mini", "v2", 384, Metric::DotProduct};
  p.modality = Modality::Image;
  p.column_name = "pic";
  auto m = make(p);
  EXPECT_EQ(m.properties.at("fenwix.vector-metric"), "normalizedcosine");
  EXPECT_EQ(m.properties.at("fenwix.vector-precision"), "i8");
  EXPECT_EQ(m.properties.at("fenwix.hnsw-m"), "16");
  EXPECT_EQ(m.properties.at("fenwix.hnsw-ef-construction"), "0");
  EXPECT_EQ(m.properties.at("fenwix.pre-normalize"), "true");
  EXPECT_EQ(m.properties.at("fenwix.embedding-model"), "mini@v2");
  EXPECT_EQ(m.properties.at("fenwix.embedding-model-dim"), "384");
  EXPECT_EQ(m.properties.at("fenwix.embedding-model-metric"), "dotproduct");
  EXPECT_EQ(m.properties.at("fenwix.modality-pic"), "image");
  p.embedding_model = core::EmbeddingModelInfo{"mini", std::nullopt, std::nullopt, std::nullopt};
  p.pre_normalize = false;
  auto n = make(p);
  EXPECT_EQ(n.properties.at("fenwix.embedding-model"), "mini");
  EXPECT_FALSE(n.properties.contains("fenwix.embedding-model-dim"));
  EXPECT_FALSE(n.properties.contains("fenwix.embedding-model-metric"));
  EXPECT_FALSE(n.properties.contains("fenwix.pre-normalize"));
}

TEST(NewTable, FormatVersions) {
  for (int v : {0, 1, 2}) EXPECT_EQ(make(policy(), static_cast<std::uint8_t>(v)).format_version, 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(make(policy(), 3).format_version, 3);
  // Every feature works on version 3 tables: nothing to warn about.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto four = new_table_metadata("s3://b/t", policy(), 4, std::nullopt, {});
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().to_string(), "unsupported format version: 4");
}

TEST(NewTable, PartitionShapes) {
  auto p = policy();
  p.partition_by = "tenant";
  auto b = make(p);
  EXPECT_EQ(compact(b.schemas),
            R"([{"fields":[{"id":1,"name":"tenant","required":false,"type":"string"}],"schema-id":0,"type":"struct"}])");
  EXPECT_EQ(compact(b.partition_specs),
            R"([{"fields":[],"spec-id":0},{"fields":[{"field-id":1000,"name":"tenant","source-id":1,"transform":"identity"}],"spec-id":1}])");
  EXPECT_EQ(b.default_spec_id, 1);
  EXPECT_EQ(b.last_partition_id, 1000);
  EXPECT_EQ(b.last_column_id, 1);
  EXPECT_EQ(b.properties.at("fenwix.partition-by"), "tenant");
  EXPECT_NE(compact(make(p, 2, {}, "long").schemas).find(R"("type":"long")"), std::string::npos);

  std::vector<core::PartitionDef> parts{{"region", "identity", "string"}, {"day", "truncate[3]", "int"}};
  auto a = make(p, 2, parts);
  EXPECT_EQ(compact(a.partition_specs),
            R"([{"fields":[],"spec-id":0},{"fields":[{"field-id":1000,"name":"region","source-id":1,"transform":"identity"},{"field-id":1001,"name":"day","source-id":2,"transform":"truncate[3]"}],"spec-id":1}])");
  EXPECT_EQ(a.last_partition_id, 1001);
  EXPECT_EQ(a.last_column_id, 2);
  EXPECT_EQ(a.properties.at("fenwix.partition-by"), "tenant");

  auto loaded = current_schema_and_spec(a);
  ASSERT_TRUE(loaded.partition_spec);
  EXPECT_EQ(loaded.partition_spec->spec_id, 1);
  EXPECT_EQ(loaded.partition_spec->fields[1].source_type, "int");
  EXPECT_EQ(loaded.partition_spec->fields[1].transform, "truncate[3]");
  EXPECT_FALSE(current_schema_and_spec(make(policy())).partition_spec);

  // A transform the writer cannot compute makes no table.
  for (const char* t : {"weird[3]", "bucket[16]", "day"}) {
    auto refused = new_table_metadata("/t", p, 2, std::nullopt, {{"day", t, "int"}});
    ASSERT_FALSE(refused) << t;
    EXPECT_NE(refused.error().to_string().find("is not supported"), std::string::npos);
  }
}

TEST(NewTable, TwoPartitionFieldsOnOneColumn) {
  std::vector<core::PartitionDef> parts{{"ts", "identity", "long"}, {"ts", "truncate[16]", "long"},
                                        {"ts", "truncate[16]", "long"}};
  auto m = make(policy(), 2, parts);
  EXPECT_EQ(compact(m.schemas),
            R"([{"fields":[{"id":1,"name":"ts","required":false,"type":"long"}],"schema-id":0,"type":"struct"}])");
  EXPECT_EQ(compact({m.partition_specs[1]}),
            R"([{"fields":[{"field-id":1000,"name":"ts","source-id":1,"transform":"identity"},{"field-id":1001,"name":"ts_truncate_16","source-id":1,"transform":"truncate[16]"},{"field-id":1002,"name":"ts_truncate_16_2","source-id":1,"transform":"truncate[16]"}],"spec-id":1}])");
  EXPECT_EQ(m.last_column_id, 1);
  EXPECT_EQ(m.last_partition_id, 1002);
}

TEST(NewTable, ColumnsGetTheirParquetFieldIds) {
  auto p = policy();
  p.precision = Precision::F32;
  std::vector<core::PartitionDef> parts{{"tenant", "identity", "string"}, {"day", "identity", "int"}};
  std::vector<TableColumn> cols{{"id", "long", true}, {"tenant", "string", false}};
  auto m = make(p, 2, parts, std::nullopt, cols);
  auto loaded = current_schema_and_spec(m);
  ASSERT_EQ(loaded.schema_fields.size(), 4u);
  EXPECT_EQ(loaded.schema_fields[0].name, "id");
  EXPECT_TRUE(loaded.schema_fields[0].required);
  EXPECT_EQ(loaded.schema_fields[2].name, "embedding");
  EXPECT_EQ(loaded.schema_fields[2].id, 3);
  EXPECT_EQ(loaded.schema_fields[2].type, "fixed[1536]");
  EXPECT_EQ(loaded.schema_fields[3].name, "day");
  EXPECT_EQ(loaded.partition_spec->fields[0].source_id, 2);
  EXPECT_EQ(loaded.partition_spec->fields[1].source_id, 4);
  EXPECT_EQ(m.last_column_id, 4);
  EXPECT_EQ(vector_column_type(768, Precision::F16), "fixed[1536]");
  EXPECT_EQ(vector_column_type(7, Precision::I8), "fixed[7]");
}

TEST(LoadedTable, ReadsTheCurrentSchemaAndSpec) {
  auto m = parse_metadata_json(std::string_view(R"({
    "format-version": 2, "table-uuid": "u", "location": "/t", "last-updated-ms": 1,
    "current-schema-id": 1, "default-spec-id": 2, "current-snapshot-id": 5,
    "properties": {"a": "b"},
    "schemas": [{"schema-id": 0, "fields": [{"id": 9, "name": "old", "type": "int"}]},
                {"schema-id": 1.0, "fields": []},
                {"schema-id": 1, "fields": [
                  {"id": 1, "name": "a", "required": true, "type": "long", "write-default": 3},
                  {"id": 2, "type": "string"},
                  {"id": 3, "name": "s", "type": {"type": "struct", "fields": []}},
                  {"id": 4, "name": "n", "initial-default": null},
                  {"id": 4294967297, "name": "big", "required": "yes", "type": "int"}]}],
    "partition-specs": [{"spec-id": 2, "fields": [
        {"source-id": 1, "field-id": 1000, "name": "a"},
        {"source-id": 77, "field-id": 1001, "name": "ghost", "transform": "bucket[4]"},
        {"source-id": 1, "name": "no-field-id"}]}],
    "statistics": [{"snapshot-id": 5, "statistics-path": "first", "file-size-in-bytes": 1, "file-footer-size-in-bytes": 1},
                   {"snapshot-id": 4, "statistics-path": "other", "file-size-in-bytes": 1, "file-footer-size-in-bytes": 1},
                   {"snapshot-id": 5, "statistics-path": "later", "file-size-in-bytes": 1, "file-footer-size-in-bytes": 1}]
  })"));
  ASSERT_TRUE(m) << m.error().to_string();
  auto t = current_schema_and_spec(*m);
  EXPECT_EQ(t.statistics_path, "later");
  EXPECT_EQ(t.properties.at("a"), "b");
  ASSERT_EQ(t.schema_fields.size(), 4u);
  EXPECT_EQ(t.schema_fields[0].write_default, json::Value(std::uint64_t{3}));
  EXPECT_TRUE(t.schema_fields[0].required);
  EXPECT_EQ(t.schema_fields[1].type, R"({"fields":[],"type":"struct"})");
  EXPECT_EQ(t.schema_fields[2].type, "null");
  EXPECT_FALSE(t.schema_fields[2].initial_default);
  EXPECT_EQ(t.schema_fields[3].id, 1);  // low 32 bits
  EXPECT_FALSE(t.schema_fields[3].required);
  ASSERT_TRUE(t.partition_spec);
  ASSERT_EQ(t.partition_spec->fields.size(), 2u);
  EXPECT_EQ(t.partition_spec->fields[0].transform, "identity");
  EXPECT_EQ(t.partition_spec->fields[0].source_type, "long");
  EXPECT_EQ(t.partition_spec->fields[1].source_type, "string");

  m->current_schema_id = 7;
  m->current_snapshot_id.reset();
  auto none = current_schema_and_spec(*m);
  EXPECT_TRUE(none.schema_fields.empty());
  EXPECT_FALSE(none.statistics_path);
}

// A backend that supplies only the required operations.
class FakeCatalog : public CatalogProvider {
 public:
  mutable std::optional<SchemaChange> seen;
  Status create_table(const TableIdent&, const CreateTableRequest&) const override { return {}; }
  Result<LoadedTable> load_table(const TableIdent&) const override { return LoadedTable{}; }
  Result<std::int64_t> commit_snapshot(const TableIdent&, SnapshotCommit&&) const override {
    return 0;
  }
  Result<std::vector<DataFileEntry>> list_files(const TableIdent&,
                                                std::optional<std::int64_t>) const override {
    return std::vector<DataFileEntry>{};
  }
  Status drop_table(const TableIdent&) const override { return {}; }
  bool reclaims_retired_files() const override { return true; }
  bool supports_deferred_writes() const override { return true; }
  Result<std::int32_t> evolve_schema(const TableIdent&, SchemaChange&& change) const override {
    seen = std::move(change);
    return 4;
  }
  Result<std::vector<EqualityDeleteFile>> list_equality_delete_files(
      const TableIdent&, std::optional<std::int64_t>) const override {
    return std::vector<EqualityDeleteFile>{};
  }
};

class RawCatalog : public FakeCatalog {
 public:
  Result<IcebergMetadata> load_raw_metadata(const TableIdent&) const override {
    IcebergMetadata m;
    for (std::int64_t id : {3, 1, 2}) m.snapshots.push_back(IcebergSnapshot{.snapshot_id = id});
    return m;
  }
};

TEST(CatalogProvider, DefaultBodies) {
  FakeCatalog c;
  auto raw = c.load_raw_metadata(TableIdent::new_("x", "y"));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().to_string(),
            "catalog error: load_raw_metadata not supported by this catalog backend");
  auto snaps = c.list_snapshots(TableIdent{});
  ASSERT_FALSE(snaps);
  EXPECT_EQ(snaps.error().to_string(), raw.error().to_string());

  RawCatalog r;
  auto listed = r.list_snapshots(TableIdent{});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].snapshot_id, 3);
  EXPECT_EQ((*listed)[2].snapshot_id, 2);

  auto p = core::VectorStoragePolicy::new_("img", 512, Metric::Cosine);
  EXPECT_EQ(*c.add_vector_column(TableIdent{}, p), 4);
  ASSERT_TRUE(c.seen);
  EXPECT_EQ(c.seen->properties, (std::unordered_map<std::string, std::string>{
                                    {"fenwix.dim-img", "512"},
                                    {"fenwix.metric-img", "cosine"},
                                    {"fenwix.precision-img", "f16"}}));
  ASSERT_EQ(c.seen->new_columns.size(), 1u);
  const auto& col = c.seen->new_columns[0];
  EXPECT_EQ(col.name, "img");
  EXPECT_EQ(col.iceberg_type, "fixed[1024]");
  EXPECT_FALSE(col.required);
  EXPECT_FALSE(col.initial_default || col.write_default);
  EXPECT_EQ(col.doc, "Vector column img dim=512 metric=Cosine");
  EXPECT_TRUE(c.seen->renames.empty());

  p.metric = Metric::NormalizedCosine;
  p.pre_normalize = true;
  p.hnsw_m = 8;
  p.hnsw_ef_construction = 100;
  auto change = vector_column_change(p);
  EXPECT_EQ(change.properties.at("fenwix.metric-img"), "normalizedcosine");
  EXPECT_EQ(change.properties.at("fenwix.pre-normalize-img"), "true");
  EXPECT_EQ(change.properties.at("fenwix.hnsw-m-img"), "8");
  EXPECT_EQ(change.properties.at("fenwix.hnsw-ef-construction-img"), "100");
  EXPECT_EQ(change.new_columns[0].doc, "Vector column img dim=512 metric=NormalizedCosine");
}

TEST(CatalogProvider, EncodePathSegment) {
  EXPECT_EQ(encode_path_segment("my table"), "my%20table");
  EXPECT_EQ(encode_path_segment("a/b"), "a%2Fb");
  EXPECT_EQ(encode_path_segment("é"), "%C3%A9");
  EXPECT_EQ(encode_path_segment("Az09-._~"), "Az09-._~");
  EXPECT_EQ(encode_path_segment("%"), "%25");
  EXPECT_EQ(encode_path_segment(""), "");
}

}  // namespace
}  // namespace fenwix::catalog
