#include "fenwix/catalog/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "common/log.h"
#include "fenwix/catalog/manifest_list.h"

namespace fenwix::catalog {
namespace {

std::string hex(const Bytes& b) {
  std::string out;
  for (auto c : b) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

std::string meta_text(const AvroContainer& c, std::string_view key) {
  const auto* v = c.meta(key);
  return v ? std::string(v->begin(), v->end()) : "<none>";
}

TEST(ManifestPartition, PartEncodingTable) {
  struct Case {
    std::optional<std::string_view> part;
    const char* type;
    const char* bytes;
  } cases[] = {
      {"42", "integer", "02 54"},
      {"42", "int", "02 54"},
      {"x42", "int", "00"},
      {std::nullopt, "int", "00"},
      {"", "string", "02 00"},  // the value "", not null
      {"", "long", "00"},
      {"+7", "long", "02 0E"},
      {"-1", "long", "02 01"},
      {"+-1", "long", "00"},
      {"2147483648", "int", "00"},
      {"2147483648", "long", "02 80 80 80 80 10"},
      {"9223372036854775808", "long", "00"},
      {" 1", "int", "00"},
      {"eu", "string", "02 04 65 75"},
      {"2024-01-01", "date", "02 14 32 30 32 34 2D 30 31 2D 30 31"},
  };
  for (const auto& c : cases) {
    Bytes out;
    encode_partition_part(c.part, c.type, out);
    EXPECT_EQ(hex(out), c.bytes) << (c.part ? *c.part : "<none>") << " as " << c.type;
  }
}

TEST(ManifestSchema, PartitionRecordFromSpec) {
  auto plain = manifest_entry_schema(std::nullopt);
  EXPECT_EQ(plain.size(), 3425u - 48u + std::string_view(R"({"type":"record","name":"r102","fields":[]})").size());
  EXPECT_NE(plain.find(R"({"type":"record","name":"r102","fields":[]})"), std::string::npos);
  PartitionSpec spec{1, {{"region", "identity", "date", 1, 1000},
                         {"n\"x", "identity", "integer", 2, 1001},
                         {"big", "identity", "long", 3, 1002}}};
  auto s = manifest_entry_schema(spec);
  EXPECT_NE(s.find(R"({"type":"record","name":"r102","fields":[{"name":"region","type":["null","string"],"default":null,"field-id":1000},{"name":"n_x22x","type":["null","int"],"default":null,"field-id":1001},{"name":"big","type":["null","long"],"default":null,"field-id":1002}]})"),
            std::string::npos)
      << s;
  EXPECT_TRUE(AvroSchema::parse(s));
}

TEST(DataManifestWriter, EmptyCommitAndMetadataPairs) {
  PartitionSpec spec{3, {{"p", "identity", "string", 1, 1000}}};
  const char* specs = R"([{"spec-id":0,"fields":[]},{"spec-id":3,"fields":[{"name":"p"}]}])";
  for (auto [version, expect] : {std::pair{1, "2"}, std::pair{2, "2"}, std::pair{3, "3"}}) {
    auto bytes = write_data_manifest({}, 1, 2, "{\"s\":1}", specs, static_cast<std::uint8_t>(version), spec);
    EXPECT_EQ(bytes[4], 0x10);  // eight metadata entries
    auto c = read_avro_container(bytes);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_TRUE(c->records.empty());
    EXPECT_EQ(meta_text(*c, "format-version"), expect);
    EXPECT_EQ(meta_text(*c, "schema"), "{\"s\":1}");
    EXPECT_EQ(meta_text(*c, "schema-id"), "0");
    EXPECT_EQ(meta_text(*c, "partition-spec"), R"([{"name":"p"}])");
    EXPECT_EQ(meta_text(*c, "partition-spec-id"), "3");
    EXPECT_EQ(meta_text(*c, "content"), "data");
    EXPECT_NE(c->schema_text.find("\"field-id\":1000"), std::string::npos);
    // Header only: ends with the sync marker.
    EXPECT_TRUE(std::equal(std::begin(kManifestSyncMarker), std::end(kManifestSyncMarker),
                           bytes.end() - 16));
  }
  auto c = read_avro_container(write_data_manifest({}, 1, 2, "{}", "[]", 2, std::nullopt));
  EXPECT_EQ(meta_text(*c, "partition-spec-id"), "0");
}

TEST(DataManifestWriter, StatisticsMaps) {
  auto stats_of = [](std::optional<std::string> stats) {
    DataFileEntry e;
    e.file_path = "p";
    e.column_stats = std::move(stats);
    std::vector<DataFileEntry> entries{e};
    auto c = read_avro_container(write_data_manifest(entries, 1, 1, "{}", "[]", 2, std::nullopt));
    EXPECT_TRUE(c);
    return c->records[0].field("data_file")->children;
  };
  auto keys = [](const AvroValue& map_field) {
    std::vector<std::int64_t> out;
    const auto& v = map_field.resolved();
    for (const auto& item : v.children) out.push_back(item.field("key")->integer);
    return out;
  };
  // data_file field positions: 6 column_sizes, 7 value_counts, 8 null_value_counts,
  // 9 nan_value_counts, 10 lower_bounds, 11 upper_bounds.
  auto f = stats_of(R"({"5":{"value_count":1,"null_count":0,"column_size":9,"extra":true},
                         "-1":{"value_count":2,"null_count":1,"column_size":8,"lower_bound_b64":"AAE="},
                         "12":{"value_count":3,"null_count":2,"column_size":7,"lower_bound_b64":"AAE","upper_bound_b64":null}})");
  EXPECT_EQ(keys(f[6]), (std::vector<std::int64_t>{-1, 5, 12}));
  EXPECT_EQ(keys(f[8]), (std::vector<std::int64_t>{-1, 5, 12}));
  EXPECT_EQ(f[9].branch, 0u);
  EXPECT_EQ(keys(f[10]), (std::vector<std::int64_t>{-1}));
  EXPECT_EQ(f[10].resolved().children[0].field("value")->text, std::string("\0\1", 2));
  EXPECT_EQ(f[11].branch, 0u);
  // Unusable statistics give null maps, never a failed commit.
  for (const char* bad : {"{}", "[]", R"({"x":{"value_count":1,"null_count":0,"column_size":1}})",
                          R"({"1":{"value_count":1,"null_count":0}})",
                          R"({"1":{"value_count":1,"null_count":0,"column_size":1,"column_size":1}})",
                          R"({"1":{"value_count":1.5,"null_count":0,"column_size":1}})",
                          R"({"1":{"value_count":1,"null_count":0,"column_size":1}} x)"}) {
    auto g = stats_of(bad);
    for (int i = 6; i <= 11; ++i) EXPECT_EQ(g[static_cast<std::size_t>(i)].branch, 0u) << bad;
  }
}

TEST(DataManifestWriter, NonFiniteRadiusDroppedWithWarning) {
  common::log::CaptureSink sink;
  DataFileEntry e = DataFileEntry::deferred("s3://t/a.parquet", 1, 1, std::vector<float>{1},
                                            std::numeric_limits<float>::quiet_NaN(), "v", 1);
  e.extra_vector_indexes.push_back({"img", 1, 0, 0, std::nullopt, -std::numeric_limits<float>::infinity()});
  std::vector<DataFileEntry> entries{e};
  auto c = read_avro_container(write_data_manifest(entries, 1, 1, "{}", "[]", 2, std::nullopt));
  ASSERT_TRUE(c);
  auto ext = c->records[0].field("data_file")->field("key_metadata")->resolved().text;
  EXPECT_EQ(ext.find("\"radius\":"), ext.find("\"radius\":null"));
  auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "fenwix_catalog::avro_manifest");
  EXPECT_EQ(events[0].level, common::log::Level::Warn);
  EXPECT_EQ(events[0].message,
            "dropping non-finite radius (NaN) for s3://t/a.parquet: cannot round-trip through JSON "
            "key_metadata");
  EXPECT_EQ(events[1].message,
            "dropping non-finite radius (-inf) for s3://t/a.parquet col=img: cannot round-trip "
            "through JSON key_metadata");
}

TEST(DataManifestWriter, UnparsableIntegerPartitionIsWarnedAbout) {
  common::log::CaptureSink sink;
  DataFileEntry e;
  e.file_path = "a.parquet";
  e.partition_value = "x42\x1f" "eu";
  std::vector<DataFileEntry> entries{e};
  PartitionSpec spec{1, {{"n", "identity", "integer", 1, 1000}, {"r", "identity", "string", 2, 1001}}};
  auto c = read_avro_container(write_data_manifest(entries, 1, 1, "{}", "[]", 2, spec));
  ASSERT_TRUE(c);
  const auto& part = *c->records[0].field("data_file")->field("partition");
  EXPECT_EQ(part.children[0].branch, 0u);
  EXPECT_EQ(part.children[1].resolved().text, "eu");
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].message,
            "fenwix: partition value 'x42' of a.parquet is not a valid integer for field n; written as null");
}

