// Row fetch: search hits become full rows with their decoded vectors and
// distances.
#include <algorithm>
#include <map>

#include <arrow/api.h>
#include <fmt/format.h>

#include "../store_buffer.h"
#include "common/log.h"
#include "fenwix/file/reader.h"
#include "internal.h"

namespace fenwix::query::search {
namespace {

template <class T>
Result<T> arrow_result(arrow::Result<T> r) {
  if (!r.ok()) return fail(CoreError::arrow(r.status().message()));
  return std::move(*r);
}

}  // namespace

Status vectors_from_column_graph(const file::VectorFileReader& reader, std::string_view column,
                                 std::uint32_t dim, std::uint64_t rows, parquet::RowVectors& vectors) {
  if (!vectors.empty() || rows == 0 || !reader.column_footer_offset(column).has_value()) return {};
  auto graph = reader.load_column_hnsw(column);
  if (!graph || graph->size() != rows || graph->dim != dim) return {};
  FX_ASSIGN_OR_RETURN(vectors, parquet::RowVectors::allocate(rows, graph->dim));
  for (std::size_t r = 0; r < rows; ++r) {
    auto v = graph->vector(r);
    std::copy(v.begin(), v.end(), vectors.mutable_row(r).begin());
  }
  return {};
}

Result<std::shared_ptr<arrow::RecordBatch>> fetch_rows(std::span<const SearchHit> hits,
                                                       const std::shared_ptr<store::Store>& store,
                                                       std::span<const catalog::IcebergField> fields,
                                                       std::string_view vector_column,
                                                       std::int32_t dim) {
  auto empty = [] {
    return arrow::RecordBatch::Make(arrow::schema({}), 0, arrow::ArrayVector{});
  };
  if (hits.empty()) return empty();
  if (dim < 0) return fail(CoreError::invalid_argument(fmt::format("invalid dimension {}", dim)));

  std::map<std::string_view, std::vector<std::size_t>> groups;  // file -> hit positions
  for (std::size_t i = 0; i < hits.size(); ++i) groups[hits[i].file].push_back(i);

  struct Record {
    std::size_t position;
    std::shared_ptr<arrow::RecordBatch> row;
    std::span<const float> vector;  // a row of one of keep_vectors
    float distance;
  };
  std::vector<Record> records;
  std::vector<parquet::RowVectors> keep_vectors;
  keep_vectors.reserve(groups.size());
  // The output columns: the first file's, then any other file's further
  // ones, matched by name (files aligned by id and files aligned by name
  // can order or name their columns differently).
  arrow::FieldVector out_fields;
  std::vector<std::string> column_file;  // the file each output column came from
  for (const auto& [file, positions] : groups) {
    FX_ASSIGN_OR_RETURN(auto raw, store->get(file));
    file::VectorFileReader reader(std::make_shared<StoreBuffer>(std::move(raw)), std::string(vector_column),
                                  static_cast<std::uint32_t>(dim));
    FX_ASSIGN_OR_RETURN(auto data, reader.read_vectors());
    FX_ASSIGN_OR_RETURN(auto batch, align_batch_to_schema(data.batch, fields, data.table_field_ids));
    const auto rows = static_cast<std::uint64_t>(batch->num_rows());
    // A column kept only as an index section (a further vector column, or
    // the old column of a migration in progress): its graph holds the
    // vectors.
    FX_TRY(vectors_from_column_graph(reader, vector_column, static_cast<std::uint32_t>(dim), rows,
                                     data.vectors));
    // Rows and their vectors must line up: made-up vectors are never handed out.
    if (data.vectors.size() != rows)
      return fail(CoreError::invalid_argument(fmt::format(
          "data file '{}' holds {} decoded vectors of column '{}' for {} rows", file,
          data.vectors.size(), vector_column, rows)));
    if (!data.vectors.empty() && data.vectors.dim() != static_cast<std::size_t>(dim))
      return fail(CoreError::invalid_argument(fmt::format(
          "data file '{}' stores vectors of {} values in column '{}', expected {}", file,
          data.vectors.dim(), vector_column, dim)));
    for (const auto& f : batch->schema()->fields()) {
      auto same = std::find_if(out_fields.begin(), out_fields.end(),
                               [&](const auto& o) { return o->name() == f->name(); });
      if (same == out_fields.end()) {
        out_fields.push_back(f);
        column_file.emplace_back(file);
      } else if (!(*same)->type()->Equals(*f->type())) {
        const auto at = static_cast<std::size_t>(same - out_fields.begin());
        return fail(CoreError::arrow(fmt::format(
            "column '{}' is {} in '{}' but {} in '{}'; their rows cannot be combined", f->name(),
            f->type()->ToString(), file, (*same)->type()->ToString(), column_file[at])));
      }
    }
    keep_vectors.push_back(std::move(data.vectors));
    const auto& vectors = keep_vectors.back();
    for (std::size_t pos : positions) {
      const auto& h = hits[pos];
      if (h.row_id >= rows) {
        FX_LOG_WARN(kScanner, "fetch_rows: row_id {} out of bounds (file_rows={}, file={}), skipping",
                    h.row_id, rows, h.file);
        continue;
      }
      records.push_back({pos, batch->Slice(static_cast<std::int64_t>(h.row_id), 1), vectors[h.row_id],
                         h.distance});
    }
  }
  if (records.empty()) return empty();
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.position < b.position; });

  arrow::ArrayVector columns;
  for (auto& field : out_fields) {
    arrow::ArrayVector parts;
    parts.reserve(records.size());
    bool absent = false;
    for (const auto& r : records) {
      if (auto col = r.row->GetColumnByName(field->name())) {
        parts.push_back(std::move(col));
      } else {
        // A column a file does not have is null in its rows.
        FX_ASSIGN_OR_RETURN(auto nulls, arrow_result(arrow::MakeArrayOfNull(field->type(), 1)));
        parts.push_back(std::move(nulls));
        absent = true;
      }
    }
    if (absent && !field->nullable()) field = field->WithNullable(true);
    FX_ASSIGN_OR_RETURN(auto col, arrow_result(arrow::Concatenate(parts)));
    columns.push_back(std::move(col));
  }
  arrow::FloatBuilder values;
  arrow::FloatBuilder distances;
  if (!values.Reserve(static_cast<std::int64_t>(records.size()) * dim).ok() ||
      !distances.Reserve(static_cast<std::int64_t>(records.size())).ok())
    return fail(CoreError::arrow("out of memory"));
  for (const auto& r : records) {
    for (float x : r.vector) values.UnsafeAppend(x);
    distances.UnsafeAppend(r.distance);
  }
  std::shared_ptr<arrow::Array> flat, dist;
  if (!values.Finish(&flat).ok() || !distances.Finish(&dist).ok())
    return fail(CoreError::arrow("could not finish the vector column"));
  auto item = arrow::field("item", arrow::float32(), false);
  auto list_type = arrow::fixed_size_list(item, dim);
  FX_ASSIGN_OR_RETURN(auto list, arrow_result(arrow::FixedSizeListArray::FromArrays(flat, list_type)));
  out_fields.push_back(arrow::field(std::string(vector_column), list_type, false));
  out_fields.push_back(arrow::field("_distance", arrow::float32(), false));
  columns.push_back(std::move(list));
  columns.push_back(std::move(dist));
  return arrow::RecordBatch::Make(arrow::schema(std::move(out_fields)),
                                  static_cast<std::int64_t>(records.size()), std::move(columns));
}

}  // namespace fenwix::query::search
