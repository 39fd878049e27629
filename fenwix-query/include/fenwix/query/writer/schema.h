// The Iceberg schema of an Arrow schema: its fields (top-level ids by
// position, nested ids depth-first after the top-level ones), then the
// vector columns that schema lacks as fixed[N] fields, with the default name
// mapping and the highest id handed out. The writer's commit numbers its
// columns with the table's ids instead (field_ids.h); it uses the type
// conversion here. Also the partition value text of a staged file.
//
// Pure functions; never fail (every Arrow type has a mapping, "binary" the
// fallback).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <arrow/type.h>

#include "common/json.h"
#include "fenwix/catalog/commit.h"
#include "fenwix/core/schema.h"

namespace fenwix::query {

// Fields, name mapping (compact JSON text, one entry per top-level field)
// and last column id, as the commit's schema update carries them.
catalog::SchemaUpdate arrow_schema_to_iceberg_json(const arrow::Schema& schema,
                                                   const core::VectorStoragePolicy& primary,
                                                   std::span<const core::VectorStoragePolicy> extra);

// The Iceberg type of an Arrow type: a type name or a list, map or struct
// object. Nested types claim their ids from `next_id` (the last id handed
// out, advanced in place).
common::json::Value arrow_type_to_iceberg_type(const arrow::DataType& type, std::int32_t& next_id);

// The field objects of struct children (ids claimed depth-first).
common::json::Value::Array arrow_fields_to_schema_json(const arrow::FieldVector& fields,
                                                       std::int32_t& next_id);

// The first child named "key"/"keys" (or "value"/"values"), or nullptr.
const arrow::Field* find_arrow_child_keys_field(const arrow::FieldVector& children);
const arrow::Field* find_arrow_child_value_field(const arrow::FieldVector& children);

// The partition value stored on a staged file: none without a writer
// partition value; the value unchanged without partition fields; else the
// value's U+001F-separated parts, each through its field's transform (a
// missing part is empty, extra parts are dropped), joined by U+001F.
std::optional<std::string> transform_partition_value(const core::VectorStoragePolicy& policy,
                                                     const std::optional<std::string>& value);

}  // namespace fenwix::query
