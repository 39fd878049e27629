// Helpers shared by the reader's source files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <arrow/status.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "f16.h"
#include "fenwix/core/error.h"
#include "fenwix/parquet/bytes.h"

namespace fenwix::parquet::detail {

inline constexpr std::string_view kLogTarget = "fenwix_parquet::reader";
inline constexpr int64_t kReadBatchRows = 1024;

CoreError from_status(const arrow::Status& st);

// The footer of the file's bytes (no copy: the reader slices them).
Result<std::unique_ptr<::parquet::ParquetFileReader>> open_footer(const Bytes& file);

// An Arrow reader over the file whose footer was parsed already.
Result<std::unique_ptr<::parquet::arrow::FileReader>> open_arrow(
    const Bytes& file, std::shared_ptr<::parquet::FileMetaData> metadata);

// The value of the first entry with the key.
std::optional<std::string> first_value(const arrow::KeyValueMetadata* kv, std::string_view key);

}  // namespace fenwix::parquet::detail
