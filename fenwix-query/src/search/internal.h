// Pieces of the search driver: per-file search, pruning, fusion, and the
// helpers they share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/new_table.h"
#include "fenwix/file/reader.h"
#include "fenwix/parquet/reader.h"
#include "fenwix/query/deletes/deletes.h"
#include "fenwix/query/search/search.h"
#include "fenwix/query/text/bloom.h"
#include "fenwix/query/text/bm25.h"
#include "fenwix/store/store.h"

namespace fenwix::query::search {

inline constexpr char kScanner[] = "fenwix_query::scanner";

// Fills `vectors` (left empty by the Parquet read) from `column`'s HNSW
// section, when the file keeps that column only there (a further vector
// column, or the old column of a migration) and its graph holds one vector
// of `dim` values per row; otherwise leaves it empty.
Status vectors_from_column_graph(const file::VectorFileReader& reader, std::string_view column,
                                 std::uint32_t dim, std::uint64_t rows, parquet::RowVectors& vectors);
inline constexpr char kPruner[] = "fenwix_query::pruner";

enum class ScanMode : std::uint8_t { Indexed, FlatDeferred, FlatUnindexed };

struct FileSearchResult {
  std::vector<SearchHit> hits;
  std::vector<HybridCandidate> candidates;
  std::uint64_t rows_scanned = 0;
  std::uint64_t scan_micros = 0;
  ScanMode scan_mode = ScanMode::Indexed;
  // Hybrid: whether the file's rows have at least one of the text columns.
  bool text_column_found = false;
  std::vector<std::string> columns;  // hybrid: the file's column names
};

// What every file search of one search shares (read-only).
struct FileSearchShared {
  const catalog::LoadedTable* table = nullptr;
  const SearchOptions* options = nullptr;
  store::Store* store = nullptr;
  std::span<const deletes::EqualityDeleteSet> delete_sets;
  std::span<const float> query;
  std::string column;
  std::string primary_column;
  std::uint64_t k = 0;
  std::uint32_t dim = 0;
  core::Metric metric = core::Metric::Cosine;
  bool hybrid = false;
};

Result<FileSearchResult> search_data_file(const FileSearchShared& shared,
                                          const catalog::DataFileEntry& entry);

// Whether search_data_file can answer for this file from the process cache
// alone, without any storage request.
bool answerable_from_cache(const FileSearchShared& shared, const catalog::DataFileEntry& entry);

// The k nearest admitted rows by exact distance, ascending. `admit` (may be
// null) says which row positions may be chosen; rejected rows are never
// measured. Runs on the data-parallel pool.
std::vector<std::pair<std::uint64_t, float>> exact_top_k(
    const parquet::RowVectors& vectors, std::span<const float> query, std::uint64_t k,
    core::Metric metric, const std::function<bool(std::uint64_t)>& admit);

// The text of `row` for a hybrid candidate: the row's values of the text
// columns (Utf8 only; nulls and missing columns skipped) joined with single
// spaces.
std::string row_text(const arrow::RecordBatch* batch, std::int64_t row,
                     std::span<const std::string> text_columns);

// The end of a data file by ranged reads: its last 64 KiB, or from its
// footer start when the Parquet footer is longer. It holds the footer (for
// the key-value metadata and the row count); range() serves a later read
// from it when the bytes lie inside, else asks the store.
struct FileTail {
  std::uint64_t size = 0;   // of the whole file
  std::uint64_t start = 0;  // offset of the tail's first byte
  store::Bytes bytes;
  Result<store::Bytes> range(store::Store& store, const std::string& key, std::uint64_t start,
                             std::uint64_t len) const;
};
// Errors: the store's, and the Parquet errors of a tail that is not one.
Result<FileTail> read_file_tail(store::Store& store, const std::string& key, std::uint64_t size);

// The key a file is read and cached under: its path when absolute, else
// joined to the table location.
std::string full_location(const catalog::LoadedTable& table, const std::string& file_path);

// ---- Pruning ----
// InvalidArgument for a partition filter that cannot select anything: the
// table has no partitions, or the filter is written "column=value" for a
// partition column while no file has that text as its partition value.
Status check_partition_filter(const catalog::LoadedTable& table,
                              std::span<const catalog::DataFileEntry> files, const std::string& filter);
std::vector<catalog::DataFileEntry> prune_by_partition(std::vector<catalog::DataFileEntry> entries,
                                                       const std::string& filter);
std::vector<catalog::DataFileEntry> prune_by_centroid(std::vector<catalog::DataFileEntry> entries,
                                                      std::span<const float> query,
                                                      std::string_view column,
                                                      std::string_view primary_column,
                                                      core::Metric metric, float threshold);
// Filters keyed by comparable_location of their paths.
std::map<std::string, text::BloomFilter, std::less<>> load_bloom_filters(
    store::Store& store, const catalog::LoadedTable& table);
std::vector<catalog::DataFileEntry> prune_by_bloom(
    std::vector<catalog::DataFileEntry> entries, std::string_view hybrid_text,
    const std::map<std::string, text::BloomFilter, std::less<>>& filters,
    const catalog::LoadedTable& table);

// The one form in which two spellings of a data file's place are compared:
// resolved against the table location, a local path without its "file://"
// scheme and lexically normalised ("data/part-1.parquet",
// "/t/data/part-1.parquet" and "file:///t/data/part-1.parquet" meet).
std::string comparable_location(const catalog::LoadedTable& table, const std::string& path);

// ---- Fusion ----
std::vector<SearchHit> fuse_hybrid_candidates(std::vector<HybridCandidate> candidates,
                                              const HybridConfig& config,
                                              const text::Bm25Stats& stats, std::uint64_t top_k);

// IEEE 754 total order of floats (-NaN < -inf < ... < -0 < +0 < ... < +NaN).
inline std::int32_t total_order_key(float f) {
  std::int32_t x = std::bit_cast<std::int32_t>(f);
  return x ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(x >> 31) >> 1);
}
inline bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

// Property helpers.
std::optional<std::uint32_t> parse_u32(std::string_view text);
core::Metric parse_metric_property(std::string_view text);

}  // namespace fenwix::query::search
