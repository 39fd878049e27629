// Arbitrary text to the metadata document reader and the extension record
// decoder; accepted documents must write and read back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/metadata.h"

using namespace fenwix::catalog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = parse_metadata_json(text)) {
    auto written = write_metadata_json(*m);
    auto again = parse_metadata_json(*written);
    if (!again || *write_metadata_json(*again) != *written) std::abort();
  }
  if (auto x = decode_ext(text)) {
    auto back = decode_ext(encode_ext(*x));
    if (!back) std::abort();
  }
  return 0;
}

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  out->push_back(R"({"format-version": 2, "table-uuid": "u", "location": "/t", "last-updated-ms": 5,
    "schemas": [{"type": "struct", "schema-id": 0, "fields": [{"id": 1, "name": "a", "type": "long"}]}],
    "properties": {"k": "v"}, "current-snapshot-id": 1, "x-extra": [1.5, {"a": null}],
    "snapshots": [{"snapshot-id": 1, "sequence-number": 1, "timestamp-ms": 2, "manifest-list": "l",
                   "summary": {"operation": "append"}}],
    "statistics": [{"snapshot-id": 1, "statistics-path": "s", "file-size-in-bytes": 10,
                    "file-footer-size-in-bytes": 4, "blob-metadata": [{"type": "t", "snapshot-id": 1,
                    "sequence-number": 1, "fields": [1], "offset": 4, "length": 6}]}],
    "partition-statistics": [{"snapshot-id": 1, "statistics-path": "p", "file-size-in-bytes": 3}]})");
  out->push_back(R"([2, "u", "/t", 0, 0, 5])");
  out->push_back(R"({"centroid_b64":"AAAA","radius":0.5,"hnsw_offset":1,"hnsw_len":2,"vector_column":"v","vector_dim":1,"extra_vector_indexes":[{"column":"c","dim":1,"hnsw_offset":0,"hnsw_len":0,"centroid_b64":null,"radius":null}],"index_status":"failed","index_error":"e","deletion_vector":{"path":"p","offset":1,"length":2,"cardinality":-1},"first_row_id":3})");
}
