// Re-embedding and memory decay: operations that rewrite every data file of
// a table through the rewrite piece (maintenance.h) and commit the rewritten
// files in place of the old ones.
//
// - migrate_embeddings moves a table to a new vector column filled by an
//   embedding callable from a text column, and makes it the active one.
// - backfill_vector_column fills a vector column registered with
//   add_vector_column in the files written before it existed.
// - MemoryDecayJob recomputes "recency_weight" from "last_accessed_at".
//
// What every rewrite keeps: the rows (less those removed by deletion vectors
// and equality deletes), every other column, every other vector column with
// its stored precision, metric and settings, the partition value, batch ids,
// embedding model and, when no row was removed, the full-text section. A
// vector column that cannot be read fails the run; nothing is dropped
// silently.
//
// Commits: each names as its parent the snapshot whose listing produced the
// work. When another commit lands first, the work is re-planned from the new
// listing: files that are still listed unchanged keep their rewrite, files
// that changed or appeared are rewritten, so a concurrent commit is never
// dropped. Rewritten keys carry a random component. Retired files stay in
// storage (older snapshots and the change stream read them).
//
// Callbacks (embed_fn, on_progress) are called on the thread that runs the
// operation, never from another thread. Everything blocks on the store and
// the catalog.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/record_batch.h>

#include "fenwix/catalog/catalog_provider.h"
#include "fenwix/core/error.h"
#include "fenwix/core/schema.h"
#include "fenwix/store/store.h"

namespace fenwix::query::maintenance {

inline constexpr char kMigrationTarget[] = "fenwix_query::migration";
inline constexpr char kBackfillTarget[] = "fenwix_query::backfill";
inline constexpr char kDecayTarget[] = "fenwix_query::memory_decay";

// Texts in, one vector per text out (or the callable's error).
using EmbedFn = std::function<Result<std::vector<std::vector<float>>>(const std::vector<std::string>&)>;
// (files done, files in total, rows so far). A failure stops the operation
// with that error: the table stays as the last finished commit left it.
using ProgressFn = std::function<Status(std::uint64_t, std::uint64_t, std::uint64_t)>;

enum class MigrationStrategy : std::uint8_t { AtomicReplace = 0, DualWriteThenCutover = 1 };

// "atomic_replace" or "dual_write_then_cutover" (exact); anything else is
// InvalidArgument "unknown strategy '{}' — use atomic_replace or
// dual_write_then_cutover".
Result<MigrationStrategy> parse_migration_strategy(std::string_view text);

struct MigrationConfig {
  catalog::TableIdent table;
  std::string old_column;
  std::string new_column;
  std::string text_column;
  std::optional<core::EmbeddingModelInfo> new_model;
  EmbedFn embed_fn;
  std::uint64_t batch_size = 512;
  ProgressFn on_progress;  // may be empty
  MigrationStrategy strategy = MigrationStrategy::DualWriteThenCutover;
  std::shared_ptr<catalog::CatalogProvider> catalog;
  std::shared_ptr<store::Store> store;
};

// Every data file is rewritten with the new column (built from the texts of
// `text_column`, with the table's dimension, metric, precision and HNSW
// settings) as its stored vector column. DualWriteThenCutover writes every
// file first and commits once; the old column's vectors are not decoded.
// AtomicReplace commits after every file and keeps the old column in each
// rewritten file as a further index section, so that until its last commit,
// which alone switches "fenwix.vector-column", the old column stays active
// and every row searchable by it. `batch_size` 0 panics with "chunk size
// must be non-zero" at the first file that needs embedding.
Status migrate_embeddings(const MigrationConfig& config);

// The settings of the column to fill (as add_vector_column records them).
struct VectorColumnDef {
  std::string column;
  std::optional<std::uint32_t> hnsw_m;
  std::optional<std::uint32_t> hnsw_ef_construction;
  std::uint32_t dim = 0;
  bool pre_normalize = false;
  core::Precision precision = core::Precision::F16;
  core::Metric metric = core::Metric::Cosine;
};

struct BackfillConfig {
  catalog::TableIdent table;
  std::string text_column;
  VectorColumnDef column;
  EmbedFn embed_fn;
  std::uint64_t batch_size = 512;
  // (files rewritten, files in total, files skipped, rows); may be empty.
  std::function<void(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t)> on_progress;
  std::shared_ptr<catalog::CatalogProvider> catalog;
  std::shared_ptr<store::Store> store;
};

// Files that already carry the column's section are skipped (a second run
// rewrites nothing); every other file is rewritten with all its vector
// columns plus the new one and committed on its own (Overwrite).
Status backfill_vector_column(const BackfillConfig& config);

struct MemoryDecayJob {
  std::shared_ptr<catalog::CatalogProvider> catalog;
  std::shared_ptr<store::Store> store;
  float decay_lambda = 0.1f;

  // The number of files rewritten: every file with a "last_accessed_at"
  // column gets recency_weight = exp(-lambda * days since access); one
  // Overwrite commit lists them in place of the old ones. Files without the
  // column are kept as they are.
  Result<std::uint64_t> run(const catalog::TableIdent& ident) const;
};

// `batch` with a non-nullable Float32 "recency_weight" (replacing a column
// of that name in place, else appended) computed from "last_accessed_at"
// (Timestamp in ns or us, or Utf8 dates) for the UTC day number `today`.
Result<std::shared_ptr<arrow::RecordBatch>> apply_recency_weights(const arrow::RecordBatch& batch,
                                                                   std::int64_t today, float decay_lambda);

// Days since 1970-01-01 of a text whose first ten bytes hold a civil date
// (see apply_recency_weights); none when they do not.
std::optional<std::int64_t> text_day_number(std::string_view text);

// The column to read texts from: `wanted` when the batch has it; the
// writer's "text" column when `wanted` is the default "chunk_text" and only
// "text" exists; else `wanted` (whose absence the caller reports).
std::string resolve_text_column(const arrow::Schema& schema, const std::string& wanted);

}  // namespace fenwix::query::maintenance
