// Change batch assembly: one schema for the rows of every file, the rows
// aligned to it and concatenated, and the four change columns.
#include <unordered_map>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "fenwix/query/changes/changes.h"

namespace fenwix::query::changes {
namespace {

template <class T>
Result<T> arrow_result(arrow::Result<T> r) {
  if (!r.ok()) return fail(CoreError::arrow(r.status().message()));
  return std::move(*r);
}

// The first column of that name, or -1.
int first_index(const arrow::Schema& schema, const std::string& name) {
  for (int i = 0; i < schema.num_fields(); ++i)
    if (schema.field(i)->name() == name) return i;
  return -1;
}

Result<std::shared_ptr<arrow::Array>> constant_int64(std::int64_t value, std::int64_t rows) {
  return arrow_result(arrow::MakeArrayFromScalar(arrow::Int64Scalar(value), rows));
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> build_change_batch(std::span<const ChangeRun> runs,
                                                               const ChangeCommit& commit,
                                                               const RowOrder* order) {
  // 1-3. The union of the data fields by name.
  arrow::FieldVector fields;
  std::unordered_map<std::string, std::size_t> position;
  std::int64_t total = 0;
  for (const auto& run : runs) {
    if (run.rows->num_rows() == 0) continue;
    total += run.rows->num_rows();
    for (const auto& f : run.rows->schema()->fields()) {
      auto [it, fresh] = position.emplace(f->name(), fields.size());
      if (fresh) {
        fields.push_back(f);
      } else if (f->nullable() && !fields[it->second]->nullable()) {
        fields[it->second] = arrow::field(f->name(), f->type(), true);
      }
    }
  }
  for (const auto& run : runs) {
    if (run.rows->num_rows() == 0) continue;
    for (auto& f : fields)
      if (!f->nullable() && first_index(*run.rows->schema(), f->name()) < 0)
        f = arrow::field(f->name(), f->type(), true);
  }

  // 5-6. Each data column over every run, in list order.
  arrow::ArrayVector columns;
  columns.reserve(fields.size());
  for (const auto& f : fields) {
    arrow::ArrayVector parts;
    for (const auto& run : runs) {
      if (run.rows->num_rows() == 0) continue;
      const int at = first_index(*run.rows->schema(), f->name());
      if (at >= 0) {
        parts.push_back(run.rows->column(at));
      } else {
        FX_ASSIGN_OR_RETURN(auto nulls,
                            arrow_result(arrow::MakeArrayOfNull(f->type(), run.rows->num_rows())));
        parts.push_back(std::move(nulls));
      }
    }
    // Concatenation refuses parts of another type (one name stored with two
    // types).
    FX_ASSIGN_OR_RETURN(auto col, arrow_result(arrow::Concatenate(parts)));
    columns.push_back(std::move(col));
  }

  // Coalesced rows in their new order.
  arrow::StringBuilder kinds;
  if (order) {
    if (static_cast<std::int64_t>(order->rows.size()) != total)
      return fail(CoreError::arrow("change row order does not cover every row"));
    arrow::Int64Builder indices;
    if (!indices.AppendValues(order->rows).ok()) return fail(CoreError::arrow("out of memory"));
    std::shared_ptr<arrow::Array> idx;
    if (!indices.Finish(&idx).ok()) return fail(CoreError::arrow("out of memory"));
    for (auto& col : columns) {
      FX_ASSIGN_OR_RETURN(auto taken, arrow_result(arrow::compute::Take(arrow::Datum(col), arrow::Datum(idx))));
      col = taken.make_array();
    }
    for (ChangeType t : order->types)
      if (!kinds.Append(std::string(change_type_name(t))).ok()) return fail(CoreError::arrow("out of memory"));
  } else {
    for (const auto& run : runs) {
      const auto name = change_type_name(run.type);
      for (std::int64_t r = 0; r < run.rows->num_rows(); ++r)
        if (!kinds.Append(name.data(), static_cast<std::int32_t>(name.size())).ok())
          return fail(CoreError::arrow("out of memory"));
    }
  }

  // 7-8. The change columns.
  std::shared_ptr<arrow::Array> kind_array;
  if (!kinds.Finish(&kind_array).ok()) return fail(CoreError::arrow("out of memory"));
  FX_ASSIGN_OR_RETURN(auto ids, constant_int64(commit.snapshot_id, total));
  FX_ASSIGN_OR_RETURN(auto seqs, constant_int64(commit.sequence_number, total));
  FX_ASSIGN_OR_RETURN(auto times, constant_int64(commit.commit_timestamp, total));
  fields.push_back(arrow::field("_change_type", arrow::utf8(), false));
  fields.push_back(arrow::field("_snapshot_id", arrow::int64(), false));
  fields.push_back(arrow::field("_sequence_number", arrow::int64(), false));
  fields.push_back(arrow::field("_commit_timestamp", arrow::int64(), false));
  columns.push_back(std::move(kind_array));
  columns.push_back(std::move(ids));
  columns.push_back(std::move(seqs));
  columns.push_back(std::move(times));
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), total, std::move(columns));
  FX_TRY([&]() -> Status {
    auto st = batch->Validate();
    if (!st.ok()) return fail(CoreError::arrow(st.message()));
    return {};
  }());
  return batch;
}

}  // namespace fenwix::query::changes
