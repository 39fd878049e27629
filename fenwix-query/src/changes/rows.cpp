// Change rows from data files: a file's rows as the stream reports them,
// its deletion vector under the strict flag, and rows taken by position.
#include <cstring>

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <fmt/format.h>

#include "common/log.h"
#include "fenwix/file/reader.h"
#include "fenwix/query/changes/changes.h"
#include "fenwix/query/search/search.h"
#include "../search/internal.h"
#include "../store_buffer.h"

namespace fenwix::query::changes {
namespace {

constexpr const char* kTarget = "fenwix_query::cdc";


Status arrow_status(const arrow::Status& st) {
  if (!st.ok()) return fail(CoreError::arrow(st.message()));
  return {};
}

// The vector column goes last, in place of the same-named stored column
// (or the one the schema completion added).
std::shared_ptr<arrow::RecordBatch> with_vector_column(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                       std::string_view vector_column,
                                                       const std::shared_ptr<arrow::DataType>& type,
                                                       std::shared_ptr<arrow::Array> list) {
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (int i = 0; i < batch->num_columns(); ++i) {
    if (batch->schema()->field(i)->name() == vector_column) continue;
    fields.push_back(batch->schema()->field(i));
    columns.push_back(batch->column(i));
  }
  fields.push_back(arrow::field(std::string(vector_column), type, true));
  columns.push_back(std::move(list));
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch->num_rows(), std::move(columns));
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> read_file_rows(
    store::Store& store, const std::string& key, std::string_view vector_column,
    std::uint32_t vector_dim, std::span<const catalog::IcebergField> schema_fields) {
  FX_ASSIGN_OR_RETURN(auto raw, store.get(key));
  file::VectorFileReader reader(to_arrow(std::move(raw)), std::string(vector_column),
                                vector_dim);
  FX_ASSIGN_OR_RETURN(auto data, reader.read_vectors());
  FX_ASSIGN_OR_RETURN(auto batch,
                      search::align_batch_to_schema(data.batch, schema_fields, data.table_field_ids));
  if (vector_dim == 0) return batch;
  const auto rows = batch->num_rows();
  FX_TRY(search::vectors_from_column_graph(reader, vector_column, vector_dim,
                                           static_cast<std::uint64_t>(rows), data.vectors));
  auto type = arrow::fixed_size_list(arrow::field("item", arrow::float32(), false),
                                     static_cast<std::int32_t>(vector_dim));
  if (data.vectors.empty()) {
    // A file without the column (written before it was the table's vector
    // column, or after it was replaced): its rows hold nulls of the list
    // type, so they combine with the rows of files that have it.
    if (batch->schema()->GetAllFieldIndices(std::string(vector_column)).empty()) return batch;
    auto nulls = arrow::MakeArrayOfNull(type, rows);
    if (!nulls.ok()) return fail(CoreError::arrow(nulls.status().message()));
    return with_vector_column(batch, vector_column, type, *nulls);
  }

  if (data.vectors.size() != static_cast<std::size_t>(rows) || data.vectors.dim() != vector_dim)
    return fail(CoreError::arrow(fmt::format(
        "data file '{}' holds {} vectors of {} values in column '{}' for {} rows of {} values", key,
        data.vectors.size(), data.vectors.dim(), vector_column, rows, vector_dim)));
  const std::size_t bytes = data.vectors.size() * data.vectors.dim() * sizeof(float);
  auto buffer = arrow::AllocateBuffer(static_cast<std::int64_t>(bytes));
  if (!buffer.ok()) return fail(CoreError::arrow(buffer.status().message()));
  if (bytes > 0) std::memcpy((*buffer)->mutable_data(), data.vectors.data(), bytes);
  auto values = std::make_shared<arrow::FloatArray>(
      static_cast<std::int64_t>(data.vectors.size() * data.vectors.dim()),
      std::shared_ptr<arrow::Buffer>(std::move(*buffer)));
  auto made = arrow::FixedSizeListArray::FromArrays(values, type);
  if (!made.ok()) return fail(CoreError::arrow(made.status().message()));
  return with_vector_column(batch, vector_column, type, *made);
}

Result<std::optional<deletes::Bitmap>> load_file_deletion_vector(store::Store& store,
                                                                 const catalog::DataFileEntry& entry,
                                                                 bool strict) {
  std::optional<CoreError> error;
  if (entry.extension_error) {
    // The reference is unknown: "nothing deleted" would be a guess.
    error = CoreError::catalog(fmt::format("extension record of '{}' does not decode ({}), so its "
                                           "deletion vector is unknown",
                                           entry.file_path, *entry.extension_error));
  } else if (entry.deletion_vector) {
    auto loaded = deletes::load_deletion_vector(store, *entry.deletion_vector);
    if (loaded) return std::optional<deletes::Bitmap>(std::move(*loaded));
    error = std::move(loaded.error());
  } else {
    return std::optional<deletes::Bitmap>();
  }
  if (strict) return fail(std::move(*error));
  FX_LOG_WARN(kTarget, "cdc: failed to load deletion vector for {}: {}", entry.file_path,
              error->to_string());
  return std::optional<deletes::Bitmap>();
}

std::vector<std::uint32_t> newly_deleted_positions(const std::optional<deletes::Bitmap>& start,
                                                   const std::optional<deletes::Bitmap>& end) {
  std::vector<std::uint32_t> out;
  if (!end) return out;
  for (std::uint32_t p : *end)
    if (!start || !start->contains(p)) out.push_back(p);
  return out;
}

Result<std::shared_ptr<arrow::RecordBatch>> take_rows(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                      std::span<const std::uint32_t> positions) {
  if (positions.empty()) return batch->Slice(0, 0);
  // Positions past the file's rows are outside its data: they are dropped
  // rather than handed to the gather, which would refuse the whole file.
  arrow::UInt32Builder indices;
  FX_TRY(arrow_status(indices.Reserve(static_cast<std::int64_t>(positions.size()))));
  for (std::uint32_t p : positions)
    if (static_cast<std::int64_t>(p) < batch->num_rows()) indices.UnsafeAppend(p);
  std::shared_ptr<arrow::Array> idx;
  FX_TRY(arrow_status(indices.Finish(&idx)));
  if (idx->length() == batch->num_rows()) {
    // Every row, in order: nothing to gather.
    bool identity = true;
    const auto& u = static_cast<const arrow::UInt32Array&>(*idx);
    for (std::int64_t i = 0; i < u.length() && identity; ++i) identity = u.Value(i) == i;
    if (identity) return batch;
  }
  auto taken = arrow::compute::Take(arrow::Datum(batch), arrow::Datum(idx));
  if (!taken.ok()) return fail(CoreError::arrow(taken.status().message()));
  return taken->record_batch();
}

}  // namespace fenwix::query::changes
