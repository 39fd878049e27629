// IcebergMetadata: one table version as the Iceberg metadata document holds
// it, with the strict document reader and the exact pretty writer.
//
// Reading: object form (keys exact, a repeated known key fails before its
// value is read, required keys checked after the closing brace in the order
// format-version, table-uuid, location, last-updated-ms) or positional form
// (the 22 members in order). Unknown members are kept in `extra` and written
// back after the known ones. Nesting is limited by the JSON reader.
//
// Writing: two spaces per level, one member per line, ": " after keys, "[]"
// and "{}" for empty containers, no final line break; "statistics" and
// "partition-statistics" are left out when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "fenwix/catalog/snapshot.h"
#include "fenwix/core/error.h"

namespace fenwix::catalog {

struct IcebergMetadata {
  std::int32_t format_version = 0;
  std::string table_uuid;
  std::string location;
  std::int64_t last_sequence_number = 0;
  std::int64_t next_row_id = 0;
  std::int64_t last_updated_ms = 0;
  std::int32_t last_column_id = 0;
  std::vector<common::json::Value> schemas;
  std::int32_t current_schema_id = 0;
  std::vector<common::json::Value> partition_specs;
  std::int32_t default_spec_id = 0;
  std::int32_t last_partition_id = 0;
  StringMap properties;
  std::optional<std::int64_t> current_snapshot_id;  // written as null when none
  std::vector<IcebergSnapshot> snapshots;
  std::vector<common::json::Value> snapshot_log;
  std::vector<common::json::Value> metadata_log;
  std::vector<common::json::Value> sort_orders;
  std::int32_t default_sort_order_id = 0;
  std::map<std::string, common::json::Value, std::less<>> refs;
  std::vector<IcebergStatisticsRef> statistics;               // written only when not empty
  std::vector<IcebergPartitionStatsRef> partition_statistics;  // written only when not empty
  // Members of other format versions or engines, kept and written back.
  ExtraMembers extra;

  // Reads one document at the reader's position and leaves the reader after
  // it; the caller decides what may follow. Errors are the reader's.
  static common::json::JsonResult<IcebergMetadata> deserialize(common::json::Reader& r);

  // The snapshot with this id, or nullptr.
  const IcebergSnapshot* find_snapshot(std::int64_t snapshot_id) const;
};

// Whole-input parse: the document and nothing after it but blanks. Every
// failure is the JSON variant of CoreError ("JSON error: ... at line L column C").
Result<IcebergMetadata> parse_metadata_json(std::span<const std::uint8_t> bytes);
Result<IcebergMetadata> parse_metadata_json(std::string_view text);

// Whether a loaded document may be used and committed back: a format
// version from 1 to 3 (else UnsupportedFormatVersion, as creation refuses)
// and a current schema id that names a schema (else the catalog error
// "current schema not found in metadata": a writer would renumber every
// column, and other readers would read earlier rows as null).
Status check_loaded_metadata(const IcebergMetadata& metadata);

// The pretty document as UTF-8 bytes. Cannot fail for any record the system
// holds; the Result is for form.
Result<std::string> write_metadata_json(const IcebergMetadata& metadata);

}  // namespace fenwix::catalog
