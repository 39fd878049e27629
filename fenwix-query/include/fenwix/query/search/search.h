// Search over a table's data files: vector, hybrid, text and multimodal
// search, row fetch, and the two pure helpers that readers of rows and
// callers of search share (batch alignment to the table schema, context
// assembly).
//
// Contract for every search:
// - Reads only. Table state (the file list, the schema, the properties, the
//   deletes) is read from the catalog on every call, as one snapshot
//   (CatalogProvider::load_snapshot), so a commit landing meanwhile is either
//   wholly seen or not at all; nothing of it is cached.
// - What a search loads from a data file (its tail, its index, its decoded
//   rows, text search's index of its texts) may be kept in a process-wide
//   cache keyed by the file's full location and size: committed data files
//   never change. The BM25 statistics are read on every call; their decoded
//   form is reused only while the stored bytes equal those it came from. The
//   cache holds at most search_cache_capacity() bytes
//   (FENWIX_SEARCH_CACHE_BYTES, default 2 GiB; 0 turns it off, and text
//   search then scores every row of every file) and drops the least
//   recently used entries first.
// - Deleted rows never take a place in a result: deletion vectors and
//   equality deletes are applied before the k best rows of a file are
//   chosen (an index search over-fetches and widens until k live rows are
//   found or the file has no more).
// - Per-file searches run on rt.io(), at most 32 at a time per search and,
//   across the process, weighted by file size against 32 permits (files the
//   cache answers without storage requests are searched on the calling
//   thread). Call a search from a thread that is not one of rt's I/O
//   workers.
// - Failures are CoreError values; no partial result is ever returned.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/record_batch.h>

#include "fenwix/catalog/catalog_provider.h"
#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/new_table.h"
#include "fenwix/core/enums.h"
#include "fenwix/core/error.h"
#include "fenwix/parquet/reader.h"
#include "fenwix/runtime/runtime.h"
#include "fenwix/store/store.h"