// A composite value reads back byte for byte, empty parts included.
TEST(DataManifestWriter, PartitionValuesRoundTripByteForByte) {
  PartitionSpec spec{1, {{"region", "identity", "string", 1, 1000}, {"day", "identity", "string", 2, 1001}}};
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases{
      {"eu\x1f", "eu\x1f"}, {"eu\x1f" "7", "eu\x1f" "7"}, {"\x1f" "7", "\x1f" "7"}, {"\x1f", "\x1f"},
      {"eu", "eu"}, {std::nullopt, std::nullopt}};
  for (const auto& [value, want] : cases) {
    DataFileEntry e = DataFileEntry::deferred("a.parquet", 1, 1, std::vector<float>{1}, 0.0f, "v", 1);
    e.partition_value = value;
    std::vector<DataFileEntry> entries{e};
    auto back = read_data_manifest(write_data_manifest(entries, 1, 1, "{}", "[]", 2, spec), {});
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0].partition_value, want) << value.value_or("(none)");
  }
}

TEST(DeleteManifestWriter, RecordBytes) {
  std::vector<EqualityDeleteFile> files{{"a", {1, 3}, 2, 3, 0, "AVRO"}, {"b", {}, 1, 1, 0}};
  auto bytes = write_delete_manifest(files, 7, 4);
  auto c = read_avro_container(bytes);
  ASSERT_TRUE(c);
  EXPECT_EQ(meta_text(*c, "content"), "deletes");
  EXPECT_EQ(meta_text(*c, "format-version"), "2");
  EXPECT_EQ(meta_text(*c, "schema"), R"({"schema-id":0,"type":"struct","fields":[]})");
  // status 1, snapshot 7, seq 4, file seq 4, content 2, "a", "AVRO", counts 2 and 3,
  // eight nulls, equality ids [1, 3], sort order null, first row id null.
  auto record_a = "02 02 0E 02 08 02 08 04 02 61 08 41 56 52 4F 04 06 00 00 00 00 00 00 00 00 02 04 "
                  "02 06 00 00 00";
  EXPECT_NE(hex(bytes).find(record_a), std::string::npos);
  EXPECT_NE(hex(bytes).find("02 62 0E 50 41 52 51 55 45 54 02 02 00 00 00 00 00 00 00 00 02 00 00 00"),
            std::string::npos);
  auto back = read_delete_manifest(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], (EqualityDeleteFile{"a", {1, 3}, 2, 3, 4, "AVRO"}));
  EXPECT_EQ((*back)[1].file_format, "PARQUET");
  EXPECT_EQ((*back)[1].equality_ids, std::vector<std::int32_t>{});
  // A data manifest holds no delete files.
  EXPECT_TRUE(read_delete_manifest(write_data_manifest({}, 1, 1, "{}", "[]", 2, std::nullopt))->empty());
}

