#pragma once
// FastFieldReaders: a segment's ".fast" columnar file, with columns looked
// up by the name a user writes: a schema field's name, or a JSON field's
// name followed by a dotted path. The name resolves to the stored column
// name the fast-field writer used (for JSON: the field name, then each
// path segment after 0x01). Immutable; shared by every search on the
// segment without locks.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sorvane/columnar/columnar/reader.h"
#include "sorvane/error.h"
#include "sorvane/schema/schema.h"

namespace sorvane {

class FastFieldReaders {
 public:
  // The columnar reader's open error is returned (as IoError).
  static Result<FastFieldReaders> open(const FileSlice& fast_file, Schema schema);

  // The stored column name of `name`; nothing for an unknown field, a JSON
  // field without a path or a path on another field; a field that is not
  // fast: InvalidArgument "Field {quoted} is not configured as fast field".
  Result<std::optional<std::string>> resolve_column_name(std::string_view name) const;
  // The first column under the resolved name with this type.
  Result<std::optional<columnar::DynamicColumnHandle>> fast_field_column_for_key(
      std::string_view name, columnar::ColumnType type) const;
  // The first column (in key order) of an allowed type (any, without a
  // list), opened as u64 codes, with its type.
  Result<std::optional<std::pair<columnar::Column<uint64_t>, columnar::ColumnType>>> first_u64_column(
      std::optional<std::span<const columnar::ColumnType>> allowed, std::string_view name) const;

  const columnar::ColumnarReader& columnar() const { return *columnar_; }
  const Schema& schema() const { return schema_; }

 private:
  Result<std::optional<std::vector<columnar::DynamicColumnHandle>>> handles(std::string_view name) const;
  std::shared_ptr<const columnar::ColumnarReader> columnar_;
  Schema schema_;
};

}  // namespace sorvane
