// TableWriter: the one way rows reach a table. A writer is opened on a table
// (creating it when the catalog says it does not exist), receives any number
// of batches, each stored at once as one data file with its index sections
// and staged in memory, and is consumed by one commit that publishes every
// staged file as one Iceberg snapshot (an Append, rebased by the catalog
// onto whatever snapshot is current then).
//
// Ownership and threads: a writer is used by one call at a time (the Python
// object borrows it exclusively). It shares its catalog and store with
// whatever else holds them. Calls block; the runtime passed to a write runs
// its CPU-heavy side work (IVF-PQ training) on its blocking pool, and the
// index builders spread over the process-wide data-parallel pool, one thread
// per 250 rows of the file at most (a small graph built by many threads
// spends its time in contention). Files under 500 rows get a graph built on
// one thread, identical from run to run; larger ones depend on scheduling
// as the index builders say.
//
// Every write validates its vectors before anything happens (one vector per
// batch row, each of the column's dimension, finite, and for an f16 column
// below the f16 range), takes the next file number (also when a later step
// fails, so numbers never repeat), writes the file, stores it, reads its
// index location and centroid back from the same bytes, then (writers with a
// BM25 text column) folds the batch's texts into the table's BM25 statistics,
// and only then stages the entry and its bloom filter: a write that reports
// an error has staged nothing. Its stored file, if any, stays unreferenced.
//
// Commit consumes the writer whether it succeeds or fails; after a failed
// commit the staged files stay stored but unreferenced.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "fenwix/catalog/catalog_provider.h"
#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/statistics_file.h"
#include "fenwix/core/error.h"
#include "fenwix/core/schema.h"
#include "fenwix/file/writer.h"
#include "fenwix/index/ivf_pq.h"
#include "fenwix/query/writer/field_ids.h"
#include "fenwix/query/writer/partition.h"
#include "fenwix/runtime/runtime.h"
#include "fenwix/store/store.h"

namespace fenwix::query {

using Vectors = std::vector<std::vector<float>>;

// Full-text settings of the files a writer writes.
struct FtsSettings {
  std::vector<std::string> text_columns;
  std::string tokenizer = "default";
  std::uint64_t memory_budget = 52428800;  // bytes the index writer may use

  FtsSettings clone() const { return *this; }
  bool operator==(const FtsSettings&) const = default;
};

// One vector column of a multi-column write: its policy and one vector per
// batch row. The first column of a call is the file's primary column.
struct ColumnWrite {
  core::VectorStoragePolicy policy;
  Vectors vectors;
};

// Which of the policy's vector-column settings the caller chose. A table
// keeps one column, metric and precision for its vector column
// ("fenwix.vector-column", "fenwix.vector-metric", "fenwix.vector-precision"):
// a writer opened on it takes the table's value for a setting not chosen,
// and is refused for a chosen one that differs.
struct PolicyChoices {
  bool column = true;
  bool metric = true;
  bool precision = true;
  // false: the dimension is the table's; a table that does not exist yet
  // is then refused, since nothing says how long its vectors are.
  bool dim = true;
};

class TableWriter {
 public:
  // Opens the table, in order: load it; only when the catalog answers "no
  // such table" create it (a copy of the policy, its partition column type,
  // no extra properties, `format_version`) and load it again; any other load
  // failure is returned (a damaged version hint must never be answered by a
  // new table over the old one). Then the store must accept the table
  // location; a non-empty property map is checked: a "fenwix.vector-dim"
  // that parses as u32 and differs from the policy's dim fails with
  // EmbeddingModelMismatch, a differing model name (the part before "@" of
  // "fenwix.embedding-model") only logs a warning. The table's current
  // snapshot id, read by one more load, becomes the writer's base, and that
  // load's schema the source of the field ids its files carry.
  // The policy's column, metric and precision follow the table's as
  // PolicyChoices says (InvalidArgument for a chosen setting that differs).
  static Result<TableWriter> new_(core::VectorStoragePolicy policy, catalog::TableIdent ident,
                                  std::shared_ptr<catalog::CatalogProvider> catalog,
                                  std::shared_ptr<store::Store> store, std::uint8_t format_version,
                                  PolicyChoices chosen = {});

  // A writer in its initial state with a fresh random writer id (used by
  // new_ and by tests that need no table).
  static TableWriter from_parts(std::shared_ptr<catalog::CatalogProvider> catalog,
                                std::shared_ptr<store::Store> store,
                                core::VectorStoragePolicy policy, catalog::TableIdent ident);

  TableWriter(TableWriter&&) noexcept = default;
  TableWriter& operator=(TableWriter&&) noexcept = default;

