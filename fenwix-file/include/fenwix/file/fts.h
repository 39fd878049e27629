// The data file's view of the full-text integration: the table's full-text
// settings, the one call that turns a batch into a packed full-text blob, and
// the one that queries such a blob.
//
// The data files sit below the full-text integration in the build order, so
// both are reached through hooks the integration installs when it is set up.
// Without a builder, build_fts_index fails (FTS error) and the data-file
// writer leaves the file without a full-text section: no placeholder index is
// ever written. Text search sits above the integration and opens blobs
// through it directly, so that it can keep them open between searches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/record_batch.h>

#include "fenwix/core/error.h"
#include "fenwix/parquet/bytes.h"

namespace fenwix::file {

struct FtsSettings {
  bool enabled = false;
  std::vector<std::string> text_columns;
  std::string tokenizer;
  std::uint64_t index_budget = 52428800;  // bytes the index writer may use

  bool operator==(const FtsSettings&) const = default;
};

// A full-text blob (opaque bytes that begin with "FFTS"), no blob, or an
// error.
using FtsBuildResult = Result<std::optional<parquet::Bytes>>;
using FtsIndexBuilder = FtsBuildResult (*)(const FtsSettings& settings,
                                           const arrow::RecordBatch& batch);

// Installs the process's builder (nullptr removes it). The full-text
// integration calls this once when it is set up; the builder must be
// reentrant.
void set_fts_index_builder(FtsIndexBuilder builder);

// Builds the full-text index of the batch's rows with the installed builder;
// without one: CoreError::fts("full-text index builder not available").
FtsBuildResult build_fts_index(const FtsSettings& settings, const arrow::RecordBatch& batch);

// How a blob's search failed: it did not open (a damaged or foreign blob),
// or the opened index failed the query.
struct FtsSearchFailure {
  enum class Stage : std::uint8_t { Open, Query };
  Stage stage = Stage::Open;
  CoreError error;
};
// (row id, score) pairs, best first.
using FtsHits = std::vector<std::pair<std::uint64_t, float>>;
// Opens the blob and asks it for at most `limit` (>= 1) hits of the raw
// query text. Must be reentrant.
using FtsBlobSearch = std::expected<FtsHits, FtsSearchFailure> (*)(std::span<const std::uint8_t> blob,
                                                                  std::string_view query,
                                                                  std::uint64_t limit);
// Installs the process's search (nullptr removes it); the installed one, or
// nullptr.
void set_fts_blob_search(FtsBlobSearch search);
FtsBlobSearch fts_blob_search();

}  // namespace fenwix::file
