// read_vector_parquet: every row of a file, with its vector column decoded
// into f32.
//
// The vector column does not go through Arrow: an Arrow read would copy every
// cell into a fixed-size-binary array, which is then converted again. Its
// pages are read with the low-level column reader, which hands out pointers
// to the cells (into the file's own bytes for uncompressed plain pages), and
// the rows are converted straight into one output buffer on the
// data-parallel pool. The other columns are read through Arrow as usual.
#include <algorithm>
#include <cstring>
#include <exception>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <fmt/format.h>
#include <parquet/arrow/schema.h>
#include <parquet/column_reader.h>
#include <parquet/exception.h>
#include <parquet/schema.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/log.h"
#include "fenwix/parquet/reader.h"
#include "internal.h"

namespace fenwix::parquet {

using detail::first_value;
using detail::from_status;

Result<RowVectors> RowVectors::allocate(std::size_t rows, std::size_t dim) {
  if (dim != 0 && rows > static_cast<std::size_t>(INT64_MAX) / sizeof(float) / dim)
    return core::fail(CoreError::parquet(fmt::format("{} vectors of {} values do not fit in memory", rows, dim)));
  auto buf = arrow::AllocateBuffer(static_cast<int64_t>(rows * dim * sizeof(float)), file_buffer_pool());
  if (!buf.ok()) return core::fail(from_status(buf.status()));
  RowVectors v;
  v.rows_ = rows;
  v.dim_ = dim;
  v.buf_ = std::shared_ptr<arrow::Buffer>(std::move(*buf));
  v.data_ = reinterpret_cast<float*>(v.buf_->mutable_data());
  return v;
}

std::vector<std::vector<float>> RowVectors::to_vectors() const {
  std::vector<std::vector<float>> out(rows_);
  // The allocations and their first touch dominate: share them out.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows_, 512),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i < r.end(); ++i)
                        out[i].assign(data_ + i * dim_, data_ + (i + 1) * dim_);
                    });
  return out;
}

namespace {

// Converts rows [first, first + cells.size()) of `out` from their stored
// cells (nullptr: a null slot, all zeros).
void convert_rows(std::span<const std::uint8_t* const> cells, std::size_t first, std::uint32_t elem,
                  RowVectors& out) {
  const std::size_t dim = out.dim();
  if (dim == 0 || cells.empty()) return;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, cells.size(), 128),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i < r.end(); ++i) {
                        float* dst = out.mutable_row(first + i).data();
                        const std::uint8_t* cell = cells[i];
                        if (!cell) std::fill(dst, dst + dim, 0.0f);
                        else if (elem == 4) std::memcpy(dst, cell, dim * 4);
                        else f16_le_to_f32(cell, dim, dst);
                      }
                    });
}

