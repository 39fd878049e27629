// The metadata of a table being created, and the compact view of a loaded
// table's current schema and default partition specification.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "fenwix/catalog/metadata.h"
#include "fenwix/core/enums.h"
#include "fenwix/core/error.h"
#include "fenwix/core/schema.h"

namespace fenwix::catalog {

struct TableIdent {
  std::string namespace_ = "default";
  std::string name = "table";

  static TableIdent new_(std::string ns, std::string name) {
    return TableIdent{std::move(ns), std::move(name)};
  }
  bool operator==(const TableIdent&) const = default;
};

// One field of a schema.
struct IcebergField {
  std::int32_t id = 0;
  std::string name;
  bool required = false;
  std::string type;  // a type name, or the compact JSON of a nested type
  std::optional<common::json::Value> initial_default;
  std::optional<common::json::Value> write_default;
};

// One field of a partition specification; `source_type` is the type of its
// source column (the partition value's type in manifests).
struct PartitionField {
  std::string name;
  std::string transform;
  std::string source_type;
  std::int32_t source_id = 0;
  std::int32_t field_id = 0;
};

struct PartitionSpec {
  std::int32_t spec_id = 0;
  std::vector<PartitionField> fields;  // never empty in a LoadedTable
};

struct LoadedTable {
  std::optional<std::int64_t> current_snapshot_id;
  std::string table_uuid;
  std::string location;
  std::vector<IcebergField> schema_fields;
  std::int32_t last_column_id = 0;  // the highest field id the table has handed out
  std::optional<std::string> statistics_path;
  std::optional<PartitionSpec> partition_spec;
  StringMap properties;
  std::int32_t format_version = 0;
};

// A data column of the table as its data files store it, in file order: the
// i-th column (from 0) has Parquet field id i + 1. `type` is an Iceberg type
// name ("string", "long", "fixed[768]", ...).
struct TableColumn {
  std::string name;
  std::string type;
  bool required = false;
};

// The Iceberg type of a vector column as its data files store it:
// "fixed[N]" with N = dim times the element size of the precision.
std::string vector_column_type(std::uint32_t dim, Precision precision);

// Builds the document of a new table: the fenwix.* properties of the policy,
// the schema and partition specifications (partition fields, else
// partition_by, else none), format version max(requested, 2), a fresh v4
// UUID and the current time. A version above 3 is refused
// ("unsupported format version: N"); 3 prints the V3 warning on stderr. A
// partition field whose transform the writer cannot compute is refused
// (InvalidArgument, core::unsupported_partition_transform's text).
//
// `columns`, when given, are the table's data columns in data-file order:
// the schema then lists them with field ids equal to their Parquet field ids
// (1, 2, ...), the vector column is appended as fixed[N] when the policy
// keeps raw vectors and the columns do not name it, and partition fields
// point at their columns by name (a partition column the list lacks is
// appended). Without columns the schema holds only the partition columns.
Result<IcebergMetadata> new_table_metadata(const std::string& location,
                                           const core::VectorStoragePolicy& policy,
                                           std::uint8_t format_version,
                                           const std::optional<std::string>& partition_column_type,
                                           const std::vector<core::PartitionDef>& partition_fields,
                                           std::span<const TableColumn> columns = {});

// The loaded view of a document; never fails (malformed schemas or specs
// give empty fields or no partition spec).
LoadedTable current_schema_and_spec(const IcebergMetadata& metadata);

}  // namespace fenwix::catalog
