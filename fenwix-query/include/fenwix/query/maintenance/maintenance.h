// Table maintenance: rewriting data files, and compaction built on it.
//
// The rewrite piece (used by compaction, and by every operation that
// rewrites files: re-embedding, backfill, decay):
// - read_live_rows reads one data file whole and gives back its live rows:
//   every stored column aligned to the table's current schema (vector
//   columns left out), each vector column's vectors decoded to f32, and
//   what the file's entry carries (partition value, batch ids, model). Rows
//   removed by the file's deletion vector and by equality deletes newer
//   than the file are left out, so a rewrite never brings a deleted row
//   back. Vectors come from the stored Parquet column (f16/f32); columns
//   that exist only as index sections (extra vector columns, pq-only or i8
//   files) are rebuilt from their HNSW graph's flat vectors; a column that
//   has neither (an IVF-PQ-only section) is refused with a clear error.
// - write_rewritten_file writes one new data file from such rows through
//   the data-file writer (every vector column with its own index section,
//   the table's field ids, the stored policies) and stores it; the caller
//   commits.
// - Policies come from the table properties (the primary column from
//   "fenwix.vector-*", the others from "fenwix.dim-{c}" and friends; every
//   spelling the system writes is read), never from defaults.
//
// Compaction (compact_and_commit, compact_deferred) merges a plan of small
// files of one partition into one file and commits a Replace snapshot whose
// expected parent is the snapshot the plan was listed from; when another
// commit lands first the pass is planned again from the new snapshot, so a
// concurrent commit is never dropped. Inputs are read one file at a time.
// Retired files stay in storage (older snapshots, time travel and the
// change stream still read them). Files whose index is still being built
// are never merged.
//
// Every operation blocks on the store and catalog; nothing is cached.
#pragma once

#include <chrono>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <arrow/record_batch.h>

#include "fenwix/catalog/catalog_provider.h"
#include "fenwix/catalog/commit.h"
#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/core/error.h"
#include "fenwix/core/schema.h"
#include "fenwix/file/fts.h"
#include "fenwix/file/writer.h"
#include "fenwix/index/hnsw.h"
#include "fenwix/parquet/reader.h"
#include "fenwix/query/deletes/deletes.h"
#include "fenwix/runtime/runtime.h"
#include "fenwix/store/store.h"