// Decodes leaf `leaf` (a top-level fixed-length byte array column of `width`
// bytes) of every row group into `out`, which has a row for every row of the
// file.
Status decode_vector_column(::parquet::ParquetFileReader& file, std::span<const std::uint8_t> bytes,
                            int leaf, int width, std::uint32_t elem, RowVectors& out) {
  const auto md = file.metadata();
  const ::parquet::ColumnDescriptor* descr = md->schema()->Column(leaf);
  const std::int16_t max_def = descr->max_definition_level();
  constexpr std::int64_t kChunk = 4096;
  std::vector<::parquet::FixedLenByteArray> values(kChunk);
  std::vector<std::int16_t> defs(kChunk);
  // Cells not yet converted. A cell inside the file's bytes stays valid after
  // the reader moves on (the caller holds the bytes); others (a dictionary,
  // a decompressed page) are converted before the next read.
  std::vector<const std::uint8_t*> pending;
  std::size_t pending_first = 0;
  const auto in_file = [&](const std::uint8_t* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p), lo = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::size_t w = static_cast<std::size_t>(width);
    return at >= lo && bytes.size() >= w && at - lo <= bytes.size() - w;
  };
  std::size_t row = 0;
  for (int g = 0; g < md->num_row_groups(); ++g) {
    const std::int64_t rows = md->RowGroup(g)->num_rows();
    std::shared_ptr<::parquet::ColumnReader> col = file.RowGroup(g)->Column(leaf);
    if (col->type() != ::parquet::Type::FIXED_LEN_BYTE_ARRAY)
      return core::fail(CoreError::parquet("vector column chunk is not fixed-length byte array"));
    auto& reader = static_cast<::parquet::FixedLenByteArrayReader&>(*col);
    std::int64_t done = 0;
    while (done < rows) {
      std::int64_t nvalues = 0;
      const std::int64_t levels =
          reader.ReadBatch(std::min(kChunk, rows - done), max_def > 0 ? defs.data() : nullptr,
                           nullptr, values.data(), &nvalues);
      if (levels <= 0 || nvalues > levels) break;
      const std::size_t at = pending.size();
      bool stable = true;
      for (std::int64_t i = 0, v = 0; i < levels; ++i) {
        const std::uint8_t* cell = nullptr;
        if (max_def == 0 || defs[static_cast<std::size_t>(i)] == max_def) {
          if (v >= nvalues) return core::fail(CoreError::parquet("vector column has fewer values than levels"));
          cell = values[static_cast<std::size_t>(v++)].ptr;
          stable = stable && in_file(cell);
        }
        pending.push_back(cell);
      }
      if (!stable) {
        convert_rows({pending.data(), at}, pending_first, elem, out);
        convert_rows({pending.data() + at, pending.size() - at}, pending_first + at, elem, out);
        pending_first += pending.size();
        pending.clear();
      }
      done += levels;
    }
    if (done != rows)
      return core::fail(CoreError::parquet(fmt::format(
          "vector column: row group {} holds {} of its {} rows", g, done, rows)));
    // The column reader (and any dictionary it holds) goes away with this
    // row group: convert what came from it.
    convert_rows(pending, pending_first, elem, out);
    pending_first += pending.size();
    pending.clear();
    row += static_cast<std::size_t>(rows);
  }
  if (row != out.size())
    return core::fail(CoreError::parquet(
        fmt::format("vector column: {} rows in row groups, {} in the file", row, out.size())));
  return {};
}

// The given leaves of every row group as one batch of `rows` rows, under a
// schema of its fields without schema-level metadata (`keep_metadata`: as
// read).
Result<std::shared_ptr<arrow::RecordBatch>> read_columns(::parquet::arrow::FileReader& reader,
                                                        const std::vector<int>& leaves,
                                                        std::int64_t rows, bool keep_metadata) {
  auto read = reader.ReadTable(leaves);
  if (!read.ok()) return core::fail(from_status(read.status()));
  std::shared_ptr<arrow::Table> table = *read;
  if (table->num_rows() != rows)
    return core::fail(CoreError::parquet(
        fmt::format("read {} rows where the file holds {}", table->num_rows(), rows)));
  auto combined = table->CombineChunksToBatch();
  if (!combined.ok()) return core::fail(from_status(combined.status()));
  std::shared_ptr<arrow::RecordBatch> batch = *combined;
  if (keep_metadata) return batch;
  return arrow::RecordBatch::Make(arrow::schema(batch->schema()->fields()), rows, batch->columns());
}

}  // namespace

