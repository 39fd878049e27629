// iceberg_files_tool: drives the catalog's file codecs for the Python interop tests:
//   write-samples DIR          every kind of Avro file the catalog writes
//   read-data-manifest FILE [SEQ SNAPSHOT]   entries as JSON (inherited values)
//   read-manifest-list FILE    manifest refs as JSON
//   read-delete-manifest FILE [SEQ]          equality-delete files as JSON
//   read-eq-delete FILE        (column, value) pairs as JSON
//   rewrite-metadata FILE      parses a metadata document and prints it as written here
//   make-table DIR DATAFILE ROWS SIZE [VERSION]  a one-snapshot table over one data file
//   new-table FILE [PARTITION_BY]            the document of a new table
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/equality_delete.h"
#include "fenwix/catalog/manifest.h"
#include "fenwix/catalog/manifest_list.h"
#include "fenwix/catalog/metadata.h"
#include "fenwix/catalog/new_table.h"
#include "fenwix/core/schema.h"

using namespace fenwix;
using namespace fenwix::catalog;
namespace json = common::json;

namespace {

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto s = ss.str();
  return Bytes(s.begin(), s.end());
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, std::string_view text) {
  write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

int die(const CoreError& e) {
  std::cerr << e.to_string() << "\n";
  return 1;
}

template <class T>
void opt(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.key(key);
  if (!v) {
    w.null();
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(*v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(*v);
  } else if constexpr (std::is_signed_v<T>) {
    w.integer(*v);
  } else {
    w.unsigned_integer(*v);
  }
}

void print_entry(json::Writer& w, const DataFileEntry& e) {
  w.begin_object();
  w.key("file_path");
  w.string(e.file_path);
  w.key("record_count");
  w.unsigned_integer(e.record_count);
  w.key("file_size_in_bytes");
  w.unsigned_integer(e.file_size_in_bytes);
  w.key("sequence_number");
  w.integer(e.sequence_number);
  opt(w, "snapshot_id", e.snapshot_id);
  opt(w, "partition_value", e.partition_value);
  opt(w, "first_row_id", e.first_row_id);
  opt(w, "centroid_b64", e.centroid_b64);
  opt(w, "radius", e.radius ? std::optional<double>(*e.radius) : std::nullopt);
  opt(w, "hnsw_offset", e.hnsw_offset);
  opt(w, "hnsw_len", e.hnsw_len);
  opt(w, "vector_column", e.vector_column);
  opt(w, "batch_id", e.batch_id);
  w.key("index_status");
  w.string(index_status_name(e.index_status));
  opt(w, "extension_error", e.extension_error);
  w.key("deletion_vector");
  if (e.deletion_vector) {
    w.begin_object();
    w.key("path");
    w.string(e.deletion_vector->path);
    w.key("cardinality");
    w.integer(e.deletion_vector->cardinality);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

core::VectorStoragePolicy sample_policy() {
  auto p = core::VectorStoragePolicy::new_("embedding", 4, Metric::Cosine);
  p.precision = Precision::F32;
  return p;
}

int write_samples(const std::string& dir) {
  PartitionSpec spec{1, {{"region", "identity", "string", 1, 1000},
                         {"bucket", "identity", "int", 2, 1001},
                         {"odd-name", "identity", "long", 3, 1002}}};
  std::vector<float> centroid{0.5f, -1.0f, 2.0f, 0.0f};
  auto a = DataFileEntry::indexed("s3://b/t/data/a.parquet", 10, 1000, centroid, 0.75f,
                                  "embedding", 4, 120, 4, {});
  a.partition_value = "eu\x1f" "42\x1f" "7";
  a.column_stats =
      R"({"12":{"value_count":10,"null_count":0,"column_size":99},"-1":{"value_count":1,"null_count":1,"column_size":2,"lower_bound_b64":"AAE=","upper_bound_b64":"AAE"},"5":{"value_count":3,"null_count":0,"column_size":7,"upper_bound_b64":"/w=="}})";
  a.first_row_id = 100;
  a.batch_id = "batch-1";
  ExtraVectorIndex img{"img", 2, 500, 60, encode_f32s_base64(std::vector<float>{1, 2}),
                       std::numeric_limits<float>::infinity()};
  auto b = DataFileEntry::deferred("s3://b/t/data/b.parquet", 5, 500, centroid,
                                   std::numeric_limits<float>::quiet_NaN(), "embedding", 4);
  b.extra_vector_indexes.push_back(img);
  b.partition_value = "us";
  std::vector<DataFileEntry> entries{a, b};
  const char* schema = R"({"type":"struct","schema-id":0,"fields":[]})";
  const char* specs = R"([{"spec-id":0,"fields":[]},{"spec-id":1,"fields":[{"name":"region","transform":"identity","source-id":1,"field-id":1000}]}])";
  write_file(dir + "/data-manifest.avro", write_data_manifest(entries, 77, 3, schema, specs, 2, spec));
  write_file(dir + "/empty-manifest.avro", write_data_manifest({}, 77, 3, schema, specs, 3, spec));
  write_file(dir + "/unpartitioned-manifest.avro",
             write_data_manifest(entries, 77, 3, schema, "[{\"spec-id\":0,\"fields\":[]}]", 2, std::nullopt));
  std::vector<EqualityDeleteFile> dels{{"s3://b/t/metadata/eq-del-1.avro", {1, 3}, 2, 300, 0, "AVRO"},
                                       {"s3://b/t/metadata/eq-del-2.parquet", {}, 1, 200, 0}};
  write_file(dir + "/delete-manifest.avro", write_delete_manifest(dels, 77, 3));
  std::vector<ManifestListItem> items{{"a.avro", 100, 0}, {"b.avro", 200, 0}, {"c.avro", 300, 1}};
  write_file(dir + "/manifest-list.avro", write_manifest_list(items, 7, 3, 50));
  write_file(dir + "/empty-manifest-list.avro", write_manifest_list({}, 7, 3, 0));
  struct Eq {
    const char* file;
    const char* column;
    const char* type;
    std::vector<std::string> values;
  } eqs[] = {{"eq-int.avro", "id", "integer", {"7", "+8", "-9"}},
             {"eq-double.avro", "score", "double", {"1e3", "NaN", "1.50"}},
             {"eq-float.avro", "f", "float", {"0.1"}},
             {"eq-string.avro", "my-col", "date", {"2024-01-01", "x"}},
             {"eq-empty.avro", "id", "long", {}}};
  for (const auto& e : eqs) {
    auto bytes = write_equality_delete_avro(e.column, 5, e.type, e.values);
    if (!bytes) return die(bytes.error());
    write_file(dir + "/" + e.file, *bytes);
    auto parquet = write_equality_delete_file(e.column, 5, e.type, e.values);
    if (!parquet) return die(parquet.error());
    std::string name = e.file;
    write_file(dir + "/" + name.replace(name.size() - 4, 4, "parquet"), *parquet);
  }
  return 0;
}

int make_table(const std::string& dir, const std::string& data_file, std::uint64_t rows,
               std::uint64_t size, std::uint8_t version) {
  std::vector<TableColumn> columns{{"id", "long", true}, {"chunk_text", "string", false}};
  auto policy = sample_policy();
  core::PartitionDef part{"chunk_text", "identity", "string"};
  std::vector<core::PartitionDef> parts{part};
  auto md = new_table_metadata(dir, policy, version, std::nullopt, parts, columns);
  if (!md) return die(md.error());
  auto loaded = current_schema_and_spec(*md);
  std::vector<float> centroid{0.1f, 0.2f, 0.3f, 0.4f};
  auto e = DataFileEntry::indexed(data_file, rows, size, centroid, 0.5f, "embedding", 4, 10, 4, {});
  e.partition_value = "hello";
  if (version > 2) e.first_row_id = 0;
  std::vector<DataFileEntry> entries{e};
  std::int64_t snapshot_id = 1234567;
  std::string schema_json = json::to_string(md->schemas[0]);
  std::string specs_json;
  {
    json::Writer w(specs_json);
    w.begin_array();
    for (const auto& s : md->partition_specs) w.value(s);
    w.end_array();
  }
  auto manifest = write_data_manifest(entries, snapshot_id, 1, schema_json, specs_json, version,
                                      loaded.partition_spec);
  std::string manifest_path = dir + "/metadata/" + std::to_string(snapshot_id) + "-m0.avro";
  write_file(manifest_path, manifest);
  std::vector<ManifestListItem> items{{manifest_path, static_cast<std::int64_t>(manifest.size()), 0}};
  std::string list_path = dir + "/metadata/snap-" + std::to_string(snapshot_id) + "-1.avro";
  write_file(list_path, write_manifest_list(items, snapshot_id, 1, static_cast<std::int64_t>(rows)));
  IcebergSnapshot snap;
  snap.snapshot_id = snapshot_id;
  snap.sequence_number = 1;
  snap.timestamp_ms = md->last_updated_ms;
  snap.manifest_list = list_path;
  snap.summary = {{"operation", "append"}, {"added-data-files", "1"}};
  snap.schema_id = 0;
  md->snapshots.push_back(snap);
  md->current_snapshot_id = snapshot_id;
  md->last_sequence_number = 1;
  if (version > 2) {
    md->next_row_id = static_cast<std::int64_t>(rows);
    md->snapshots.back().extra["first-row-id"] = json::Value(std::uint64_t{0});
    md->snapshots.back().extra["added-rows"] = json::Value(std::uint64_t{rows});
  }
  auto text = write_metadata_json(*md);
  if (!text) return die(text.error());
  write_file(dir + "/metadata/v1.metadata.json", *text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return 2;
  std::string out;
  json::Writer w(out);
  if (a[0] == "write-samples" && a.size() == 2) return write_samples(a[1]);
  if (a[0] == "make-table" && (a.size() == 5 || a.size() == 6))
    return make_table(a[1], a[2], std::stoull(a[3]), std::stoull(a[4]),
                      a.size() == 6 ? static_cast<std::uint8_t>(std::stoi(a[5])) : 2);
  if (a[0] == "new-table" && a.size() >= 2) {
    auto policy = sample_policy();
    if (a.size() == 3) policy.partition_by = a[2];
    auto md = new_table_metadata("/tmp/t", policy, 2, std::nullopt, {});
    if (!md) return die(md.error());
    write_file(a[1], *write_metadata_json(*md));
    return 0;
  }
  if (a[0] == "read-data-manifest" && a.size() >= 2) {
    ManifestInheritance inherit;
    if (a.size() == 4) inherit = {std::stoll(a[2]), std::stoll(a[3])};
    auto entries = read_data_manifest(read_file(a[1]), inherit);
    if (!entries) return die(entries.error());
    w.begin_array();
    for (const auto& e : *entries) print_entry(w, e);
    w.end_array();
  } else if (a[0] == "read-manifest-list" && a.size() == 2) {
    auto refs = read_manifest_list(read_file(a[1]));
    if (!refs) return die(refs.error());
    w.begin_array();
    for (const auto& r : *refs) {
      w.begin_object();
      w.key("manifest_path");
      w.string(r.manifest_path);
      w.key("content");
      w.integer(r.content);
      opt(w, "sequence_number", r.sequence_number);
      w.end_object();
    }
    w.end_array();
  } else if (a[0] == "read-delete-manifest" && a.size() >= 2) {
    std::optional<std::int64_t> seq;
    if (a.size() == 3) seq = std::stoll(a[2]);
    auto files = read_delete_manifest(read_file(a[1]), seq);
    if (!files) return die(files.error());
    w.begin_array();
    for (const auto& f : *files) {
      w.begin_object();
      w.key("file_path");
      w.string(f.file_path);
      w.key("equality_ids");
      w.begin_array();
      for (auto id : f.equality_ids) w.integer(id);
      w.end_array();
      w.key("record_count");
      w.unsigned_integer(f.record_count);
      w.key("sequence_number");
      w.integer(f.sequence_number);
      w.end_object();
    }
    w.end_array();
  } else if (a[0] == "read-eq-delete" && a.size() == 2) {
    auto pairs = read_equality_delete_file(read_file(a[1]));
    if (!pairs) return die(pairs.error());
    w.begin_array();
    for (const auto& [k, v] : *pairs) {
      w.begin_array();
      w.string(k);
      w.string(v);
      w.end_array();
    }
    w.end_array();
  } else if (a[0] == "rewrite-metadata" && a.size() == 2) {
    auto md = parse_metadata_json(read_file(a[1]));
    if (!md) return die(md.error());
    auto text = write_metadata_json(*md);
    if (!text) return die(text.error());
    out = *text;
  } else {
    return 2;
  }
  std::cout << out << "\n";
  return 0;
}
