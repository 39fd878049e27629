// The synchronous write paths: one batch becomes one data file, stored at
// once and staged for the commit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>

#include <tbb/task_arena.h>

#include <fmt/format.h>

#include "common/log.h"
#include "common/panic.h"
#include "fenwix/file/reader.h"
#include "fenwix/file/writer.h"
#include "fenwix/query/text/bloom.h"
#include "fenwix/query/writer/bm25_update.h"
#include "fenwix/query/writer/partition.h"
#include "fenwix/query/writer/schema.h"
#include "fenwix/query/writer/table_writer.h"
#include "fenwix/vec/parallel.h"

namespace fenwix::query {
namespace {

constexpr float kF16Limit = 65520.0f;  // the first magnitude f16 rounds to infinity
constexpr std::size_t kRowsPerBuildThread = 64;

std::string model_text(const core::VectorStoragePolicy& p, std::uint32_t dim) {
  return p.embedding_model ? p.embedding_model->qualified_name() : fmt::format("dim={}", dim);
}

std::string value_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

file::index_build::Hnsw default_hnsw() { return file::index_build::Hnsw{16, 150, 1000000}; }

std::optional<file::FtsSettings> file_fts(const std::optional<FtsSettings>& s) {
  if (!s) return std::nullopt;
  file::FtsSettings f;
  f.enabled = true;
  f.text_columns = s->text_columns;
  f.tokenizer = s->tokenizer;
  f.index_budget = s->memory_budget;
  return f;
}

store::Bytes share(const parquet::Bytes& b) {
  return store::Bytes(std::shared_ptr<const void>(b, b->data()), b->data(),
                      static_cast<std::size_t>(b->size()));
}

// The centroid and radius stored in the section at `offset` (any column's),
// bounds-checked against the file.
Result<file::Centroid> section_centroid(const parquet::Bytes& bytes, std::uint64_t offset,
                                        const file::SectionHeader& h) {
  const auto size = static_cast<std::uint64_t>(bytes->size());
  const std::uint64_t want = 4 * static_cast<std::uint64_t>(h.dim) + 4;
  if (h.centroid_len != want) return fail(CoreError::centroid_length_mismatch(h.dim, h.centroid_len));
  if (offset > size || h.centroid_offset > size - offset ||
      want > size - offset - h.centroid_offset)
    return fail(CoreError::not_fenwix_file());
  const std::uint8_t* p = bytes->data() + offset + h.centroid_offset;
  file::Centroid c;
  c.values.resize(h.dim);
  if (h.dim) std::memcpy(c.values.data(), p, 4 * static_cast<std::size_t>(h.dim));
  std::memcpy(&c.radius, p + 4 * static_cast<std::size_t>(h.dim), 4);
  c.metric = h.metric;
  return c;
}

// Where the primary section lies, read back from the bytes in memory.
struct PrimaryIndex {
  std::uint64_t blob_offset = 0;
  std::uint64_t blob_len = 0;
  file::Centroid centroid;
};

Result<PrimaryIndex> read_primary(const parquet::Bytes& bytes, const core::VectorStoragePolicy& p) {
  file::VectorFileReader reader(bytes, p.column_name, p.dim);
  FX_ASSIGN_OR_RETURN(const std::uint64_t offset, reader.footer_offset());
  const auto size = static_cast<std::uint64_t>(bytes->size());
  if (offset > size || size - offset < file::kSectionHeaderLen)
    return fail(CoreError::not_fenwix_file());
  FX_ASSIGN_OR_RETURN(const file::SectionHeader h, reader.section_header());
  FX_ASSIGN_OR_RETURN(file::Centroid c, reader.read_centroid());
  return PrimaryIndex{offset + h.index_offset, h.index_len, std::move(c)};
}

}  // namespace

Status validate_embeddings(const Vectors& embeddings, const core::VectorStoragePolicy& policy,
                           std::uint64_t rows) {
  // A file of no rows has an empty centroid that no reader accepts; refusing
  // here stores nothing instead of leaving an unreadable object behind.
  if (rows == 0 && embeddings.empty())
    return fail(CoreError::invalid_argument("cannot write an empty batch: it has no rows"));
  if (embeddings.size() != rows)
    return fail(CoreError::invalid_argument(fmt::format(
        "embedding count {} does not match the batch's {} rows", embeddings.size(), rows)));
  const bool f16 = policy.precision == core::Precision::F16;
  for (std::size_t r = 0; r < embeddings.size(); ++r) {
    const auto& v = embeddings[r];
    if (v.size() != policy.dim)
      return fail(CoreError::embedding_model_mismatch(
          model_text(policy, policy.dim), policy.dim, fmt::format("dim={}", v.size()),
          static_cast<std::uint32_t>(v.size())));
    for (float x : v) {
      if (!std::isfinite(x))
        return fail(CoreError::catalog(fmt::format(
            "embedding contains non-finite value ({}); NaN/Infinity embeddings are rejected at "
            "write time",
            value_text(x))));
      if (f16 && std::fabs(x) >= kF16Limit)
        return fail(CoreError::catalog(fmt::format(
            "embedding value {} in row {} is outside the f16 range (|x| < 65520); it would be "
            "stored as infinity",
            value_text(x), r)));
    }
  }
  return {};
}

std::shared_ptr<arrow::Schema> merge_written_schema(const std::shared_ptr<arrow::Schema>& recorded,
                                                    const std::shared_ptr<arrow::Schema>& batch) {
  if (!recorded) return batch;
  arrow::FieldVector added;
  for (const auto& f : batch->fields())
    if (recorded->GetAllFieldIndices(f->name()).empty()) {
      bool dup = false;
      for (const auto& a : added) dup = dup || a->name() == f->name();
      if (!dup) added.push_back(f);
    }
  if (added.empty()) return recorded;
  arrow::FieldVector all = recorded->fields();
  all.insert(all.end(), added.begin(), added.end());
  return arrow::schema(std::move(all));
}

Result<catalog::DataFileEntry> indexed_entry_from_bytes(
    std::string key, const parquet::Bytes& bytes, std::span<const core::VectorStoragePolicy> columns,
    std::uint64_t rows) {
  const core::VectorStoragePolicy& first = columns.front();
  FX_ASSIGN_OR_RETURN(PrimaryIndex primary, read_primary(bytes, first));
  std::vector<catalog::ExtraVectorIndex> extras;
  file::VectorFileReader reader(bytes, first.column_name, first.dim);
  for (std::size_t i = 1; i < columns.size(); ++i) {
    const auto& p = columns[i];
    FX_ASSIGN_OR_RETURN(const std::uint64_t offset, reader.column_footer_offset(p.column_name));
    const auto size = static_cast<std::uint64_t>(bytes->size());
    if (offset > size || size - offset < file::kSectionHeaderLen)
      return fail(CoreError::not_fenwix_file());
    FX_ASSIGN_OR_RETURN(const file::SectionHeader h, reader.column_section_header(p.column_name));
    FX_ASSIGN_OR_RETURN(file::Centroid c, section_centroid(bytes, offset, h));
    if (h.dim != p.dim) return fail(CoreError::centroid_length_mismatch(p.dim, h.centroid_len));
    catalog::ExtraVectorIndex x;
    x.column = p.column_name;
    x.dim = p.dim;
    x.hnsw_offset = offset + h.index_offset;
    x.hnsw_len = h.index_len;
    x.centroid_b64 = catalog::encode_f32s_base64(c.values);
    x.radius = c.radius;
    extras.push_back(std::move(x));
  }
  return catalog::DataFileEntry::indexed(std::move(key), rows,
                                         static_cast<std::uint64_t>(bytes->size()),
                                         primary.centroid.values, primary.centroid.radius,
                                         first.column_name, primary.blob_offset, primary.blob_len,
                                         first.dim, extras);
}

Result<TableWriter::Stored> TableWriter::encode_and_store(const arrow::RecordBatch& batch,
                                                          const file::VectorFileWriter& config,
                                                          std::span<const file::VectorColumn> columns,
                                                          std::span<const std::string> skip) {
  Stored out;
  out.key = data_file_key(file_seq_->fetch_add(1));
  // A tiny graph built by every thread of the pool spends its time in lock
  // contention, so the build gets one thread per kRowsPerBuildThread rows,
  // at most the pool's. (At 250 rows a thread, 1,000-row 768-d files were
  // written 1.5 times slower than on the whole pool of fifteen.)
  const std::size_t pool = vec::data_parallel_thread_count();
  const std::size_t want = std::clamp<std::size_t>(
      static_cast<std::size_t>(batch.num_rows()) / kRowsPerBuildThread, 1, std::max<std::size_t>(pool, 1));
  Result<parquet::Bytes> bytes = fail(CoreError::store("file encoding did not run"));
  if (want < pool) {
    tbb::task_arena arena(static_cast<int>(want));
    arena.execute([&] { bytes = file::write_multi(config, batch, columns); });
  } else {
    bytes = file::write_multi(config, batch, columns);
  }
  FX_ASSIGN_OR_RETURN(out.bytes, std::move(bytes));
  out.stats = field_stats_json(parquet::as_span(out.bytes), skip);
  FX_TRY(store_->put(out.key, share(out.bytes)));
  return out;
}

Status TableWriter::finish(runtime::Runtime& rt, catalog::DataFileEntry entry,
                           const arrow::RecordBatch& batch, bool text_stats) {
  // The BM25 update comes before staging: a write that reports an error has
  // staged nothing (its file stays stored, unreferenced).
  std::optional<text::BloomFilter> bloom;
  if (text_stats && bm25_text_column_) {
    FX_TRY(update_bm25_stats(rt, *store_, table_location_, bm25_column_in(batch), batch,
                             base_snapshot_id_.has_value()));
    bloom = text::build_column_bloom_filter(batch, bm25_column_in(batch));
  }
  if (bloom) bloom_filters_.push_back(catalog::BloomPair{entry.file_path, bloom->to_bytes()});
  staged_.push_back(std::move(entry));
  return {};
}

Result<PartitionedBatch> TableWriter::place(const arrow::RecordBatch& batch) const {
  return partition_rows(batch, partition_spec_, table_fields_, policy_);
}

void TableWriter::describe(catalog::DataFileEntry& entry, const Stored& stored,
                           std::optional<std::string> batch_id, const FilePartition& partition) const {
  entry.batch_id = std::move(batch_id);
  if (policy_.embedding_model) entry.embedding_model = policy_.embedding_model->qualified_name();
  entry.partition_value = partition.value;
  entry.partition_empty_parts = partition.empty_parts;
  entry.column_stats = stored.stats;
}

std::vector<std::string> TableWriter::vector_columns() const {
  std::vector<std::string> out = table_vector_columns_;
  out.push_back(policy_.column_name);
  for (const auto& p : extra_policies_) out.push_back(p.column_name);
  return out;
}

Result<std::shared_ptr<arrow::RecordBatch>> TableWriter::conform(const arrow::RecordBatch& batch,
                                                                 const ConformOptions& options) {
  // Before the writer numbers a column of its own, it looks at the table's
  // schema again, so a column another writer added since takes its id first,
  // and it claims its new columns' ids with a schema change before a file
  // carries them: a writer that adds another column meanwhile numbers that
  // one after them, and both commits land. (Nested new columns are numbered
  // locally; a collision there makes the commit refuse.)
  bool claim = false;
  if (options.claim_new_columns && catalog_ && !field_ids_.numbered_new() &&
      field_ids_.lacks(*batch.schema(), policy_.column_name))
    if (auto fresh = catalog_->load_table(ident_))
      claim = field_ids_.rebase(fresh->schema_fields, fresh->last_column_id);
  std::vector<std::string> skip = vector_columns();
  skip.insert(skip.end(), options.skip.begin(), options.skip.end());
  FX_ASSIGN_OR_RETURN(auto out, conform_batch(batch, field_ids_.schema_columns(), skip, options));
  // Claimed in the types the file stores (a new float column as float).
  if (claim) claim_new_columns(*out->schema());
  return out;
}

Status TableWriter::check_bm25_column(const arrow::RecordBatch& batch) const {
  if (!bm25_text_column_ || batch.GetColumnByName(bm25_column_in(batch))) return {};
  std::string names;
  for (const auto& f : batch.schema()->fields()) names += (names.empty() ? "" : ", ") + f->name();
  return fail(CoreError::invalid_argument(
      fmt::format("bm25_text_column '{}' is not a column of the batch (its columns: {})",
                  *bm25_text_column_, names)));
}

Result<std::shared_ptr<arrow::RecordBatch>> TableWriter::prepare(const arrow::RecordBatch& batch) {
  FX_ASSIGN_OR_RETURN(auto out, conform(batch));
  written_schema_ = merge_written_schema(written_schema_, out->schema());
  field_ids_.assign(*out->schema());
  return out;
}

void TableWriter::claim_new_columns(const arrow::Schema& schema) {
  catalog::SchemaChange change;
  for (const auto& f : schema.fields()) {
    if (field_ids_.knows(f->name())) continue;
    std::int32_t nested_ids = 0;
    const auto type = arrow_type_to_iceberg_type(*f->type(), nested_ids);
    if (!type.as_string()) continue;
    if (std::any_of(change.new_columns.begin(), change.new_columns.end(),
                    [&](const catalog::NewColumn& c) { return c.name == f->name(); }))
      continue;
    catalog::NewColumn c;
    c.name = f->name();
    c.iceberg_type = *type.as_string();
    change.new_columns.push_back(std::move(c));
  }
  // The vector column the commit would add after them is claimed with them,
  // so the commit adds no schema of its own.
  if (!field_ids_.knows(policy_.column_name)) {
    catalog::NewColumn c;
    c.name = policy_.column_name;
    c.iceberg_type = catalog::vector_column_type(policy_.dim, policy_.precision);
    change.new_columns.push_back(std::move(c));
  }
  if (change.new_columns.empty()) return;
  if (auto claimed = catalog_->evolve_schema(ident_, std::move(change)); !claimed)
    FX_LOG_DEBUG("fenwix_query::writer", "fenwix: new columns not claimed before the commit: {}",
                 claimed.error().to_string());
  // Claimed or refused (another writer may have added one of the names
  // meanwhile), the table's schema now gives the ids to use.
  if (auto fresh = catalog_->load_table(ident_))
    (void)field_ids_.rebase(fresh->schema_fields, fresh->last_column_id);
}

std::shared_ptr<arrow::RecordBatch> TableWriter::with_field_ids(
    const arrow::RecordBatch& batch, const core::VectorStoragePolicy& policy,
    file::VectorFileWriter& config) {
  auto out = field_ids_.annotate(batch);
  config.field_ids = parquet::TableFieldIds{field_ids_.vector_id(policy)};
  return out;
}

Status TableWriter::write_batch(runtime::Runtime& rt, const arrow::RecordBatch& batch,
                                const Vectors& embeddings) {
  return write_batch_inner(rt, batch, embeddings, std::nullopt);
}

Status TableWriter::write_batch_inner(runtime::Runtime& rt, const arrow::RecordBatch& input,
                                      const Vectors& embeddings,
                                      std::optional<std::string> batch_id) {
  FX_TRY(validate_embeddings(embeddings, policy_, static_cast<std::uint64_t>(input.num_rows())));
  FX_ASSIGN_OR_RETURN(const PartitionedBatch placed, place(input));
  FX_ASSIGN_OR_RETURN(const auto conformed, prepare(*placed.batch));
  const arrow::RecordBatch& batch = *conformed;
  file::VectorFileWriter config;
  config.policy = policy_;
  config.fts = file_fts(fts_);
  config.index = default_hnsw();
  const auto stored_batch = with_field_ids(batch, policy_, config);
  const file::VectorColumn col{&policy_, &embeddings};
  const std::string skip[] = {policy_.column_name};
  FX_ASSIGN_OR_RETURN(Stored stored, encode_and_store(*stored_batch, config, {&col, 1}, skip));
  FX_ASSIGN_OR_RETURN(auto entry, indexed_entry_from_bytes(stored.key, stored.bytes, {&policy_, 1},
                                                           embeddings.size()));
  describe(entry, stored, std::move(batch_id), placed.partition);
  return finish(rt, std::move(entry), *placed.batch, true);
}

Status TableWriter::write_batch_multi(runtime::Runtime& rt, const arrow::RecordBatch& input,
                                      std::span<const ColumnWrite> columns) {
  if (extra_policies_.empty() && columns.size() >= 2)
    for (std::size_t i = 1; i < columns.size(); ++i) extra_policies_.push_back(columns[i].policy);
  if (columns.empty())
    return fail(CoreError::invalid_argument("write_batch_multi requires at least one column"));
  FX_ASSIGN_OR_RETURN(const PartitionedBatch placed, place(input));
  FX_ASSIGN_OR_RETURN(const auto conformed, prepare(*placed.batch));
  const arrow::RecordBatch& batch = *conformed;
  const auto rows = static_cast<std::uint64_t>(batch.num_rows());
  for (const auto& c : columns) FX_TRY(validate_embeddings(c.vectors, c.policy, rows));

  const core::VectorStoragePolicy& first = columns[0].policy;
  file::VectorFileWriter config;
  config.policy = first;
  config.fts = file_fts(fts_);
  config.index = default_hnsw();
  const auto stored_batch = with_field_ids(batch, first, config);
  std::vector<file::VectorColumn> cols;
  std::vector<std::string> skip;
  for (const auto& c : columns) {
    cols.push_back({&c.policy, &c.vectors});
    skip.push_back(c.policy.column_name);
  }
  FX_ASSIGN_OR_RETURN(Stored stored, encode_and_store(*stored_batch, config, cols, skip));
  std::vector<core::VectorStoragePolicy> policies;
  for (const auto& c : columns) policies.push_back(c.policy);
  FX_ASSIGN_OR_RETURN(auto entry, indexed_entry_from_bytes(stored.key, stored.bytes, policies,
                                                           columns[0].vectors.size()));
  describe(entry, stored, std::nullopt, placed.partition);
  return finish(rt, std::move(entry), batch, false);
}

Status TableWriter::write_batch_ivf_pq(runtime::Runtime& rt, const arrow::RecordBatch& input,
                                       const Vectors& embeddings, const core::IvfPqConfig& config) {
  // Validated like every write: a NaN would poison the codebook every later
  // file of this writer is encoded with, a short vector would be read past.
  FX_TRY(validate_embeddings(embeddings, policy_, static_cast<std::uint64_t>(input.num_rows())));
  FX_ASSIGN_OR_RETURN(const PartitionedBatch placed, place(input));
  FX_ASSIGN_OR_RETURN(const auto conformed, prepare(*placed.batch));
  const arrow::RecordBatch& batch = *conformed;
  if (!ivf_pq_codebook_) {
    const core::Metric metric = policy_.metric;
    auto task = rt.blocking().submit(
        [vectors = embeddings, metric, config]() { return index::train_ivf_pq(vectors, metric, config); });
    Result<index::IvfPqCodebook> trained = fail(CoreError::store("blocking task did not run"));
    try {
      trained = task.get();
    } catch (const std::exception& e) {
      return fail(CoreError::store(fmt::format("blocking task failed (IVF-PQ training): {}", e.what())));
    } catch (...) {
      return fail(CoreError::store("blocking task failed (IVF-PQ training): unknown exception"));
    }
    if (!trained) return fail(std::move(trained).error());
    ivf_pq_codebook_ = std::make_shared<const index::IvfPqCodebook>(std::move(*trained));
  }
  file::VectorFileWriter w;
  w.policy = policy_;
  w.index = file::index_build::IvfPq{config};
  w.ivf_codebook = ivf_pq_codebook_;
  const auto stored_batch = with_field_ids(batch, policy_, w);
  const file::VectorColumn col{&policy_, &embeddings};
  const std::string skip[] = {policy_.column_name};
  FX_ASSIGN_OR_RETURN(Stored stored, encode_and_store(*stored_batch, w, {&col, 1}, skip));
  FX_ASSIGN_OR_RETURN(auto entry, indexed_entry_from_bytes(stored.key, stored.bytes, {&policy_, 1},
                                                           embeddings.size()));
  describe(entry, stored, std::nullopt, placed.partition);
  return finish(rt, std::move(entry), batch, false);
}

Status TableWriter::write_batch_idempotent(runtime::Runtime& rt, const arrow::RecordBatch& batch,
                                           const Vectors& embeddings, std::string batch_id) {
  FX_ASSIGN_OR_RETURN(auto files, catalog_->list_files(ident_, std::nullopt));
  for (const auto& f : files)
    for (const auto& id : f.batch_ids())
      if (id == batch_id) return {};
  // The same id staged by this writer counts too: a retried call must not
  // stage the batch twice.
  for (const auto& f : staged_)
    if (f.batch_id && *f.batch_id == batch_id) return {};
  return write_batch_inner(rt, batch, embeddings, std::move(batch_id));
}

}  // namespace fenwix::query
