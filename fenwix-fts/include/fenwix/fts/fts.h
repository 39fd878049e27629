// The per-data-file full-text index: built from a batch's texts with the
// engine, packed into the data file's full-text blob (blob.h), opened again
// from a blob and queried.
//
// The index of a batch has two fields: "row_id" (u64, stored only: the
// row's position in the batch) and "text" (the settings' analyzer, with
// positions and norms, not stored). Each row is one document; every listed
// string column adds its non-null value to "text".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/record_batch.h>

#include "fenwix/core/error.h"
#include "fenwix/file/fts.h"
#include "fenwix/parquet/bytes.h"
#include "sorvane/index/index.h"
#include "sorvane/reader/index_reader.h"

namespace fenwix::fts {

using file::FtsSettings;

// The settings a table's properties ask for: present only when
// "fenwix.fts.enabled" is exactly "true"; text columns from
// "fenwix.fts.text-columns" split at "," (blanks around a name and empty
// names dropped; default the one column chunk_text), tokenizer from
// "fenwix.fts.tokenizer" (default "default"), the default index budget.
std::optional<FtsSettings> fts_settings_from_properties(
    const std::map<std::string, std::string, std::less<>>& properties);

// Whether a tokenizer of this name exists; InvalidArgument "unknown
// fts_tokenizer '{}' (known: …)" otherwise. Lets a writer refuse the name
// before it writes anything.
Status check_tokenizer(std::string_view name);

// The packed index of the batch's rows; none when the batch has none of the
// text columns as a string column. CoreError::Fts: an unknown tokenizer
// (before anything is indexed), "writer init: {}", "add_document row {}:
// {}", "commit: {}", or a packing failure.
file::FtsBuildResult build_fts_index(const FtsSettings& settings, const arrow::RecordBatch& batch);

// An opened blob: the index over an in-memory directory holding the
// blob's files, and its reader. Movable; searches may run on several
// threads at once.
struct FtsIndex {
  sorvane::Index index;
  sorvane::IndexReader reader;
  sorvane::Field row_id = 0;
  sorvane::Field text = 0;
  std::uint64_t memory_bytes = 0;  // the unpacked pack it holds
};

// CoreError::Fts for a blob that does not unpack (blob.h), an index that
// does not open, or a schema without the two fields.
Result<FtsIndex> open_fts_index(std::span<const std::uint8_t> blob);

// (row id, score) pairs, best first, at most `limit` (which must be >= 1).
// The query is read in the query language over "text", disjunction by
// default. When it is not valid there, its syntax characters are replaced
// by spaces and the trimmed text is read again; when that fails too, each
// white-space separated piece is quoted (backslashes and double quotes
// escaped) and the pieces, joined by single spaces, are read. A query that
// ends up with no term matches nothing. Errors: "parse query: {}",
// "search: {}", "fetch doc: {}".
Result<std::vector<std::pair<std::uint64_t, float>>> search_fts_blob(const FtsIndex& index,
                                                                     std::string_view query,
                                                                     std::uint64_t limit);

// The parts of search_fts_blob, for a caller that searches many indexes
// with one query (a table's text search).
//
// The query as search_fts_blob reads it for `index`: its parse depends only
// on the index's schema, so it serves every index of an equal schema.
// Error: "parse query: {}".
Result<std::unique_ptr<sorvane::Query>> parse_fts_query(const FtsIndex& index, std::string_view query);

// Each document's stored row id, by segment ordinal then doc id, read in
// one pass over the document store; kFtsRowIdUnknown for a document
// without one. Errors: "fetch doc: {}".
inline constexpr std::uint64_t kFtsRowIdUnknown = UINT64_MAX;
using FtsRowIds = std::vector<std::vector<std::uint64_t>>;
Result<FtsRowIds> read_fts_row_ids(const FtsIndex& index);

// search_fts_blob with a query parse_fts_query gave for an index of this
// schema, keeping only documents that score above `above` (the best
// `limit` of those, best first, ties by document order). Row ids come from
// `row_ids` (read_fts_row_ids of this index) when given, its unknown ones
// and all others from the stored documents. Errors: "search: {}",
// "fetch doc: {}".
Result<std::vector<std::pair<std::uint64_t, float>>> search_fts_query(const FtsIndex& index,
                                                                      const sorvane::Query& query,
                                                                      std::uint64_t limit, float above,
                                                                      const FtsRowIds* row_ids);

// Makes the data-file writer build full-text blobs and text search query
// them. Idempotent and thread-safe; the table layer calls it wherever it
// writes or searches data files.
void install();

}  // namespace fenwix::fts
