// The data file's view of the full-text integration: the table's full-text
// settings and the one call that turns a batch into a packed full-text blob.
//
// The data files sit below the full-text integration in the build order, so
// the builder is reached through a hook the integration installs when it is
// set up. Without one, build_fts_index fails (FTS error) and the data-file
// writer leaves the file without a full-text section: no placeholder index is
// ever written. Text search sits above the integration and opens blobs
// through it directly, so that it can keep them open between searches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace fenwix::file
