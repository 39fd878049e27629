// Prints texts written by the JSON writer and the record writers, for the
// Python tests that check them with the json and base64 modules. One sample
// per line: name, TAB, base64 of the written text, TAB, base64 of the
// sample's input (the original string, a double's "%a" form, or bound bytes).
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "fenwix/core/field_stats.h"
#include "fenwix/core/index_job.h"
#include "fenwix/core/schema.h"

using namespace fenwix::core;
namespace json = common::json;

namespace {

void emit(const std::string& name, const std::string& text, const std::string& input = "") {
  std::printf("%s\t%s\t%s\n", name.c_str(), common::base64_encode(text).c_str(),
              common::base64_encode(input).c_str());
}

VectorStoragePolicy full_policy() {
  auto p = VectorStoragePolicy::new_("v\"ec\\\x01\xC3\xA9\xF0\x9F\x98\x80", 4294967295u, Metric::DotProduct);
  p.precision = Precision::I8;
  p.pq = PQConfig{8, 255, 18446744073709551615u};
  p.hnsw_m = 16;
  p.hnsw_ef_construction = 200;
  p.embedding_model = EmbeddingModelInfo{"m", "v2", 384, Metric::NormalizedCosine};
  p.modality = Modality::Image;
  p.partition_by = "day";
  p.partition_column_type = "long";
  p.partition_fields = {{"day", "truncate[10]", "long"}};
  return p;
}

}  // namespace

int main() {
  {
    std::string out;
    const std::vector<VectorStoragePolicy> ps = {VectorStoragePolicy::new_("embedding", 4, Metric::Cosine)};
    write_vector_storage_policies_json(ps, out);
    emit("policy_new", out);
  }
  {
    std::string out;
    const std::vector<VectorStoragePolicy> ps = {full_policy(), VectorStoragePolicy::new_("b", 1, Metric::Euclidean)};
    write_vector_storage_policies_json(ps, out);
    emit("policy_full", out);
  }
  {
    IndexJobRecord j;
    j.id = "i";
    j.table = "ns.t";
    j.file_path = "data/x.parquet";
    j.algorithm = IndexAlgorithm::IvfPq;
    j.ivf_config = IvfPqConfig{256, 8, 16, 256, 25, true};
    j.status = "queued";
    j.progress = 255;
    j.attempts = 4294967295u;
    j.created_at = 0;
    j.updated_at = 18446744073709551615u;
    j.error = "line\nbreak\ttab";
    j.multi_policies = std::vector{full_policy()};
    emit("job", j.to_json());
    IndexJobRecord empty;
    empty.status = "queued";
    emit("job_new", empty.to_json());
  }
  {
    const std::string lo("\x00", 1), hi("\xFF\xFE", 2), three("abc");
    FieldStatsMap m;
    m[10] = FieldStats{3, 1, 4294967296LL * 2, common::base64_encode(lo), common::base64_encode(three)};
    m[2] = FieldStats{0, 0, 0, std::nullopt, common::base64_encode(hi)};
    m[-1] = FieldStats{9223372036854775807LL, 0, -9223372036854775807LL - 1, {}, {}};
    emit("field_stats", write_field_stats_map_json(m), lo + "|" + hi + "|" + three);
    emit("field_stats_empty", write_field_stats_map_json({}));
  }
  {
    // Every byte below 0x80 and some UTF-8 text, as a string.
    std::string all;
    for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    all = std::string("\0", 1) + all + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF";
    std::string out;
    json::Writer(out).string(all);
    emit("string", out, all);
  }
  const double doubles[] = {0.0, -0.0, 100.0, 1.5, 0.1, 1e20, 1e21, 1e-7, 5e-324, 2.2250738585072014e-308,
                            std::numeric_limits<double>::max(), 18446744073709551616.0, 123456789.125,
                            1.0 / 3.0, -2.5e-10};
  for (double d : doubles) {
    std::string out;
    json::Writer(out).number(d);
    char hex[64];
    std::snprintf(hex, sizeof hex, "%a", d);
    emit("double", out, hex);
  }
  {
    std::string out;
    json::Writer w(out, json::Writer::Style::Pretty);
    auto v = json::parse("{\"b\":[1,{\"x\":[]},{}],\"a\":-5,\"c\":\"s\"}");
    w.value(*v);
    emit("pretty", out);
  }
  return 0;
}