  // Replaces the full-text settings (every later write copies them).
  void with_fts(FtsSettings settings) { fts_ = std::move(settings); }
  // The text column whose texts feed the BM25 statistics and bloom filters.
  void set_bm25_text_column(std::optional<std::string> column) {
    bm25_text_column_ = std::move(column);
  }
  // InvalidArgument naming the batch's columns when the BM25 text column is
  // set and the batch lacks it (the writes themselves only warn and skip the
  // statistics).
  Status check_bm25_column(const arrow::RecordBatch& batch) const;

  // ---- Writes (each stages at most one data file) ----
  // Every write first conforms its batch to the table schema (conform.h):
  // columns the table has are converted to their stored types, or the
  // write is refused with InvalidArgument naming the column before anything
  // is stored; missing columns get their write default or null.

  // The batch as this writer's next file would store it (the schema looked
  // at again first when the batch has columns the writer does not know).
  Result<std::shared_ptr<arrow::RecordBatch>> conform(const arrow::RecordBatch& batch,
                                                      const ConformOptions& options = {});

  // One file with the primary column's HNSW index.
  Status write_batch(runtime::Runtime& rt, const arrow::RecordBatch& batch,
                     const Vectors& embeddings);
  // write_batch recording `batch_id` on the staged entry.
  Status write_batch_inner(runtime::Runtime& rt, const arrow::RecordBatch& batch,
                           const Vectors& embeddings, std::optional<std::string> batch_id);
  // One file with one HNSW section per column. The first call with two or
  // more columns fixes the writer's extra columns. No BM25 update, no bloom
  // filter. No column: "write_batch_multi requires at least one column".
  Status write_batch_multi(runtime::Runtime& rt, const arrow::RecordBatch& batch,
                           std::span<const ColumnWrite> columns);
  // One file with an IVF-PQ index. The writer's first successful forced
  // IVF-PQ write trains the codebook (on the runtime's blocking pool); later
  // ones reuse it. No full-text section, no BM25 update, no bloom filter.
  Status write_batch_ivf_pq(runtime::Runtime& rt, const arrow::RecordBatch& batch,
                            const Vectors& embeddings, const core::IvfPqConfig& config);
  // Does nothing when `batch_id` is already recorded on a file of the
  // table's current snapshot or on a file this writer has staged; otherwise
  // write_batch_inner with the id. The commit asks the catalog to check the
  // ids again against the snapshot it lands on.
  Status write_batch_idempotent(runtime::Runtime& rt, const arrow::RecordBatch& batch,
                                const Vectors& embeddings, std::string batch_id);

  // Takes up the table's unfinished index jobs on `rt` (run when a writer
  // opens, after new_): see index_jobs::recover_index_jobs. A failure is
  // logged, never fatal: it costs only index freshness. Returns the number
  // of builds spawned.
  std::size_t recover_index_jobs(runtime::Runtime& rt);

  // ---- Deferred writes: the data now, the index from a background job ----
  // Each stores a Parquet-only file, stages its entry with index status
  // "indexing" (searches scan it exactly), records a persistent index job
  // carrying the column policy, and spawns the job's build on `rt`, which
  // publishes the indexed file after the writer's commit lists the file.
  // Vectors are validated as by write_batch. Refused up front: a catalog
  // without deferred support, and i8 columns (the build could not read the
  // quantised vectors back). An error after the entry is staged leaves it
  // staged; the next writer's recovery gives it a job.

  // IVF-PQ (deferred_ivf_pq_config) from 5000 vectors when a GPU backend is
  // present or the data-parallel pool has 9 or more threads, else HNSW with
  // the BM25 update and bloom filter of write_batch.
  Status write_batch_auto_deferred(runtime::Runtime& rt, const arrow::RecordBatch& batch,
                                   const Vectors& embeddings);
  // IVF-PQ with `config`; all such jobs of this writer share one codebook,
  // trained by the first build. No BM25 update, no bloom filter.
  Status write_batch_ivf_pq_deferred(runtime::Runtime& rt, const arrow::RecordBatch& batch,
                                     const core::IvfPqConfig& config, const Vectors& embeddings);

  // One Parquet file holding the first column's vectors, an entry with one
  // extra index record per further column (location 0 until the build),
  // and a "multi-hnsw" job whose payload file keeps every column's vectors
  // so that a later writer can still build it. Every column is validated.
  // No column: "write_batch_multi_deferred requires at least one column".
  Status write_batch_multi_deferred(runtime::Runtime& rt, const arrow::RecordBatch& batch,
                                    std::span<const ColumnWrite> columns);

