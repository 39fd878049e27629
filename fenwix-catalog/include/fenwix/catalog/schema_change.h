// SchemaChange: one schema evolution of a table (columns appended, top-level
// columns renamed, table properties set), and the one rule both catalogs use
// to turn it into a new Iceberg schema. Columns are added without rewriting
// any data file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "fenwix/catalog/metadata.h"
#include "fenwix/core/error.h"

namespace fenwix::catalog {

struct NewColumn {
  std::string name;
  std::string iceberg_type;  // written unchanged as the field's "type"
  bool required = false;
  // A present default may itself be the JSON null, which is then written;
  // an absent one writes no key.
  std::optional<common::json::Value> initial_default;
  std::optional<common::json::Value> write_default;
  std::optional<std::string> doc;
};

struct SchemaChange {
  std::vector<NewColumn> new_columns;                        // appended in order
  std::vector<std::pair<std::string, std::string>> renames;  // (old, new), applied in order
  std::unordered_map<std::string, std::string> properties;   // set with the change

  static SchemaChange new_() { return {}; }
};

struct EvolvedSchema {
  common::json::Value schema;  // {"fields": [...], "schema-id": id, "type": "struct"}
  std::int32_t schema_id = 0;
  std::int32_t last_column_id = 0;
};

// Pure; never fails. Renames apply to every top-level field object whose
// "name" equals the old name (nested fields are untouched), before the new
// columns are appended with ids last_column_id + 1, + 2, ... The new schema
// id is current_schema_id + 1. `properties` is not used here.
EvolvedSchema build_evolved_schema(const common::json::Value::Array& current_fields,
                                   std::int32_t current_schema_id, std::int32_t last_column_id,
                                   const SchemaChange& change);

// What a schema change is checked against besides the current fields.
struct SchemaRules {
  std::int32_t format_version = 3;
  // Columns whose names table properties refer to (the vector columns): a
  // rename would leave the properties behind.
  std::vector<std::string> fixed_names;
};

// The table's vector columns as its properties name them
// ("fenwix.vector-column" and every "fenwix.dim-{column}").
std::vector<std::string> vector_columns_of(const std::map<std::string, std::string, std::less<>>& properties);

// Whether a column name may be used: not empty, no NUL, and not
// "_distance" (search_with_data adds that column to every row it returns).
// InvalidArgument naming the name otherwise.
Status validate_column_name(std::string_view name);

// Whether `literal` is a value of the Iceberg type `type` in the format's
// JSON form (numbers, booleans, strings; ISO texts for dates, times and
// timestamps; hex for binary and fixed). JSON null fits every type.
bool default_fits_type(const common::json::Value& literal, std::string_view type);

// Refuses a change that would make the schema unreadable or the table
// inconsistent: a rename of a column that does not exist, of a fixed name,
// or to a name another top-level column already has; a new column whose
// name is taken or not valid, whose type text is not an Iceberg type (other
// readers would refuse the schema) or is a version 3 type on an older
// table; a default on a table before version 3, or one that is not a value
// of the column's type; and a required new column without a default (rows
// of existing files would have no value for it). Invalid-argument errors.
Status validate_schema_change(const common::json::Value::Array& current_fields,
                              const SchemaChange& change, const SchemaRules& rules = {});

// The checked change applied to the table's current schema: the schema to
// commit, numbered above every schema the table has (so an id is never
// given twice, even when the current schema is not the newest). A table
// without a current schema is a catalog error; a refused change is
// validate_schema_change's error.
Result<EvolvedSchema> evolve_current_schema(const IcebergMetadata& metadata, const SchemaChange& change);

// The schema a writer's commit lands with. A commit never drops columns:
// the result is `current_fields` unchanged (field ids kept, also of columns
// another commit added since the writer opened) followed by every top-level
// field of `writer_fields` whose name the current fields lack, renumbered
// from `last_column_id` + 1 (the field's id, then the ids nested in its
// type, depth-first). The name mapping is the current one (when it parses
// as a JSON array) with entries for the added columns, else one built from
// all top-level fields. `added` says whether any column was added.
struct MergedSchema {
  common::json::Value::Array fields;
  std::string name_mapping;
  std::int32_t last_column_id = 0;
  bool added = false;
};
MergedSchema merge_writer_schema(const common::json::Value::Array& current_fields,
                                 std::int32_t last_column_id,
                                 const common::json::Value::Array& writer_fields,
                                 const std::string* current_name_mapping);

}  // namespace fenwix::catalog
