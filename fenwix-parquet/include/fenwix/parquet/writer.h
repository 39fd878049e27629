// The vector Parquet writer: one record batch (the ordinary columns of a set
// of rows) plus the f32 vectors of one vector column become the bytes of a
// complete Parquet file held in memory.
//
// Schema: the batch's fields in order, each given "PARQUET:field_id" = its
// 1-based position, then (unless the policy keeps no raw vectors) the vector
// column `column_name` as non-nullable fixed-size binary of dim x element size
// bytes (f32, f16 or i8) with id n + 1 and its field metadata ("fenwix.dim",
// "fenwix.metric", "fenwix.precision", optional "fenwix.modality-{col}").
// With TableFieldIds the ids are the table schema's instead: the batch's
// fields keep the ids they carry and the vector column gets the given one,
// and the file says so ("fenwix.field_ids" = "table"), so that readers know
// they may resolve its columns by id (files without it were numbered by
// position, which need not match the table).
//
// File key-value metadata, in this exact order and with duplicates kept:
// "fenwix.format_version", "fenwix.precision", "fenwix.metric",
// "fenwix.record_count", "fenwix.vector_column", "fenwix.dim",
// ["fenwix.pq_only"], ["fenwix.field_ids"], the caller's extra pairs, then
// "ARROW:schema" last. The
// root group of the Parquet schema is named "arrow_schema". Column chunks are
// uncompressed; other writer settings are the library's defaults.
//
// Two calls with the same policy, batch and vectors give identical bytes up
// to the footer start whatever extra pairs are passed; the data-file writer
// splices on that.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/io/interfaces.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "fenwix/core/enums.h"
#include "fenwix/core/error.h"
#include "fenwix/core/schema.h"
#include "fenwix/parquet/bytes.h"

namespace fenwix::parquet {

using KeyValuePairs = std::vector<std::pair<std::string, std::string>>;

// The key and value that mark a file whose field ids are the table's.
inline constexpr std::string_view kFieldIdsKey = "fenwix.field_ids";
inline constexpr std::string_view kFieldIdsTable = "table";

// Field ids from the table schema: every top-level batch field carries its
// "PARQUET:field_id" (nested children may carry theirs too); `vector` is the
// vector column's (unused when no raw vectors are kept).
struct TableFieldIds {
  std::int32_t vector = 0;
};

// The vectors of a write: one std::vector per row, or all rows stored one
// after another in one buffer of rows x dim values (which must outlive the
// call), as f32 values or as half-precision bit patterns (which stand for
// the f32 values they decode to; an f16 column is cut from them as they are).
struct VectorRows {
  std::span<const std::vector<float>> per_row;
  const float* flat = nullptr;
  const std::uint16_t* half = nullptr;
  std::size_t flat_rows = 0;
  std::uint32_t dim = 0;

  VectorRows() = default;
  explicit VectorRows(std::span<const std::vector<float>> rows) : per_row(rows) {}
  VectorRows(const float* values, std::size_t rows, std::uint32_t d)
      : flat(values), flat_rows(rows), dim(d) {}
  VectorRows(const std::uint16_t* values, std::size_t rows, std::uint32_t d)
      : half(values), flat_rows(rows), dim(d) {}

  std::size_t size() const { return flat || half ? flat_rows : per_row.size(); }
  std::size_t row_size(std::size_t i) const { return flat || half ? dim : per_row[i].size(); }
  // A row's f32 values; not for half rows.
  std::span<const float> row(std::size_t i) const {
    if (flat) return {flat + i * dim, dim};
    return per_row[i];
  }
};

struct ParquetFile {
  Bytes bytes;
  std::uint64_t record_count = 0;  // the number of vectors (= batch rows)
};

// Encodes `batch` and `vectors` (one f32 vector of exactly policy.dim finite
// values per row, in row order). Pure: the inputs are not modified.
// Errors: DimensionMismatch (rows, vectors) when the counts differ, or
// (dim, length) for a vector of the wrong length; InvalidArgument for a zero
// column width with raw vectors kept, and, with `table_ids`, for a batch
// field without a positive id or an id used twice (the vector column's
// included); the Parquet variant for refusals of the Arrow or Parquet
// libraries.
Result<ParquetFile> write_vector_parquet(const core::VectorStoragePolicy& policy,
                                         const arrow::RecordBatch& batch,
                                         std::span<const std::vector<float>> vectors,
                                         const KeyValuePairs& extra_pairs,
                                         const std::optional<TableFieldIds>& table_ids = std::nullopt);

// The same bytes written to `sink` instead of a buffer of their own (the
// call may close the sink); returns the record count.
Result<std::uint64_t> write_vector_parquet_to(const core::VectorStoragePolicy& policy,
                                              const arrow::RecordBatch& batch,
                                              std::span<const std::vector<float>> vectors,
                                              const KeyValuePairs& extra_pairs,
                                              const std::optional<TableFieldIds>& table_ids,
                                              std::shared_ptr<arrow::io::OutputStream> sink);

// The same from vectors in either form.
Result<std::uint64_t> write_vector_parquet_to(const core::VectorStoragePolicy& policy,
                                              const arrow::RecordBatch& batch, VectorRows vectors,
                                              const KeyValuePairs& extra_pairs,
                                              const std::optional<TableFieldIds>& table_ids,
                                              std::shared_ptr<arrow::io::OutputStream> sink);

// The positive "PARQUET:field_id" of a field's metadata, or none.
std::optional<std::int32_t> parquet_field_id(const arrow::Field& field);

// The vector field (name, non-nullable fixed-size binary of dim x element
// size, the fenwix field metadata), without its field id.
std::shared_ptr<arrow::Field> vector_field_metadata(std::string_view column_name, std::uint32_t dim,
                                                    core::Metric metric, core::Precision precision,
                                                    std::optional<core::Modality> modality);

// A copy of `field` whose metadata gains (or replaces) "PARQUET:field_id" = id.
std::shared_ptr<arrow::Field> with_parquet_field_id(const std::shared_ptr<arrow::Field>& field,
                                                    std::uint64_t id);

// Bytes of one stored element: 4 (F32), 2 (F16), 1 (I8).
std::uint32_t element_size(core::Precision precision);

// Spellings of the file and field key-value metadata.
std::string_view metric_kv_spelling(core::Metric metric);
std::string_view precision_kv_spelling(core::Precision precision);
std::string_view modality_kv_spelling(core::Modality modality);

// The per-vector i8 quantisation: codes from -128 (minimum) to 126 (maximum),
// 127 only through the clamp; a constant vector encodes as all -128. Writes
// v.size() bytes to out.
void quantize_i8(std::span<const float> v, std::int8_t* out);

// Appends the stored bytes of `v` in `precision` to out (v.size() x element
// size bytes).
void encode_vector(core::Precision precision, std::span<const float> v, std::uint8_t* out);

}  // namespace fenwix::parquet