namespace fenwix::query::maintenance {

inline constexpr char kCompactionTarget[] = "fenwix_query::compaction";

using Vectors = std::vector<std::vector<float>>;

// ---- The rewrite piece ----

// The vector columns of a table: the primary first, then the others in
// property-key order.
struct VectorColumns {
  std::vector<core::VectorStoragePolicy> policies;
  const core::VectorStoragePolicy& primary() const { return policies.front(); }
};

// From the table properties. Primary: "fenwix.vector-column" (default
// "embedding"), "fenwix.vector-dim" (required: InvalidArgument "table missing
// fenwix.vector-dim property" when absent or not a u32), "-metric",
// "-precision", "fenwix.pre-normalize", "fenwix.hnsw-m",
// "fenwix.hnsw-ef-construction", "fenwix.embedding-model". Every other
// column with "fenwix.dim-{c}": "fenwix.metric-{c}", "fenwix.precision-{c}",
// "fenwix.pre-normalize-{c}", "fenwix.hnsw-m-{c}",
// "fenwix.hnsw-ef-construction-{c}". A metric text the system does not
// write reads as cosine, as search reads it. A column without a stored
// precision takes it from each file's section header (read_live_rows).
Result<VectorColumns> vector_columns_from_properties(const catalog::StringMap& properties);

// What every read and write of one rewrite shares (read only).
struct RewriteContext {
  std::shared_ptr<store::Store> store;
  catalog::LoadedTable table;  // schema fields, location, properties
  VectorColumns columns;
  // The table's equality deletes (each applies to files of a lower sequence
  // number).
  std::vector<deletes::EqualityDeleteSet> equality_deletes;
  std::vector<catalog::EqualityDeleteFile> equality_delete_files;  // as listed
  // Full-text settings from "fenwix.fts.*" when "fenwix.fts.enabled" is "true".
  std::optional<file::FtsSettings> fts;
};

// Loads the table, its vector columns and its equality deletes as of
// `snapshot_id` (the current one when absent). An equality-delete file that
// cannot be read fails the load: rewriting without it would resurrect rows.
Result<RewriteContext> load_rewrite_context(const catalog::CatalogProvider& catalog,
                                            std::shared_ptr<store::Store> store,
                                            const catalog::TableIdent& ident,
                                            std::optional<std::int64_t> snapshot_id);

// The live rows of one data file.
struct LiveRows {
  // Every stored column that is not a vector column, in table-schema order,
  // without field metadata (the writer gives the table's ids again).
  std::shared_ptr<arrow::RecordBatch> batch;
  // One list per column of the context's `columns` the file has, in that
  // order (the primary always), each one vector per live row.
  std::vector<Vectors> vectors;
  std::vector<core::VectorStoragePolicy> policies;  // the matching policies
  std::uint64_t stored_rows = 0;   // rows in the file
  std::uint64_t removed_rows = 0;  // left out as deleted
  // When rows were left out: one flag per stored row, true for a live one.
  std::vector<bool> live_mask;
  // The file's full-text section, when it has one.
  std::optional<parquet::Bytes> fts_blob;
  // The primary section's index kind (file::kKindHnsw or kKindIvfPq), when
  // the file has a section.
  std::optional<std::uint16_t> index_kind;
  // The primary column's HNSW graph when asked for (keep_graph) and the
  // file has one; its nodes are the stored rows (before deletes). With
  // `flat_primary` it holds only links and levels, no vectors.
  std::optional<index::HnswIndex> primary_graph;
  // With `flat_primary`, when the file stores the primary column: its
  // vectors for every stored row (deleted ones too, see live_mask), held
  // flat, and vectors[0] is left empty.
  parquet::RowVectors primary_rows;
};

// Reads `entry`'s file whole (Store::get of its path), then drops the bytes.
// Fails on a store error, a file that does not decode, an entry whose
// extension record did not decode (its deletes are unknown), a deletion
// vector that cannot be loaded, and a vector column that cannot be
// reconstructed ("compaction cannot read vector column '{}' of {}: {}").
// The vectors of the columns named in `without_vectors` are neither decoded
// nor returned (a rewrite that discards them). `flat_primary` (a merge of
// graphs): the primary vectors as primary_rows and the graph without its
// vectors, see LiveRows.
Result<LiveRows> read_live_rows(const RewriteContext& ctx, const catalog::DataFileEntry& entry,
                                bool keep_graph = false,
                                std::span<const std::string> without_vectors = {},
                                bool flat_primary = false);

// What a new file is written from.
struct RewriteInput {
  std::string key;  // store key, e.g. "data/compacted-....parquet"
  std::shared_ptr<arrow::RecordBatch> batch;  // rows as LiveRows gives them
  std::vector<Vectors> vectors;               // per policy, one per row
  std::vector<core::VectorStoragePolicy> policies;  // primary first
  // The primary column's graph over exactly these vectors (node i = row i):
  // written as it is instead of building one (single column only). With
  // vectors[0] empty the column is written from the graph's own vectors
  // (not for a pre-normalised column), which the caller has checked.
  std::optional<index::HnswIndex> prebuilt_graph;
  // Instead of prebuilt_graph (vectors[0] empty): the call that builds it,
  // run while the file is streamed ahead of the graph; `graph_head` says
  // what the graph will hold before its links, its vectors included, which
  // the build must leave where they are.
  std::function<index::HnswIndex()> build_graph;
  index::HnswSnapshotHead graph_head;
  std::optional<parquet::Bytes> fts_blob;  // carried unchanged when set
  std::optional<file::FtsSettings> fts;    // else built from the rows when set
  file::IndexBuildConfig index = file::index_build::Hnsw{};  // every column's
  // Parquet only, no index section: a background job builds it.
  bool deferred = false;
  // Entry fields carried from the sources.
  std::optional<std::string> partition_value;
  std::vector<std::uint32_t> partition_empty_parts;
  std::optional<std::string> batch_id;
  std::optional<std::string> embedding_model;
  // When set, receive the schema the file's columns need (columns the
  // table lacks numbered after its last column id) and the field ids used,
  // for the commit that lists the file.
  catalog::SchemaUpdate* schema_update = nullptr;
  std::vector<std::pair<std::string, std::int32_t>>* field_ids = nullptr;
};

// Encodes, stores and describes one data file. The entry is ready (or
// "indexing" when deferred), with every column's index location, centroid
// and radius read back from the written bytes, the positional invariant
// checked, column statistics, and no first row id (the commit gives it the
// table's next one). A failure after the store leaves the object unlisted.
// The input is consumed: its vectors and graph are freed once the bytes are
// made, before the file is read back.
Result<catalog::DataFileEntry> write_rewritten_file(const RewriteContext& ctx,
                                                    RewriteInput&& input);

// "data/{prefix}-{unix ms}-{8 random hex digits}.parquet": a key no other
// rewrite of any process picks.
std::string rewrite_key(std::string_view prefix);

// ---- Compaction ----

struct CompactionPlanner {
  std::uint64_t min_files_to_compact = 4;
  std::uint64_t target_size_bytes = 536870912;
  std::uint64_t max_files_per_pass = 20;