Result<VectorParquetData> read_vector_parquet(const Bytes& file, std::string_view vector_column) {
  FX_ASSIGN_OR_RETURN(auto md, read_parquet_metadata(file));
  const auto* kv = md->key_value_metadata().get();
  const bool pq_only = first_value(kv, "fenwix.pq_only") == std::optional<std::string>("true");
  std::string precision = first_value(kv, "fenwix.precision").value_or("");
  // A valueless entry reads as "" through the library: treat it as absent.
  if (precision.empty()) precision = "f16";

  FX_ASSIGN_OR_RETURN(auto reader, detail::open_arrow(file, md));
  VectorParquetData out;
  out.table_field_ids = first_value(kv, "fenwix.field_ids") == std::optional<std::string>("table") ||
                        !first_value(kv, "fenwix.format_version");
  try {
    std::int64_t rows = 0;
    for (int g = 0; g < md->num_row_groups(); ++g) rows += md->RowGroup(g)->num_rows();
    if (rows <= 0) return core::fail(CoreError::parquet("no batches in Parquet file"));
    std::shared_ptr<arrow::Schema> schema;
    arrow::Status st = reader->GetSchema(&schema);
    if (!st.ok()) return core::fail(from_status(st));
    int found = -1;
    for (int i = 0; i < schema->num_fields() && found < 0; ++i)
      if (schema->field(i)->name() == vector_column) found = i;
    std::vector<int> all_leaves(static_cast<std::size_t>(md->num_columns()));
    for (int c = 0; c < md->num_columns(); ++c) all_leaves[static_cast<std::size_t>(c)] = c;
    if (pq_only || found < 0) {
      FX_ASSIGN_OR_RETURN(out.batch, read_columns(*reader, all_leaves, rows, true));
      return out;
    }

    const auto& field = schema->field(found);
    if (const auto* root = md->schema()->group_node(); found < root->field_count())
      if (const int id = root->field(found)->field_id(); id > 0) out.vector_field_id = id;
    if (field->type()->id() != arrow::Type::FIXED_SIZE_BINARY)
      return core::fail(CoreError::parquet(fmt::format(
          "vector column '{}' is not FixedSizeBinary (expected F16-encoded floats)", vector_column)));
    if (precision != "f16" && precision != "f32")
      return core::fail(CoreError::parquet(
          fmt::format("vector column '{}': raw embedding decode not supported for precision '{}' "
                      "(only f16/f32 can be losslessly reconstructed from stored bytes)",
                      vector_column, precision)));
    const int32_t width = static_cast<const arrow::FixedSizeBinaryType&>(*field->type()).byte_width();
    const std::uint32_t elem = precision == "f16" ? 2 : 4;

    // The stored width must agree with the declared dimension, or the vectors
    // would reach the distance kernels with the wrong length.
    std::optional<std::string> dim_text;
    const auto& fmd = field->metadata();
    if (fmd) {
      const int di = fmd->FindKey("fenwix.dim");
      if (di >= 0) dim_text = fmd->value(di);
    }
    if (!dim_text && first_value(kv, "fenwix.vector_column") == std::optional<std::string>(vector_column))
      dim_text = first_value(kv, "fenwix.dim");
    if (dim_text) {
      std::uint64_t dim = 0;
      bool ok = !dim_text->empty() && dim_text->size() <= 10;
      for (char c : *dim_text) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        dim = dim * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (!ok || dim * elem != static_cast<std::uint64_t>(width)) {
        std::string msg = fmt::format(
            "vector column '{}': stored width {} bytes does not match fenwix.dim '{}' x {} bytes",
            vector_column, width, *dim_text, elem);
        FX_LOG_ERROR(detail::kLogTarget, "{}", msg);
        return core::fail(CoreError::parquet(std::move(msg)));
      }
    }

    // The field's one leaf; every other leaf belongs to the other columns.
    const int leaf = reader->manifest().schema_fields[static_cast<std::size_t>(found)].column_index;
    if (leaf < 0 || md->schema()->Column(leaf)->type_length() != width)
      return core::fail(CoreError::parquet(
          fmt::format("vector column '{}' is not a plain fixed-length column", vector_column)));
    std::vector<int> others;
    for (int c : all_leaves)
      if (c != leaf) others.push_back(c);
    if (others.empty()) {
      // A zero-column batch keeps the row count: a file whose only column is
      // the vector column still reads back.
      out.batch = arrow::RecordBatch::Make(arrow::schema(arrow::FieldVector{}), rows,
                                           arrow::ArrayVector{});
    } else {
      FX_ASSIGN_OR_RETURN(out.batch, read_columns(*reader, others, rows, false));
    }

    FX_ASSIGN_OR_RETURN(out.vectors, RowVectors::allocate(static_cast<std::size_t>(rows),
                                                          static_cast<std::size_t>(width) / elem));
    FX_TRY(decode_vector_column(*reader->parquet_reader(), as_span(file), leaf, width, elem, out.vectors));
  } catch (const std::exception& e) {
    return core::fail(CoreError::parquet(e.what()));
  }
  return out;
}

}  // namespace fenwix::parquet
