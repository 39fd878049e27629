// Equality deletes: delete_where, loading the delete sets of a snapshot,
// and matching rows against them.
#include <algorithm>

#include <arrow/api.h>
#include <fmt/format.h>

#include "common/log.h"
#include "commit_retry.h"
#include "fenwix/catalog/commit.h"
#include "fenwix/catalog/equality_delete.h"
#include "fenwix/query/deletes/deletes.h"
#include "fenwix/vec/distance.h"

namespace fenwix::query::deletes {
namespace {

bool supported_delete_type(std::string_view t) {
  return t == "int" || t == "integer" || t == "long" || t == "float" || t == "double" ||
         t == "string";
}

template <class A>
std::string int_text(const arrow::Array& a, std::int64_t row) {
  return fmt::format("{}", static_cast<const A&>(a).Value(row));
}

// The table column (by its current name) that a delete file's column
// names: the field id the file gives it, else the manifest's only equality
// id when the file has one column; matched by id, a rename keeps the rows
// deleted. A column outside the manifest's equality ids is no key and
// gives none; so does an id the schema no longer holds. Without any id (an
// id 0 of older files) the name is used as it is.
std::optional<std::string> match_column(const std::string& column,
                                        std::span<const std::pair<std::string, std::int32_t>> ids,
                                        std::span<const std::int32_t> equality_ids,
                                        bool one_column,
                                        std::span<const catalog::IcebergField> schema) {
  std::optional<std::int32_t> id;
  for (const auto& [name, fid] : ids)
    if (name == column) id = fid;
  if (!id && ids.empty() && one_column && equality_ids.size() == 1 && equality_ids[0] > 0)
    id = equality_ids[0];
  if (!id) return column;
  if (!equality_ids.empty() &&
      std::find(equality_ids.begin(), equality_ids.end(), *id) == equality_ids.end())
    return std::nullopt;
  if (schema.empty()) return column;
  for (const auto& f : schema)
    if (f.id == *id) return f.name;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> render_cell(const arrow::Array& column, std::int64_t row) {
  if (row < 0 || row >= column.length() || column.IsNull(row)) return std::nullopt;
  switch (column.type_id()) {
    case arrow::Type::INT8: return int_text<arrow::Int8Array>(column, row);
    case arrow::Type::INT16: return int_text<arrow::Int16Array>(column, row);
    case arrow::Type::INT32: return int_text<arrow::Int32Array>(column, row);
    case arrow::Type::INT64: return int_text<arrow::Int64Array>(column, row);
    case arrow::Type::UINT8: return int_text<arrow::UInt8Array>(column, row);
    case arrow::Type::UINT16: return int_text<arrow::UInt16Array>(column, row);
    case arrow::Type::UINT32: return int_text<arrow::UInt32Array>(column, row);
    case arrow::Type::UINT64: return int_text<arrow::UInt64Array>(column, row);
    case arrow::Type::HALF_FLOAT:
      return catalog::render_equality_float(
          vec::f16_to_f32(static_cast<const arrow::HalfFloatArray&>(column).Value(row)));
    case arrow::Type::FLOAT:
      return catalog::render_equality_float(static_cast<const arrow::FloatArray&>(column).Value(row));
    case arrow::Type::DOUBLE:
      return catalog::render_equality_double(static_cast<const arrow::DoubleArray&>(column).Value(row));
    case arrow::Type::STRING:
      return std::string(static_cast<const arrow::StringArray&>(column).GetView(row));
    case arrow::Type::LARGE_STRING:
      return std::string(static_cast<const arrow::LargeStringArray&>(column).GetView(row));
    case arrow::Type::DICTIONARY: {
      const auto& dict = static_cast<const arrow::DictionaryArray&>(column);
      return render_cell(*dict.dictionary(), dict.GetValueIndex(row));
    }
    default:
      // Booleans, dates, binaries...: never compared, so never matched (a
      // set that matched them unseen would remove every non-null row).
      return std::nullopt;
  }
}

bool any_applicable(std::span<const EqualityDeleteSet> sets, std::int64_t data_sequence_number) {
  for (const auto& s : sets)
    if (s.sequence_number > data_sequence_number && !s.values.empty()) return true;
  return false;
}

bool row_is_equality_deleted(std::span<const EqualityDeleteSet> sets, const arrow::RecordBatch& batch,
                             std::int64_t row, std::int64_t data_sequence_number) {
  for (const auto& set : sets) {
    if (set.sequence_number <= data_sequence_number || set.values.empty()) continue;
    bool found = false;
    bool failed = false;
    for (const auto& [column, values] : set.values) {
      auto array = batch.GetColumnByName(column);
      if (!array) continue;
      found = true;
      auto text = render_cell(*array, row);
      if (!text || !values.contains(*text)) {
        failed = true;
        break;
      }
    }
    if (found && !failed) return true;
  }
  return false;
}

Result<std::vector<EqualityDeleteSet>> load_equality_deletes(
    store::Store& store, std::string_view table_location,
    std::span<const catalog::EqualityDeleteFile> files,
    std::span<const catalog::IcebergField> schema) {
  std::string loc(table_location);
  while (!loc.empty() && loc.back() == '/') loc.pop_back();
  std::vector<EqualityDeleteSet> sets;
  sets.reserve(files.size());
  for (const auto& f : files) {
    const std::string key =
        catalog::is_absolute_path(f.file_path) ? f.file_path : fmt::format("{}/{}", loc, f.file_path);
    FX_ASSIGN_OR_RETURN(auto bytes, store.get(key));
    auto pairs = catalog::read_equality_delete_file(bytes.span());
    if (!pairs) {
      const auto& e = pairs.error();
      return fail(e.is(CoreError::Kind::Catalog) ? e : CoreError::catalog(e.to_string()));
    }
    FX_ASSIGN_OR_RETURN(const auto ids, catalog::equality_delete_field_ids(bytes.span()));
    EqualityDeleteSet set;
    set.sequence_number = f.sequence_number;
    const bool one_column = std::all_of(pairs->begin(), pairs->end(),
                                        [&](const auto& p) { return p.first == pairs->front().first; });
    for (auto& [column, value] : *pairs) {
      const auto key = match_column(column, ids, f.equality_ids, one_column, schema);
      if (key) set.values[*key].insert(std::move(value));
    }
    sets.push_back(std::move(set));
  }
  return sets;
}

Status delete_where(const catalog::CatalogProvider& catalog, const std::shared_ptr<store::Store>& store,
                    const catalog::TableIdent& ident, std::string_view column,
                    std::span<const std::string> values) {
  if (values.empty()) return {};
  FX_ASSIGN_OR_RETURN(auto table, catalog.load_table(ident));
  std::optional<catalog::IcebergField> field;
  for (const auto& f : table.schema_fields)
    if (f.name == column) {
      field = f;
      break;
    }
  // An unknown column would delete nothing now and, silently, the rows of
  // a column of that name added later.
  if (!field)
    return fail(CoreError::invalid_argument(fmt::format("column '{}' not found in table schema",
                                                        column)));
  if (!supported_delete_type(field->type))
    return fail(CoreError::invalid_argument(fmt::format(
        "delete_where does not support column '{}' of type '{}' (supported: int, long, float, "
        "double, string)",
        column, field->type)));
  FX_ASSIGN_OR_RETURN(auto bytes,
                      catalog::write_equality_delete_file(column, field->id, field->type, values));
  std::string loc = table.location;
  while (!loc.empty() && loc.back() == '/') loc.pop_back();
  FX_ASSIGN_OR_RETURN(auto id_path, fresh_metadata_file(*store, loc, "eq-del", "parquet"));
  const auto [id, path] = id_path;
  const std::uint64_t size = bytes.size();
  FX_TRY(store->put(path, store::Bytes::from_vector(std::move(bytes))));

  bool first = true;
  return with_commit_retry([&]() -> Status {
    // A retry bases the commit on the table's new current snapshot; the
    // delete file itself does not depend on it.
    if (!first) {
      FX_ASSIGN_OR_RETURN(table, catalog.load_table(ident));
    }
    first = false;
    catalog::EqualityDeleteFile file;
    file.file_path = path.substr(loc.size() + 1);  // relative to the table location
    file.equality_ids = {field->id};
    file.record_count = values.size();
    file.file_size_in_bytes = size;
    file.sequence_number = 0;
    catalog::SnapshotCommit commit;
    commit.parent_snapshot_id = table.current_snapshot_id;
    commit.equality_deletes.push_back(std::move(file));
    commit.snapshot_id = id;
    commit.operation = catalog::SnapshotOperation::Delete;
    FX_TRY(catalog.commit_snapshot(ident, std::move(commit)));
    return {};
  });
}

}  // namespace fenwix::query::deletes
