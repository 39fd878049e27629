// What text search keeps between calls in the process cache (cache.h):
// - a data file's texts as a term index, so that a query touches only the
//   rows holding one of its terms. Built once from exactly the texts the
//   BM25 scan scores (the aligned rows' values of one list of text columns,
//   joined by single spaces), so scoring from it gives the scan's hits, in
//   the scan's order, with the same bits;
// - the decoded BM25 corpus statistics. The stored object is rewritten by
//   every write, so a cached copy is only used while the blob read on this
//   call equals, byte for byte, the one it was decoded from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <arrow/record_batch.h>

#include "cache.h"
#include "fenwix/catalog/new_table.h"
#include "fenwix/query/search/search.h"
#include "fenwix/query/text/bm25.h"
#include "fenwix/store/store.h"

namespace fenwix::query::search {

struct TextTermIndex {
  struct Posting {
    std::uint32_t row;
    std::uint32_t tf;  // occurrences in the row's text (the scan's u32 count)
  };
  std::vector<std::uint64_t> doc_len;  // terms of each row's text (0: none)
  // term -> its number; postings[number] = the rows holding it, ascending.
  std::unordered_map<std::string, std::uint32_t, text::StringHash, std::equal_to<>> term_ids;
  std::vector<std::vector<Posting>> postings;

  // The rows holding `term`, or null.
  const std::vector<Posting>* find(std::string_view term) const {
    auto it = term_ids.find(term);
    return it == term_ids.end() ? nullptr : &postings[it->second];
  }
  bool has_text_column = false;  // a listed column is a Utf8 column of the rows
  bool has_fts_blob = false;     // the file carries a full-text blob
  std::vector<std::string> column_names;  // the aligned rows' columns
  std::uint64_t bytes = 0;                // about what it holds, for the cache
};

// Files of more rows than a posting can name are scanned row by row.
inline constexpr std::int64_t kMaxIndexedRows = INT64_C(0xFFFFFFFF);

// The index of `aligned` (at most kMaxIndexedRows rows) for `text_columns`.
std::shared_ptr<TextTermIndex> build_text_term_index(const arrow::RecordBatch& aligned,
                                                     std::span<const std::string> text_columns);

// The cache key's kind of a file's index, CacheKey::make(kind, location,
// size): one per list of text columns and table schema (the aligned rows,
// hence the texts, depend on both).
std::string text_term_index_kind(std::span<const std::string> text_columns,
                                 std::span<const catalog::IcebergField> schema);

// A query as the scan scores it: its terms in order (repeats kept), each
// term's idf, and the statistics' avgdl.
struct TextQuery {
  std::vector<std::string> terms;
  std::vector<float> idf;
  float avgdl = 1.0f;
};
TextQuery make_text_query(const text::Bm25Stats& stats, std::string_view query);

// A hit before it becomes a SearchHit: `file` is the file's position in the
// search's list (so that hits do not each copy the path).
struct TextHit {
  std::uint64_t row;
  float distance;
  std::size_t file;
};

// Appends, rows ascending, a hit (row, -score) for each row that holds a
// query term, is not `deleted` (may be null) and scores above 0: the scan's
// hits.
void score_text_term_index(const TextTermIndex& index, const TextQuery& query,
                           const std::function<bool(std::uint64_t)>& deleted, std::size_t file,
                           std::vector<TextHit>& hits);

// load_bm25_stats through the cache (same requests and log lines).
std::shared_ptr<const text::Bm25Stats> load_bm25_stats_cached(store::Store& store,
                                                              const std::string& key);

// The table's statistics: from the key of its "fenwix.bm25.stats-path"
// property, else from "metadata/fenwix_bm25_stats.bin" under its location,
// where writers keep them. A table whose object is not there yet (written
// by earlier versions, which kept it at the store root) is read from
// there.
std::shared_ptr<const text::Bm25Stats> load_table_bm25_stats(store::Store& store,
                                                             const catalog::LoadedTable& table);

}  // namespace fenwix::query::search