  // Publishes everything staged as one Append snapshot and returns its id;
  // with nothing staged, the table's current snapshot id (0 without one), or
  // the load error. Consumes the writer in every case. The schema handed to
  // the catalog is the columns written, with the ids the files carry; the
  // catalog refuses the commit (nothing published) when the schema it lands
  // on gives any of them another id (new columns of primitive type had their
  // ids claimed when first written, so only a nested new column can meet
  // another writer's).
  static Result<std::int64_t> commit(TableWriter writer);
  // commit, then, when the writer staged deferred files, the job recovery
  // of recover_index_jobs on `rt`: a build that gave up waiting for this
  // commit to list its file is queued again and spawned, now that it does.
  static Result<std::int64_t> commit(TableWriter writer, runtime::Runtime& rt);

  // ---- State (read-only views, for the Python layer and tests) ----
  const core::VectorStoragePolicy& policy() const { return policy_; }
  const std::optional<std::int64_t>& base_snapshot_id() const { return base_snapshot_id_; }
  const catalog::TableIdent& ident() const { return ident_; }
  const std::string& writer_id() const { return writer_id_; }
  const std::vector<catalog::DataFileEntry>& staged() const { return staged_; }
  const std::vector<core::VectorStoragePolicy>& extra_policies() const { return extra_policies_; }
  const std::vector<catalog::BloomPair>& bloom_filters() const { return bloom_filters_; }
  const std::optional<std::string>& bm25_text_column() const { return bm25_text_column_; }
  const std::optional<FtsSettings>& fts() const { return fts_; }
  const std::shared_ptr<catalog::CatalogProvider>& catalog() const { return catalog_; }
  const std::shared_ptr<store::Store>& store() const { return store_; }
  const std::shared_ptr<arrow::Schema>& written_schema() const { return written_schema_; }
  // The field ids this writer's files carry (the table's, plus its new
  // columns numbered as the commit will number them).
  const FieldIdPlan& field_ids() const { return field_ids_; }
  const std::shared_ptr<const index::IvfPqCodebook>& ivf_pq_codebook() const {
    return ivf_pq_codebook_;
  }
  // The number of file names taken so far (shared with this writer's
  // background work).
  std::uint32_t files_named() const { return file_seq_->load(); }

  // The key of the writer's data file number `seq`:
  // "data/part-{writer_id}-{seq:05}.parquet", relative to the table location.
  std::string data_file_key(std::uint32_t seq) const;

 private:
  TableWriter() = default;

  // One encoded and stored data file.
  struct Stored {
    std::string key;
    parquet::Bytes bytes;
    std::optional<std::string> stats;
  };
  // Takes the next file number, encodes, computes the column statistics
  // (skipping the vector columns) and stores the file.
  Result<Stored> encode_and_store(const arrow::RecordBatch& batch,
                                  const file::VectorFileWriter& config,
                                  std::span<const file::VectorColumn> columns,
                                  std::span<const std::string> skip);
  // The shared part of the deferred writes.
  Status write_deferred(runtime::Runtime& rt, const arrow::RecordBatch& batch,
                        const Vectors& embeddings, std::optional<core::IvfPqConfig> ivf);
  // The checks and the stored Parquet-only file of a deferred write.
  Status check_deferred(const core::VectorStoragePolicy& primary) const;
  Result<Stored> store_parquet_only(const arrow::RecordBatch& batch,
                                    const core::VectorStoragePolicy& policy,
                                    const Vectors& vectors);
  // Conforms the batch, records its schema (merge_written_schema) and gives
  // its columns their field ids; the conformed batch is what is written.
  Result<std::shared_ptr<arrow::RecordBatch>> prepare(const arrow::RecordBatch& batch);
  // The vector columns, which the file writer adds (never filled as nulls).
  std::vector<std::string> vector_columns() const;
  // Adds the schema's columns of primitive type that the plan lacks, and the
  // vector column when the table lacks it, to the table's schema (a schema
  // change of the catalog), so their ids are taken before a file carries
  // them; then bases the plan on the table's schema.
  // Best effort: a refused change leaves the ids to the commit's check.
  void claim_new_columns(const arrow::Schema& schema);
  // The batch as a file stores it: every column with its field id; sets
  // `config`'s ids (the vector column's from `policy`).
  std::shared_ptr<arrow::RecordBatch> with_field_ids(const arrow::RecordBatch& batch,
                                                     const core::VectorStoragePolicy& policy,
                                                     file::VectorFileWriter& config);
  // The rows as their file stores them, in the partition they fall under
  // (partition_rows over the table's spec); an error stores nothing.
  Result<PartitionedBatch> place(const arrow::RecordBatch& batch) const;
  // Batch id, model, partition and statistics of a new entry.
  void describe(catalog::DataFileEntry& entry, const Stored& stored,
                std::optional<std::string> batch_id, const FilePartition& partition) const;
  // The BM25 update (when asked and the writer has a text column), then the
  // entry and its bloom filter are staged.
  Status finish(runtime::Runtime& rt, catalog::DataFileEntry entry,
                const arrow::RecordBatch& batch, bool text_stats);

