// The shared records of a vector column: VectorStoragePolicy and its parts
// (PQConfig, IvfPqConfig, EmbeddingModelInfo, PartitionDef), their defaults
// and their JSON form. The JSON text is stored (index-job records and their
// payloads, create_table's partition list), so member names, their order,
// the omission rules and the accepted forms are fixed:
//   writing: compact, members in declaration order, enumerations by their
//     JSON record spelling (spellings.h);
//   reading: a record is a JSON object or a JSON array of its member values
//     in declaration order; unknown object members are skipped, a repeated
//     member fails, required members are checked after the closing brace.
// Readers return the JSON reader's error (position included) and never a
// partial record; callers wrap it into a CoreError as their layer says.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "fenwix/core/enums.h"

namespace fenwix::core {

struct PQConfig {
  std::uint64_t num_subvectors = 0;
  std::uint8_t bits_per_code = 0;
  std::uint64_t train_sample_size = 0;
  bool operator==(const PQConfig&) const = default;
};

struct IvfPqConfig {
  std::uint64_t nlist = 0;
  std::uint64_t nprobe = 0;
  std::uint64_t pq_m = 0;
  std::uint64_t pq_k = 0;
  std::uint64_t max_iter = 0;
  bool residual = false;
  bool operator==(const IvfPqConfig&) const = default;
};

struct EmbeddingModelInfo {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::uint32_t> dim;
  std::optional<Metric> metric;

  // name, or name@version when a version is present (even an empty one).
  std::string qualified_name() const;
  bool operator==(const EmbeddingModelInfo&) const = default;
};

struct PartitionDef {
  std::string column;
  std::string transform;    // e.g. "truncate[10]"; other transforms keep the value
  std::string column_type;  // Iceberg type name of the column

  // The stored form of one partition value component (partition.cpp).
  // Pure; never fails, never overflows.
  std::string apply_transform(std::string_view value) const;
  bool operator==(const PartitionDef&) const = default;
};

struct VectorStoragePolicy {
  std::string column_name;
  std::uint32_t dim = 0;
  Metric metric = Metric::Cosine;
  Precision precision = Precision::F16;
  std::optional<PQConfig> pq;
  bool keep_raw_for_reranking = true;
  bool pre_normalize = false;
  std::optional<std::uint32_t> hnsw_m;
  std::optional<std::uint32_t> hnsw_ef_construction;
  bool ivf_residual = false;
  std::optional<EmbeddingModelInfo> embedding_model;
  std::optional<Modality> modality;
  std::optional<std::string> partition_by;
  std::optional<std::string> partition_column_type;
  std::vector<PartitionDef> partition_fields;
  // Run-time state of a writer: never written to JSON, absent when read.
  // Components of a multi-field value are joined by U+001F.
  std::optional<std::string> partition_value;

  // A policy with the given three fields and every other field at its
  // default (F16, raw vectors kept, nothing else set). Never fails.
  static VectorStoragePolicy new_(std::string column_name, std::uint32_t dim, Metric metric);
  bool operator==(const VectorStoragePolicy&) const = default;
};

// ---- Writers (compact; they cannot fail) ----

// Appends the JSON array of the policies to `out` ("[]" when empty).
void write_vector_storage_policies_json(std::span<const VectorStoragePolicy> policies,
                                        std::string& out);
void write_vector_storage_policies_json(common::json::Writer& w,
                                        std::span<const VectorStoragePolicy> policies);
void write_vector_storage_policy_json(common::json::Writer& w, const VectorStoragePolicy& p);
void write_pq_config_json(common::json::Writer& w, const PQConfig& pq);
void write_ivf_pq_config_json(common::json::Writer& w, const IvfPqConfig& c);
void write_embedding_model_json(common::json::Writer& w, const EmbeddingModelInfo& m);
void write_partition_defs_json(common::json::Writer& w, std::span<const PartitionDef> defs);

// ---- Readers (the reader is left after the value) ----

// A JSON array of policies (each in either form).
common::json::JsonResult<std::vector<VectorStoragePolicy>> deserialize_vector_storage_policy_list(
    common::json::Reader& r);
// null reads as absent, anything else as deserialize_vector_storage_policy_list.
common::json::JsonResult<std::optional<std::vector<VectorStoragePolicy>>>
deserialize_opt_vector_storage_policy_list(common::json::Reader& r);
// One policy (an element of a list).
common::json::JsonResult<VectorStoragePolicy> read_vector_storage_policy(common::json::Reader& r);
// Optional records: null reads as absent.
common::json::JsonResult<std::optional<PQConfig>> read_opt_pq_config(common::json::Reader& r);
common::json::JsonResult<std::optional<IvfPqConfig>> read_opt_ivf_pq_config(common::json::Reader& r);
common::json::JsonResult<std::optional<EmbeddingModelInfo>> read_opt_embedding_model(
    common::json::Reader& r);
// A JSON array of partition definitions; null is not accepted.
common::json::JsonResult<std::vector<PartitionDef>> read_partition_def_list(common::json::Reader& r);
// Whole-text form of read_partition_def_list (nothing but blanks may follow),
// for create_table's partition_fields_json argument.
common::json::JsonResult<std::vector<PartitionDef>> parse_partition_defs_json(std::string_view text);
// Whole-text form of deserialize_vector_storage_policy_list (job payloads).
common::json::JsonResult<std::vector<VectorStoragePolicy>> parse_vector_storage_policies_json(
    std::string_view text);

}  // namespace fenwix::core

namespace fenwix {
using core::EmbeddingModelInfo;
using core::IvfPqConfig;
using core::PartitionDef;
using core::PQConfig;
using core::VectorStoragePolicy;
}  // namespace fenwix
