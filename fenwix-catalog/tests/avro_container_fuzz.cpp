// Feeds arbitrary bytes to every reader of Avro files: the container reader
// and the manifest, manifest-list and equality-delete decoders on top of it
// (the last also reads Parquet equality-delete files).
// Seeds are valid files of each kind, so mutations reach the record decoder.
#include <cstdint>
#include <string>
#include <vector>

#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/equality_delete.h"
#include "fenwix/catalog/manifest.h"
#include "fenwix/catalog/manifest_list.h"

using namespace fenwix::catalog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)read_avro_container(bytes);
  (void)read_data_manifest(bytes);
  (void)read_manifest_list(bytes);
  (void)read_delete_manifest(bytes);
  (void)read_equality_delete_file(bytes);
  return 0;
}

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  auto add = [&](const Bytes& b) { out->emplace_back(b.begin(), b.end()); };
  std::vector<float> c{1, 2};
  auto e = DataFileEntry::indexed("s3://b/a.parquet", 3, 4, c, 0.5f, "v", 1, 2, 2, {});
  e.partition_value = "x\x1f" "5";
  e.column_stats = R"({"1":{"value_count":1,"null_count":0,"column_size":3,"lower_bound_b64":"AA=="}})";
  std::vector<DataFileEntry> entries{e, e};
  PartitionSpec spec{1, {{"p", "identity", "string", 1, 1000}, {"q", "identity", "long", 2, 1001}}};
  add(write_data_manifest(entries, 1, 2, "{}", "[]", 2, spec));
  std::vector<EqualityDeleteFile> dels{{"a", {1, 3}, 2, 3, 0}};
  add(write_delete_manifest(dels, 1, 2));
  std::vector<ManifestListItem> items{{"a.avro", 100, 0}, {"b.avro", 200, 1}};
  add(write_manifest_list(items, 7, 3, 50));
  items[0].partition_spec_id = 1;
  items[0].counts = ManifestCounts{1, 2, 3, 4, 5, 6};
  items[0].partitions = summarize_partitions(entries, spec);
  add(write_manifest_list(items, 7, 3, 50));
  std::vector<std::string> values{"1.5", "2"};
  add(*write_equality_delete_avro("c", 1, "double", values));
  // Parquet equality-delete files, told apart by their magic.
  add(*write_equality_delete_file("c", 1, "double", values));
  add(*write_equality_delete_file("s", 2, "string", values));
}
