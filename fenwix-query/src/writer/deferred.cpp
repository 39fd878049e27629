// Deferred writes: the Parquet file now, its index from a background job.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/log.h"
#include "fenwix/file/writer.h"
#include "fenwix/index/hardware.h"
#include "fenwix/query/index_jobs/build.h"
#include "fenwix/query/text/bloom.h"
#include "fenwix/query/writer/bm25_update.h"
#include "fenwix/query/writer/table_writer.h"
#include "fenwix/vec/distance.h"
#include "fenwix/vec/parallel.h"

namespace fenwix::query {

bool deferred_takes_ivf_pq(std::size_t vectors, bool gpu, std::size_t pool_threads) {
  return vectors >= 5000 && (gpu || pool_threads >= 9);
}

core::IvfPqConfig deferred_ivf_pq_config(const core::VectorStoragePolicy& policy, std::size_t n) {
  const std::uint64_t d = policy.dim;
  const std::uint64_t cap = std::min<std::uint64_t>(d > 39 ? d / 8 : 4, 96);
  std::uint64_t pq_m = 1;
  for (std::uint64_t m = cap; m >= 1; --m)
    if (d % m == 0) {
      pq_m = m;
      break;
    }
  auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
  while (root * root > n) --root;
  while ((root + 1) * (root + 1) <= n) ++root;
  const std::uint64_t nlist = std::clamp<std::uint64_t>(root, 16, 1024);
  return core::IvfPqConfig{nlist, nlist / 4, pq_m, 256, 25, policy.ivf_residual};
}

Result<std::int64_t> TableWriter::commit(TableWriter writer, runtime::Runtime& rt) {
  const bool deferred = std::any_of(writer.staged_.begin(), writer.staged_.end(), [](const auto& e) {
    return e.index_status == catalog::IndexStatus::Indexing;
  });
  if (!deferred) return commit(std::move(writer));
  // What recovery needs outlives the consumed writer.
  TableWriter jobs = from_parts(writer.catalog_, writer.store_, writer.policy_, writer.ident_);
  auto id = commit(std::move(writer));
  if (id) jobs.recover_index_jobs(rt);
  return id;
}

std::size_t TableWriter::recover_index_jobs(runtime::Runtime& rt) {
  auto n = index_jobs::recover_index_jobs(rt, policy_, ident_, store_, catalog_);
  if (n) return *n;
  FX_LOG_ERROR("fenwix_query::writer", "fenwix: index job recovery failed for {}: {}",
               index_jobs::job_table_name(ident_), n.error().to_string());
  return 0;
}

Status TableWriter::write_batch_auto_deferred(runtime::Runtime& rt, const arrow::RecordBatch& batch,
                                              const Vectors& embeddings) {
  const bool gpu = index::hardware_backend() != index::HardwareBackend::CpuSimd;
  if (deferred_takes_ivf_pq(embeddings.size(), gpu, vec::data_parallel_thread_count()))
    return write_batch_ivf_pq_deferred(rt, batch, deferred_ivf_pq_config(policy_, embeddings.size()),
                                       embeddings);
  return write_deferred(rt, batch, embeddings, std::nullopt);
}

Status TableWriter::write_batch_ivf_pq_deferred(runtime::Runtime& rt,
                                                const arrow::RecordBatch& batch,
                                                const core::IvfPqConfig& config,
                                                const Vectors& embeddings) {
  return write_deferred(rt, batch, embeddings, config);
}

Status TableWriter::check_deferred(const core::VectorStoragePolicy& primary) const {
  if (!catalog_->supports_deferred_writes())
    return fail(CoreError::catalog(
        "deferred writes are not supported with this catalog backend: the background index "
        "build patches the data file in place at its committed path, which this catalog cannot "
        "re-register — use a blocking write"));
  if (primary.precision == core::Precision::I8)
    return fail(CoreError::invalid_argument(
        "deferred writes are not supported for i8 vector columns: the background build cannot "
        "read quantised vectors back — use a blocking write"));
  return {};
}

Result<TableWriter::Stored> TableWriter::store_parquet_only(const arrow::RecordBatch& batch,
                                                            const core::VectorStoragePolicy& policy,
                                                            const Vectors& vectors) {
  Stored stored;
  stored.key = data_file_key(file_seq_->fetch_add(1));
  file::VectorFileWriter config;
  config.policy = policy;
  const auto stored_batch = with_field_ids(batch, policy, config);
  FX_ASSIGN_OR_RETURN(parquet::ParquetFile pq, file::write_parquet_only(config, *stored_batch, vectors));
  stored.bytes = std::move(pq.bytes);
  const std::string skip[] = {policy.column_name};
  stored.stats = field_stats_json(parquet::as_span(stored.bytes), skip);
  FX_TRY(store_->put(stored.key, store::Bytes(std::shared_ptr<const void>(stored.bytes,
                                                                          stored.bytes->data()),
                                              stored.bytes->data(),
                                              static_cast<std::size_t>(stored.bytes->size()))));
  return stored;
}

Status TableWriter::write_deferred(runtime::Runtime& rt, const arrow::RecordBatch& input,
                                   const Vectors& embeddings, std::optional<core::IvfPqConfig> ivf) {
  FX_TRY(check_deferred(policy_));
  FX_TRY(validate_embeddings(embeddings, policy_, static_cast<std::uint64_t>(input.num_rows())));
  FX_ASSIGN_OR_RETURN(const PartitionedBatch placed, place(input));
  FX_ASSIGN_OR_RETURN(const auto conformed, prepare(*placed.batch));
  const arrow::RecordBatch& batch = *conformed;
  FX_ASSIGN_OR_RETURN(const Stored stored, store_parquet_only(batch, policy_, embeddings));

  const vec::BoundingSphere sphere =
      vec::centroid_and_radius(embeddings, static_cast<std::uint8_t>(policy_.metric));
  catalog::DataFileEntry entry = catalog::DataFileEntry::deferred(
      stored.key, embeddings.size(), static_cast<std::uint64_t>(stored.bytes->size()),
      sphere.centroid, sphere.radius, policy_.column_name, policy_.dim);
  describe(entry, stored, std::nullopt, placed.partition);
  // Staged before the job exists: an error from here on leaves the entry
  // staged, and the next writer's recovery gives it a job.
  staged_.push_back(std::move(entry));

  const auto algorithm = ivf ? core::IndexAlgorithm::IvfPq : core::IndexAlgorithm::Hnsw;
  FX_ASSIGN_OR_RETURN(index_jobs::IndexJobHandle job,
                      index_jobs::enqueue_index_job(store_, ident_, stored.key, algorithm, ivf,
                                                    policy_));
  index_jobs::BuildInputs in;
  in.store = store_;
  in.catalog = catalog_;
  in.ident = ident_;
  in.file_path = stored.key;
  in.algorithm = algorithm;
  in.policy = policy_;
  in.ivf_config = ivf;
  if (ivf) in.codebook = deferred_codebook_;
  index_jobs::spawn_index_build_task(rt, std::move(job), std::move(in));

  if (!ivf && bm25_text_column_) {
    const arrow::RecordBatch& given = *placed.batch;
    FX_TRY(update_bm25_stats(rt, *store_, table_location_, bm25_column_in(given), given,
                             base_snapshot_id_.has_value()));
    if (auto bloom = text::build_column_bloom_filter(given, bm25_column_in(given)))
      bloom_filters_.push_back(catalog::BloomPair{staged_.back().file_path, bloom->to_bytes()});
  }
  return {};
}

Status TableWriter::write_batch_multi_deferred(runtime::Runtime& rt,
                                               const arrow::RecordBatch& input,
                                               std::span<const ColumnWrite> columns) {
  if (columns.empty()) {
    FX_TRY(check_deferred(policy_));
    return fail(CoreError::invalid_argument("write_batch_multi_deferred requires at least one column"));
  }
  const ColumnWrite& first = columns[0];
  FX_TRY(check_deferred(first.policy));
  // The payload must read back, so every column is validated here.
  for (const auto& c : columns)
    FX_TRY(validate_embeddings(c.vectors, c.policy, static_cast<std::uint64_t>(input.num_rows())));
  if (extra_policies_.empty() && columns.size() >= 2)
    for (std::size_t i = 1; i < columns.size(); ++i) extra_policies_.push_back(columns[i].policy);
  FX_ASSIGN_OR_RETURN(const PartitionedBatch placed, place(input));
  FX_ASSIGN_OR_RETURN(const auto conformed, prepare(*placed.batch));
  const arrow::RecordBatch& batch = *conformed;
  FX_ASSIGN_OR_RETURN(const Stored stored, store_parquet_only(batch, first.policy, first.vectors));

  const vec::BoundingSphere sphere =
      vec::centroid_and_radius(first.vectors, static_cast<std::uint8_t>(first.policy.metric));
  catalog::DataFileEntry entry = catalog::DataFileEntry::deferred(
      stored.key, first.vectors.size(), static_cast<std::uint64_t>(stored.bytes->size()),
      sphere.centroid, sphere.radius, first.policy.column_name, first.policy.dim);
  for (std::size_t i = 1; i < columns.size(); ++i) {
    const auto& c = columns[i];
    const vec::BoundingSphere s =
        vec::centroid_and_radius(c.vectors, static_cast<std::uint8_t>(c.policy.metric));
    catalog::ExtraVectorIndex x;
    x.column = c.policy.column_name;
    x.dim = c.policy.dim;
    x.centroid_b64 = catalog::encode_f32s_base64(s.centroid);
    x.radius = s.radius;
    entry.extra_vector_indexes.push_back(std::move(x));
  }
  describe(entry, stored, std::nullopt, placed.partition);
  staged_.push_back(std::move(entry));

  FX_ASSIGN_OR_RETURN(index_jobs::IndexJobHandle job,
                      index_jobs::enqueue_index_job(store_, ident_, stored.key,
                                                    core::IndexAlgorithm::MultiHnsw, std::nullopt,
                                                    std::nullopt));
  index_jobs::JobPayload payload;
  for (const auto& c : columns) {
    payload.policies.push_back(c.policy);
    payload.vectors.push_back(c.vectors);
  }
  FX_ASSIGN_OR_RETURN(std::string text, index_jobs::encode_job_payload(payload));
  const std::string payload_key = index_jobs::job_payload_key(job.id);
  FX_TRY(store_->put(payload_key, store::Bytes::from_string(std::move(text))));
  FX_ASSIGN_OR_RETURN(core::IndexJobRecord record, index_jobs::read_index_job(job));
  record.multi_policies = payload.policies;
  record.payload_path = payload_key;
  FX_TRY(index_jobs::write_index_job(job, record));

  index_jobs::BuildInputs in;
  in.store = store_;
  in.catalog = catalog_;
  in.ident = ident_;
  in.file_path = stored.key;
  in.algorithm = core::IndexAlgorithm::MultiHnsw;
  in.policy = first.policy;
  in.multi_policies = std::move(payload.policies);
  in.multi_vectors = std::move(payload.vectors);
  index_jobs::spawn_index_build_task(rt, std::move(job), std::move(in));
  return {};
}

}  // namespace fenwix::query
