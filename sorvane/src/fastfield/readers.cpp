#include "sorvane/fastfield/readers.h"

#include <fmt/format.h>

#include <algorithm>

#include "sorvane/common/debug_text.h"
#include "sorvane/common/json_path_writer.h"
#include "sorvane/schema/json_term.h"

namespace sorvane {

Result<FastFieldReaders> FastFieldReaders::open(const FileSlice& fast_file, Schema schema) {
  auto c = columnar::ColumnarReader::open(fast_file);
  if (!c) return fail(SorvaneError(std::move(c).error()));
  FastFieldReaders r;
  r.columnar_ = std::make_shared<const columnar::ColumnarReader>(std::move(*c));
  r.schema_ = std::move(schema);
  return r;
}

Result<std::optional<std::string>> FastFieldReaders::resolve_column_name(std::string_view name) const {
  auto found = schema_.find_field_with_path(name);
  if (!found) return std::optional<std::string>();
  const auto [field, path] = *found;
  const FieldEntry& entry = schema_.get_field_entry(field);
  const bool is_json = entry.field_type.kind() == FieldKind::JsonObject;
  if (is_json == path.empty()) return std::optional<std::string>();
  // The writer's rule: facets always, text and JSON by their fast option,
  // other types by `fast`.
  if (!entry.is_fast())
    return fail(SorvaneError::invalid_argument(
        fmt::format("Field {} is not configured as fast field", debug_quote(name))));
  if (!is_json) return std::optional(entry.name);
  JsonPathWriter w;
  w.push(entry.name);
  w.set_expand_dots(entry.field_type.options_as<JsonObjectOptions>()->expand_dots_enabled);
  for (const std::string& segment : split_json_path(path)) w.push(segment);
  return std::optional(w.as_str());
}

Result<std::optional<std::vector<columnar::DynamicColumnHandle>>> FastFieldReaders::handles(
    std::string_view name) const {
  auto resolved = resolve_column_name(name);
  if (!resolved) return fail(std::move(resolved).error());
  if (!*resolved) return std::optional<std::vector<columnar::DynamicColumnHandle>>();
  auto list = columnar_->read_columns(**resolved);
  if (!list) return fail(SorvaneError(std::move(list).error()));
  return std::optional(std::move(*list));
}

Result<std::optional<columnar::DynamicColumnHandle>> FastFieldReaders::fast_field_column_for_key(
    std::string_view name, columnar::ColumnType type) const {
  auto list = handles(name);
  if (!list) return fail(std::move(list).error());
  if (*list)
    for (const auto& h : **list)
      if (h.column_type() == type) return std::optional(h);
  return std::optional<columnar::DynamicColumnHandle>();
}

Result<std::optional<std::pair<columnar::Column<uint64_t>, columnar::ColumnType>>>
FastFieldReaders::first_u64_column(std::optional<std::span<const columnar::ColumnType>> allowed,
                                   std::string_view name) const {
  using Found = std::optional<std::pair<columnar::Column<uint64_t>, columnar::ColumnType>>;
  auto list = handles(name);
  if (!list) return fail(std::move(list).error());
  if (!*list) return Found();
  for (const auto& h : **list) {
    if (allowed && std::find(allowed->begin(), allowed->end(), h.column_type()) == allowed->end()) continue;
    auto col = h.open_u64_lenient();
    if (!col) return fail(SorvaneError(std::move(col).error()));
    return Found(std::pair(std::move(*col), h.column_type()));
  }
  return Found();
}

}  // namespace sorvane