namespace fenwix::query::search {

inline constexpr std::uint64_t kMaxTopK = 100000;

// One result row: the data file's path as its entry records it, the row's
// position in that file, and its distance (lower is better; the negated
// fused or text score for hybrid, text and multimodal searches).
struct SearchHit {
  std::string file;
  std::uint64_t row_id = 0;
  float distance = 0.0f;
  bool operator==(const SearchHit&) const = default;
};

// A vector candidate of a hybrid search with its row's text.
struct HybridCandidate {
  std::string file;
  std::uint64_t row_id = 0;
  float distance = 0.0f;
  std::string text;
};

struct HybridConfig {
  std::optional<std::uint64_t> candidate_pool;  // per file; absent: 10 x top_k
  std::string text;                             // the query text
  std::vector<std::string> text_columns;        // joined with one space
  float bm25_weight = 0.5f;                     // weight of the text side
  bool min_max_fusion = false;                  // false: reciprocal rank fusion
};

// Receives a hit's row (a one-row batch) and its distance; returns the
// distance to use.
using DistanceAdjuster = std::function<float(const arrow::RecordBatch& row, float distance)>;

struct SearchOptions {
  std::uint64_t top_k = 10;                     // at most kMaxTopK
  std::optional<std::uint64_t> rerank_factor;   // re-score index hits exactly
  // The HNSW search width of every file; absent: each file's own
  // default_ef_search of the rows its graph holds.
  std::optional<std::uint64_t> ef_search;
  float pruning_threshold = std::numeric_limits<float>::infinity();
  std::optional<std::string> partition_filter;
  bool strict_deletes = true;                   // unreadable deletes fail the search
  std::optional<HybridConfig> hybrid;
  // Only rows whose value satisfies this predicate are hits.
  std::optional<parquet::ColumnPredicate> row_filter;
  std::shared_ptr<const DistanceAdjuster> distance_adjuster;
};

// The HNSW search width a file's graph of `rows` nodes is searched with when
// the caller gives none: 50 up to 50,000 rows, then 50 per 50,000 rows
// (rounded up). Merging files keeps the total width their searches had, so
// a compacted table answers with the recall its files gave, at about the
// cost they had together.
std::uint64_t default_ef_search(std::uint64_t rows);

// ---- Vector and hybrid search ----

// The k nearest rows of `column` to `query` over the current snapshot, best
// first. `dim` decodes stored vectors. Refuses top_k above 100000,
// non-finite query values, and a top_k x rerank_factor (or candidate pool)
// that overflows, with InvalidArgument before any storage access; a query
// whose length differs from the table's recorded dimension with
// EmbeddingModelMismatch. With options.hybrid the candidates of every file
// are fused with their BM25 ranks (fuse_hybrid_candidates).
Result<std::vector<SearchHit>> search(runtime::Runtime& rt, const catalog::CatalogProvider& catalog,
                                      const std::shared_ptr<store::Store>& store,
                                      const catalog::TableIdent& ident,
                                      std::span<const float> query, std::string_view column,
                                      std::uint32_t dim, const SearchOptions& options);

// search() over a snapshot the caller has already loaded (none: load the
// current one). Files, deletes and schema all come from that one snapshot.
Result<std::vector<SearchHit>> search_inner(runtime::Runtime& rt,
                                            const catalog::CatalogProvider& catalog,
                                            const std::shared_ptr<store::Store>& store,
                                            const catalog::TableIdent& ident,
                                            std::span<const float> query, std::string_view column,
                                            std::uint32_t dim, const SearchOptions& options,
                                            const catalog::TableSnapshot* snapshot);

// ---- Text search ----

// Rows ranked by BM25 (or by a file's full-text index when it has one) of
// their text against `query`, best first; distance = -score. Deletion
// vectors and equality deletes both apply. Fails with InvalidArgument when
// `text_columns` is empty, top_k is above 100000, or none of the columns
// exists in any file of the table.
// With `snapshot`, over that snapshot (already loaded by the caller).
Result<std::vector<SearchHit>> search_text(const catalog::CatalogProvider& catalog,
                                           const std::shared_ptr<store::Store>& store,
                                           const catalog::TableIdent& ident,
                                           std::string_view query, std::uint64_t top_k,
                                           std::span<const std::string> text_columns,
                                           const std::optional<std::string>& partition_filter,
                                           const catalog::TableSnapshot* snapshot = nullptr);

// The text column of a search whose caller names none: "chunk_text", or
// "text" (the column TableWriter.write_batch stores) on a table whose schema
// has no "chunk_text" but has "text".
std::string default_text_column(const catalog::LoadedTable& table);


// ---- Multimodal search ----

struct ModalQuery {
  std::string column;
  std::vector<float> vector;
  float weight = 1.0f;
  std::uint32_t dim = 0;  // 0: resolved from the table
};

// One search() per query (with top_k' = min(top_k x max(queries, 2), 1000)),
// fused by weighted reciprocal rank: a row scores weight / ((r + 60) + 1)
// per list it appears in at position r; distance = -score, best first.
// options.top_k and options.hybrid are ignored.
Result<std::vector<SearchHit>> search_multimodal(runtime::Runtime& rt,
                                                 const catalog::CatalogProvider& catalog,
                                                 const std::shared_ptr<store::Store>& store,
                                                 const catalog::TableIdent& ident,
                                                 std::span<const ModalQuery> queries,
                                                 std::uint64_t top_k, const SearchOptions& options);

// ---- Row fetch ----

// The hits' rows in hit order: every stored column (aligned to `fields`, by
// field id where the file's ids are the table's), then `vector_column`
// decoded as fixed_size_list<float, dim>, then "_distance" (float32). Each
// file is read once. A hit beyond its file's rows is dropped with a warning;
// no hits (or none left) gives a batch with no columns. Columns are combined
// by name: the first file's columns, then further ones of other files, null
// in rows of files that lack them; a name with two types is refused with an
// Arrow error.
Result<std::shared_ptr<arrow::RecordBatch>> fetch_rows(std::span<const SearchHit> hits,
                                                       const std::shared_ptr<store::Store>& store,
                                                       std::span<const catalog::IcebergField> fields,
                                                       std::string_view vector_column,
                                                       std::int32_t dim);

// ---- Pieces shared with other readers ----

// The batch with the current-schema fields it lacks appended (in schema
// order), filled with each field's "initial-default" when it converts to the
// column type, else nulls. A complete batch is returned as it is. Fails
// (Arrow) when a required field ends up null.
//
// Columns are matched to the schema by exact name, or with `by_field_id`
// (for files whose "PARQUET:field_id"s are the table's, see
// VectorParquetData::table_field_ids) by field id, as Iceberg readers do: a
// column takes the name its id has now (a renamed column keeps its data), a
// column whose id the schema lacks is left out (a later column that reuses
// its name is another column, filled as missing), and a column without an
// id is matched by name.
Result<std::shared_ptr<arrow::RecordBatch>> align_batch_to_schema(
    const std::shared_ptr<arrow::RecordBatch>& batch, std::span<const catalog::IcebergField> fields,
    bool by_field_id = false);

// Iceberg type name (trimmed) to the Arrow type of an appended column.
std::shared_ptr<arrow::DataType> arrow_type_for_iceberg_type(std::string_view type_name);

// The k smallest distances, ascending (IEEE total order; order among equal
// distances unspecified).
void keep_best_hits(std::vector<SearchHit>& hits, std::uint64_t k);

// ---- Caches ----
// The search cache (in memory, FENWIX_SEARCH_CACHE_BYTES, default 2 GiB)
// holds what searches decode from data files: the links of an index searched
// from a memory map, or a whole decoded index, and decoded rows. Local files
// are searched from memory maps of their index sections, so the operating
// system's page cache keeps their vectors; sections of object-store files
// are kept in the disk cache (FENWIX_DISK_CACHE_BYTES, default 4 GiB, a
// folder under the system's cache directory) and mapped from there.

std::uint64_t search_cache_capacity();
// Sets the cap (0 turns the cache off and empties it).
void set_search_cache_capacity(std::uint64_t bytes);
// Bytes held now.
std::uint64_t search_cache_bytes();
void clear_search_cache();

// The disk cache's folder (none: off) and byte budget (0: off) in force.
std::optional<std::string> disk_cache_dir();
std::uint64_t disk_cache_budget();
// Replaces both.
void set_disk_cache(std::optional<std::string> dir, std::uint64_t budget);

// ---- Context assembly ----

struct ContextChunk {
  std::string document_id;
  std::string chunk_text;
  std::optional<std::string> document_title;
  std::optional<std::string> section_path;
  std::optional<std::string> source_uri;
  std::optional<std::vector<float>> embedding;
  std::uint32_t chunk_index = 0;
  float distance = 0.0f;
};

struct ContextOptions {
  std::uint64_t max_tokens = 4096;
  std::uint64_t max_chunks_per_document = 10;
  float dedup_threshold = 0.05f;
  bool group_by_document = true;
};

struct ContextResult {
  std::string text;
  std::uint64_t chunk_count = 0;
  std::uint64_t token_estimate = 0;
};

// Orders the chunks by distance (stable; NaN last), drops those whose
// embedding lies at a cosine distance below the threshold from an earlier
// kept one (embeddings of another length are never duplicates), groups them
// by document in order of first appearance (re-sorted by chunk_index when
// group_by_document), caps each document and stops at max_tokens x 4 bytes.
// Writes the XML document with every inserted text escaped and the
// characters XML 1.0 forbids dropped. Never fails.
ContextResult assemble_context(std::span<const ContextChunk> chunks, const ContextOptions& options);

// "&" "<" ">" and the double quote as entities; apostrophes unchanged.
std::string xml_escape(std::string_view text);

}  // namespace fenwix::query::search