  // One pass's files, from the entries of one snapshot in listing order.
  // Files are grouped by partition value, embedding model and set of extra
  // vector columns (only files that can share one data file merge); each
  // group is planned in turn and the first non-empty plan is returned: its
  // unindexed (foreign) files first, smallest first, then, when at least
  // `min_files_to_compact` of them are below the target size, its small
  // indexed files, smallest first; at most `max_files_per_pass`. Files whose
  // index is being built, and entries whose extension record did not
  // decode, are never planned. Pure; logs its events.
  std::vector<catalog::DataFileEntry> plan(std::span<const catalog::DataFileEntry> entries) const;
};

// Auto keeps the largest input's HNSW graph kind (a table written with HNSW
// stays HNSW, so its searches find what they found before); when the
// largest input's index is not an HNSW graph (a forced IVF-PQ file) the
// data-file writer's rule chooses: the merged file is indexed afresh. A
// largest input without an index leaves it to the kind that holds most of
// the other inputs' rows, or to the writer's rule when none has an index.
enum class IndexStrategy : std::uint8_t { Auto = 0, ForceHnsw = 1, ForceIvfPq = 2 };

struct CompactionOptions {
  CompactionPlanner planner;
  IndexStrategy index_strategy = IndexStrategy::Auto;
  // How long a pass keeps trying to commit while other commits keep landing
  // (each refused one costs a listing, not a merge, while the planned files
  // stay as they were); between tries it waits a random time below a bound
  // that doubles from 10 ms to 2 s, so it does not keep meeting a steady
  // writer's commits in step.
  std::chrono::milliseconds commit_timeout{std::chrono::minutes(5)};
};

struct CompactionResult {
  // The merged file's entry as committed (absent: nothing to compact, or
  // every row of the planned files was deleted and they were dropped).
  std::optional<catalog::DataFileEntry> merged;
  // The planned files the committed pass retired; 0: nothing to compact.
  std::uint64_t files_merged = 0;
  // Deferred only: the index job did not finish within the call; the file
  // is searched exactly until a later writer's recovery builds it.
  bool index_pending = false;
  std::optional<std::string> pending_job_id;
};

// One pass: plan from the current snapshot, merge (incrementally when one
// file holds at least 40 % of the rows, else a full rebuild), store, commit.
Result<CompactionResult> compact_and_commit(const catalog::CatalogProvider& catalog,
                                            std::shared_ptr<store::Store> store,
                                            const catalog::TableIdent& ident,
                                            const CompactionOptions& options);

// The same merge written as Parquet only and committed "indexing"; its
// index job is built on `rt` and waited for: the result says whether it
// finished (then `merged` is the indexed file's entry).
Result<CompactionResult> compact_deferred(runtime::Runtime& rt,
                                          std::shared_ptr<catalog::CatalogProvider> catalog,
                                          std::shared_ptr<store::Store> store,
                                          const catalog::TableIdent& ident,
                                          const CompactionOptions& options);

// The new snapshot's file list: `current` (the snapshot the plan came from)
// without the planned paths, then the merged entry (none when every planned
// row was deleted).
std::vector<catalog::DataFileEntry> files_after_compaction(
    std::span<const catalog::DataFileEntry> current, std::span<const catalog::DataFileEntry> plan,
    std::optional<catalog::DataFileEntry> merged);

}  // namespace fenwix::query::maintenance