  // The batch column that feeds the BM25 statistics: the BM25 text column,
  // or, when that is "chunk_text" and the batch has none but has the "text"
  // column write_batch stores, "text".
  std::string bm25_column_in(const arrow::RecordBatch& batch) const;

  core::VectorStoragePolicy policy_;
  std::optional<std::int64_t> base_snapshot_id_;
  catalog::TableIdent ident_;
  std::string table_location_;  // as loaded by new_ (empty for from_parts)
  std::string writer_id_;
  std::vector<catalog::DataFileEntry> staged_;
  std::vector<core::VectorStoragePolicy> extra_policies_;
  std::vector<catalog::BloomPair> bloom_filters_;
  std::optional<std::string> bm25_text_column_;
  std::optional<FtsSettings> fts_;
  std::shared_ptr<catalog::CatalogProvider> catalog_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<std::atomic<std::uint32_t>> file_seq_;
  std::shared_ptr<arrow::Schema> written_schema_;
  FieldIdPlan field_ids_;
  // The table's partition spec and schema as the writer opened it (none for
  // writers made by from_parts).
  std::optional<catalog::PartitionSpec> partition_spec_;
  std::vector<catalog::IcebergField> table_fields_;
  std::vector<std::string> table_vector_columns_;  // "fenwix.dim-{}" columns at open
  std::shared_ptr<const index::IvfPqCodebook> ivf_pq_codebook_;
  // Shared with this writer's deferred IVF-PQ jobs (trained once by them).
  std::shared_ptr<runtime::OnceCell<std::shared_ptr<const index::IvfPqCodebook>>>
      deferred_codebook_ =
          std::make_shared<runtime::OnceCell<std::shared_ptr<const index::IvfPqCodebook>>>();
};

// Whether a deferred write of `vectors` rows takes IVF-PQ: at least 5000
// vectors and a GPU backend or a data-parallel pool of 9 or more threads.
bool deferred_takes_ivf_pq(std::size_t vectors, bool gpu, std::size_t pool_threads);
// The IVF-PQ settings of an automatic deferred write: pq_m the largest
// divisor of dim not above min(dim > 39 ? dim / 8 : 4, 96) (1 when none),
// nlist floor(sqrt(n)) clamped to 16..1024, nprobe nlist / 4, pq_k 256,
// max_iter 25, residual from the policy.
core::IvfPqConfig deferred_ivf_pq_config(const core::VectorStoragePolicy& policy, std::size_t n);

// ---- Pieces of the write path, exposed for the Python layer and tests ----

// Checks one column's vectors, the first offender deciding: the count must
// equal `rows` (InvalidArgument "embedding count {} does not match the
// batch's {} rows"); a vector of another length than the policy's dim is
// EmbeddingModelMismatch (the policy's model text or "dim={dim}", dim,
// "dim={len}", len); a NaN or infinite value is the catalog error "embedding
// contains non-finite value ({}); NaN/Infinity embeddings are rejected at
// write time"; for an f16 column a value of magnitude 65520 or more (stored
// as infinity) is the catalog error "embedding value {} in row {} is outside
// the f16 range (|x| < 65520); it would be stored as infinity".
Status validate_embeddings(const Vectors& embeddings, const core::VectorStoragePolicy& policy,
                           std::uint64_t rows);

// The union of the recorded schema and a batch's: unchanged when every batch
// field name is already present, else the recorded fields followed by the
// new ones in batch order (no metadata). No recorded schema: the batch's.
std::shared_ptr<arrow::Schema> merge_written_schema(const std::shared_ptr<arrow::Schema>& recorded,
                                                    const std::shared_ptr<arrow::Schema>& batch);

// Compact JSON of the file's per-field statistics (Parquet footer), field
// ids ascending, the named vector columns left out; none when the bytes hold
// no readable footer.
std::optional<std::string> field_stats_json(std::span<const std::uint8_t> file_bytes,
                                            std::span<const std::string> vector_columns);

// The entry of a data file written with index sections, read back from its
// bytes: the first column's index location, centroid and radius, one extra
// index record per further column (in order); status ready, `rows` records,
// nothing else set.
Result<catalog::DataFileEntry> indexed_entry_from_bytes(
    std::string key, const parquet::Bytes& bytes, std::span<const core::VectorStoragePolicy> columns,
    std::uint64_t rows);

// The writer id: 32 lower-case hex digits of a random version-4 UUID.
std::string new_writer_id();

}  // namespace fenwix::query
