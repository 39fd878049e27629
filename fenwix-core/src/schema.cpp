#include "fenwix/core/schema.h"

#include <array>

#include "fenwix/core/spellings.h"

namespace fenwix::core {

namespace json = common::json;
using json::JsonResult;
using json::JsonStatus;
using json::Reader;
using json::RecordReader;
using json::RecordShape;
using json::Writer;

VectorStoragePolicy VectorStoragePolicy::new_(std::string column_name, std::uint32_t dim,
                                              Metric metric) {
  VectorStoragePolicy p;
  p.column_name = std::move(column_name);
  p.dim = dim;
  p.metric = metric;
  return p;
}

// ---------------------------------------------------------------------------
// Writers.

void write_pq_config_json(Writer& w, const PQConfig& pq) {
  w.begin_object();
  w.key("num_subvectors");
  w.unsigned_integer(pq.num_subvectors);
  w.key("bits_per_code");
  w.unsigned_integer(pq.bits_per_code);
  w.key("train_sample_size");
  w.unsigned_integer(pq.train_sample_size);
  w.end_object();
}

void write_ivf_pq_config_json(Writer& w, const IvfPqConfig& c) {
  w.begin_object();
  w.key("nlist");
  w.unsigned_integer(c.nlist);
  w.key("nprobe");
  w.unsigned_integer(c.nprobe);
  w.key("pq_m");
  w.unsigned_integer(c.pq_m);
  w.key("pq_k");
  w.unsigned_integer(c.pq_k);
  w.key("max_iter");
  w.unsigned_integer(c.max_iter);
  w.key("residual");
  w.boolean(c.residual);
  w.end_object();
}

void write_embedding_model_json(Writer& w, const EmbeddingModelInfo& m) {
  w.begin_object();
  w.key("name");
  w.string(m.name);
  if (m.version) {
    w.key("version");
    w.string(*m.version);
  }
  if (m.dim) {
    w.key("dim");
    w.unsigned_integer(*m.dim);
  }
  if (m.metric) {
    w.key("metric");
    write_enum_json(w, *m.metric);
  }
  w.end_object();
}

void write_partition_defs_json(Writer& w, std::span<const PartitionDef> defs) {
  w.begin_array();
  for (const auto& d : defs) {
    w.begin_object();
    w.key("column");
    w.string(d.column);
    w.key("transform");
    w.string(d.transform);
    w.key("column_type");
    w.string(d.column_type);
    w.end_object();
  }
  w.end_array();
}

namespace {
void optional_u32(Writer& w, const std::optional<std::uint32_t>& v) {
  if (v) {
    w.unsigned_integer(*v);
  } else {
    w.null();
  }
}
}  // namespace

void write_vector_storage_policy_json(Writer& w, const VectorStoragePolicy& p) {
  w.begin_object();
  w.key("column_name");
  w.string(p.column_name);
  w.key("dim");
  w.unsigned_integer(p.dim);
  w.key("metric");
  write_enum_json(w, p.metric);
  w.key("precision");
  write_enum_json(w, p.precision);
  w.key("pq");
  if (p.pq) {
    write_pq_config_json(w, *p.pq);
  } else {
    w.null();
  }
  w.key("keep_raw_for_reranking");
  w.boolean(p.keep_raw_for_reranking);
  w.key("pre_normalize");
  w.boolean(p.pre_normalize);
  w.key("hnsw_m");
  optional_u32(w, p.hnsw_m);
  w.key("hnsw_ef_construction");
  optional_u32(w, p.hnsw_ef_construction);
  w.key("ivf_residual");
  w.boolean(p.ivf_residual);
  if (p.embedding_model) {
    w.key("embedding_model");
    write_embedding_model_json(w, *p.embedding_model);
  }
  if (p.modality) {
    w.key("modality");
    write_enum_json(w, *p.modality);
  }
  if (p.partition_by) {
    w.key("partition_by");
    w.string(*p.partition_by);
  }
  if (p.partition_column_type) {
    w.key("partition_column_type");
    w.string(*p.partition_column_type);
  }
  if (!p.partition_fields.empty()) {
    w.key("partition_fields");
    write_partition_defs_json(w, p.partition_fields);
  }
  w.end_object();
}

void write_vector_storage_policies_json(Writer& w, std::span<const VectorStoragePolicy> policies) {
  w.begin_array();
  for (const auto& p : policies) write_vector_storage_policy_json(w, p);
  w.end_array();
}

void write_vector_storage_policies_json(std::span<const VectorStoragePolicy> policies,
                                        std::string& out) {
  Writer w(out);
  write_vector_storage_policies_json(w, policies);
}

// ---------------------------------------------------------------------------
// Readers.

namespace {

JsonResult<std::optional<std::uint32_t>> read_opt_u32(Reader& r) {
  return json::read_nullable(r, [](Reader& rr) { return rr.read_u32(); });
}

constexpr std::uint64_t bits(std::initializer_list<int> idx) {
  std::uint64_t m = 0;
  for (int i : idx) m |= std::uint64_t{1} << i;
  return m;
}

constexpr std::array<std::string_view, 3> kPqFields = {"num_subvectors", "bits_per_code",
                                                       "train_sample_size"};
const RecordShape kPqShape{"PQConfig", kPqFields, bits({0, 1, 2}), 3};

constexpr std::array<std::string_view, 6> kIvfOrder = {"nlist", "nprobe", "pq_m",
                                                       "pq_k", "max_iter", "residual"};
const RecordShape kIvfShape{"IvfPqConfig", kIvfOrder, bits({0, 1, 2, 3, 4}), 5};

constexpr std::array<std::string_view, 4> kModelFields = {"name", "version", "dim", "metric"};
const RecordShape kModelShape{"EmbeddingModelInfo", kModelFields, bits({0}), 1};

constexpr std::array<std::string_view, 3> kPartFields = {"column", "transform", "column_type"};
const RecordShape kPartShape{"PartitionDef", kPartFields, bits({0, 1, 2}), 3};

constexpr std::array<std::string_view, 15> kPolicyFields = {
    "column_name", "dim",          "metric",        "precision",      "pq",
    "keep_raw_for_reranking",      "pre_normalize", "hnsw_m",         "hnsw_ef_construction",
    "ivf_residual", "embedding_model", "modality",  "partition_by",   "partition_column_type",
    "partition_fields"};
const RecordShape kPolicyShape{"VectorStoragePolicy", kPolicyFields, bits({0, 1, 2, 3, 5}), 6};

JsonResult<PQConfig> read_pq_config(Reader& r) {
  const auto field = [&r](PQConfig& c, std::size_t f) -> JsonStatus {
    switch (f) {
      case 0: FX_JSON_ASSIGN(c.num_subvectors, r.read_u64()); break;
      case 1: FX_JSON_ASSIGN(c.bits_per_code, r.read_u8()); break;
      case 2: FX_JSON_ASSIGN(c.train_sample_size, r.read_u64()); break;
    }
    return {};
  };
  return json::read_record<PQConfig>(r, kPqShape, field);
}

JsonResult<IvfPqConfig> read_ivf_pq_config(Reader& r) {
  const auto field = [&r](IvfPqConfig& c, std::size_t f) -> JsonStatus {
    switch (f) {
      case 0: FX_JSON_ASSIGN(c.nlist, r.read_u64()); break;
      case 1: FX_JSON_ASSIGN(c.nprobe, r.read_u64()); break;
      case 2: FX_JSON_ASSIGN(c.pq_m, r.read_u64()); break;
      case 3: FX_JSON_ASSIGN(c.pq_k, r.read_u64()); break;
      case 4: FX_JSON_ASSIGN(c.max_iter, r.read_u64()); break;
      case 5: FX_JSON_ASSIGN(c.residual, r.read_bool()); break;
    }
    return {};
  };
  return json::read_record<IvfPqConfig>(r, kIvfShape, field);
}

JsonResult<EmbeddingModelInfo> read_embedding_model(Reader& r) {
  const auto field = [&r](EmbeddingModelInfo& m, std::size_t f) -> JsonStatus {
    switch (f) {
      case 0: FX_JSON_ASSIGN(m.name, r.read_string()); break;
      case 1: FX_JSON_ASSIGN(m.version, json::read_nullable_string(r)); break;
      case 2: FX_JSON_ASSIGN(m.dim, read_opt_u32(r)); break;
      case 3: FX_JSON_ASSIGN(m.metric, read_optional_enum_json<Metric>(r)); break;
    }
    return {};
  };
  return json::read_record<EmbeddingModelInfo>(r, kModelShape, field);
}

JsonResult<PartitionDef> read_partition_def(Reader& r) {
  const auto field = [&r](PartitionDef& d, std::size_t f) -> JsonStatus {
    switch (f) {
      case 0: FX_JSON_ASSIGN(d.column, r.read_string()); break;
      case 1: FX_JSON_ASSIGN(d.transform, r.read_string()); break;
      case 2: FX_JSON_ASSIGN(d.column_type, r.read_string()); break;
    }
    return {};
  };
  return json::read_record<PartitionDef>(r, kPartShape, field);
}

template <class T, class F>
JsonResult<std::vector<T>> read_list(Reader& r, F&& read_one) {
  std::vector<T> out;
  auto s = json::read_array(r, "a sequence", [&](Reader& rr) -> JsonStatus {
    auto v = read_one(rr);
    if (!v) return std::unexpected(std::move(v).error());
    out.push_back(std::move(*v));
    return {};
  });
  if (!s) return std::unexpected(std::move(s).error());
  return out;
}

}  // namespace

JsonResult<VectorStoragePolicy> read_vector_storage_policy(Reader& r) {
  const auto field = [&r](VectorStoragePolicy& p, std::size_t f) -> JsonStatus {
    switch (f) {
      case 0: FX_JSON_ASSIGN(p.column_name, r.read_string()); break;
      case 1: FX_JSON_ASSIGN(p.dim, r.read_u32()); break;
      case 2: FX_JSON_ASSIGN(p.metric, read_enum_json<Metric>(r)); break;
      case 3: FX_JSON_ASSIGN(p.precision, read_enum_json<Precision>(r)); break;
      case 4: FX_JSON_ASSIGN(p.pq, read_opt_pq_config(r)); break;
      case 5: FX_JSON_ASSIGN(p.keep_raw_for_reranking, r.read_bool()); break;
      case 6: FX_JSON_ASSIGN(p.pre_normalize, r.read_bool()); break;
      case 7: FX_JSON_ASSIGN(p.hnsw_m, read_opt_u32(r)); break;
      case 8: FX_JSON_ASSIGN(p.hnsw_ef_construction, read_opt_u32(r)); break;
      case 9: FX_JSON_ASSIGN(p.ivf_residual, r.read_bool()); break;
      case 10: FX_JSON_ASSIGN(p.embedding_model, read_opt_embedding_model(r)); break;
      case 11: FX_JSON_ASSIGN(p.modality, read_optional_enum_json<Modality>(r)); break;
      case 12: FX_JSON_ASSIGN(p.partition_by, json::read_nullable_string(r)); break;
      case 13: FX_JSON_ASSIGN(p.partition_column_type, json::read_nullable_string(r)); break;
      case 14: FX_JSON_ASSIGN(p.partition_fields, read_partition_def_list(r)); break;
    }
    return {};
  };
  return json::read_record<VectorStoragePolicy>(r, kPolicyShape, field);
}

JsonResult<std::optional<PQConfig>> read_opt_pq_config(Reader& r) {
  return json::read_nullable(r, read_pq_config);
}

JsonResult<std::optional<IvfPqConfig>> read_opt_ivf_pq_config(Reader& r) {
  return json::read_nullable(r, read_ivf_pq_config);
}

JsonResult<std::optional<EmbeddingModelInfo>> read_opt_embedding_model(Reader& r) {
  return json::read_nullable(r, read_embedding_model);
}

JsonResult<std::vector<PartitionDef>> read_partition_def_list(Reader& r) {
  return read_list<PartitionDef>(r, read_partition_def);
}

JsonResult<std::vector<VectorStoragePolicy>> deserialize_vector_storage_policy_list(Reader& r) {
  return read_list<VectorStoragePolicy>(r, read_vector_storage_policy);
}

JsonResult<std::optional<std::vector<VectorStoragePolicy>>>
deserialize_opt_vector_storage_policy_list(Reader& r) {
  return json::read_nullable(r, deserialize_vector_storage_policy_list);
}

JsonResult<std::vector<PartitionDef>> parse_partition_defs_json(std::string_view text) {
  return json::read_document(text, read_partition_def_list);
}

JsonResult<std::vector<VectorStoragePolicy>> parse_vector_storage_policies_json(
    std::string_view text) {
  return json::read_document(text, deserialize_vector_storage_policy_list);
}

}  // namespace fenwix::core