TEST(ManifestList, WriteAndRead) {
  std::vector<ManifestListItem> items{{"a.avro", 100, 0}, {"b.avro", 200, 0}, {"c.avro", 300, 1}};
  auto bytes = write_manifest_list(items, 7, 3, 50);
  auto c = read_avro_container(bytes);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->metadata.size(), 2u);
  ASSERT_EQ(c->records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = c->records[i];
    EXPECT_EQ(r.field("sequence_number")->integer, 3);
    EXPECT_EQ(r.field("min_sequence_number")->integer, 3);
    EXPECT_EQ(r.field("added_snapshot_id")->integer, 7);
    EXPECT_EQ(r.field("added_data_files_count")->integer, 1);
    EXPECT_EQ(r.field("added_rows_count")->integer, i == 2 ? 50 : 0);
    EXPECT_TRUE(r.field("partitions")->children.empty());
  }
  auto refs = read_manifest_list(bytes);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 3u);
  EXPECT_EQ((*refs)[2].manifest_path, "c.avro");
  EXPECT_EQ((*refs)[2].content, 1);
  EXPECT_EQ((*refs)[2].manifest_length, 300);
  auto empty = write_manifest_list({}, 7, 3, 0);
  EXPECT_EQ(empty[4], 0x04);
  EXPECT_TRUE(read_manifest_list(empty)->empty());
  EXPECT_FALSE(read_manifest_list(Bytes{'x'}));
  // A carried manifest keeps the numbers of its own list record.
  std::vector<ManifestListItem> carried{{"old", 5, 0, 1, 1, 99}, {"new", 6, 0}};
  auto kept = read_manifest_list(write_manifest_list(carried, 7, 3, 0));
  EXPECT_EQ((*kept)[0].sequence_number, 1);
  EXPECT_EQ((*kept)[0].min_sequence_number, 1);
  EXPECT_EQ((*kept)[0].added_snapshot_id, 99);
  EXPECT_EQ((*kept)[1].sequence_number, 3);
  EXPECT_EQ((*kept)[1].added_snapshot_id, 7);
  // A single item gets the added-row count.
  std::vector<ManifestListItem> one{{"a", 1, 0}};
  auto single = read_avro_container(write_manifest_list(one, 1, 1, 9));
  EXPECT_EQ(single->records[0].field("added_rows_count")->integer, 9);
}

}  // namespace
}  // namespace fenwix::catalog
