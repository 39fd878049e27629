// Fuzz target for the record readers: any input ends in a record or an
// error, and every record read writes back to a text that reads to the same
// record (policies lose only partition_value, which is never read).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/panic.h"
#include "fenwix/core/field_stats.h"
#include "fenwix/core/index_job.h"
#include "fenwix/core/schema.h"

using namespace fenwix::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto j = IndexJobRecord::from_json(text)) {
    const std::string out = j->to_json();
    auto again = IndexJobRecord::from_json(out);
    FX_ASSERT(again && *again == *j, "job record does not round-trip: {}", out);
  }
  if (auto ps = parse_vector_storage_policies_json(text)) {
    std::string out;
    write_vector_storage_policies_json(*ps, out);
    auto again = parse_vector_storage_policies_json(out);
    FX_ASSERT(again && *again == *ps, "policies do not round-trip: {}", out);
  }
  if (auto m = read_field_stats_map_json(text)) {
    const std::string out = write_field_stats_map_json(*m);
    auto again = read_field_stats_map_json(out);
    FX_ASSERT(again && *again == *m, "field stats do not round-trip: {}", out);
  }
  (void)parse_partition_defs_json(text);
  return 0;
}

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  IndexJobRecord j;
  j.id = "i";
  j.status = "queued";
  j.ivf_config = IvfPqConfig{1, 2, 3, 4, 5, true};
  auto p = VectorStoragePolicy::new_("e", 4, Metric::Cosine);
  p.pq = PQConfig{1, 8, 100};
  p.embedding_model = EmbeddingModelInfo{"m", "v", 4, Metric::Euclidean};
  p.modality = Modality::Text;
  p.partition_fields = {{"a", "truncate[2]", "int"}};
  j.multi_policies = std::vector{p};
  out->push_back(j.to_json());
  out->push_back("[\"i\",\"t\",\"f\",{\"ivf-pq\":null},[1,2,3,4,5],\"queued\",1,2,3,4,null,true,[[\"c\",4,\"Cosine\",\"F16\",null,true]],null]");
  out->push_back("{\"-1\":{\"value_count\":1,\"null_count\":0,\"column_size\":9,\"lower_bound_b64\":\"AA==\"},\"7\":[1,2,3]}");
  out->push_back("[{\"column\":\"a\",\"transform\":\"identity\",\"column_type\":\"string\"}]");
}
