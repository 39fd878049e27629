// Iceberg manifest files: the data manifest of a commit ("{id}-m0.avro") and
// its delete manifest ("{id}-eq-del.avro"), laid out with the container
// writer. Pure functions returning the file bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenwix/catalog/avro.h"
#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/equality_delete.h"
#include "fenwix/catalog/manifest_list.h"
#include "fenwix/catalog/new_table.h"

namespace fenwix::catalog {

// The manifest_entry schema text with the partition record of partition spec `spec` (one
// optional field per partition field, names made valid Avro names, ids
// kept); the fixed text's placeholder when there is no partition spec.
std::string manifest_entry_schema(const std::optional<PartitionSpec>& spec);

// Whether an entry was committed by an earlier snapshot (it was read from a
// manifest: a sequence number above 0 and a snapshot id).
inline bool is_committed_entry(const DataFileEntry& e) {
  return e.sequence_number > 0 && e.snapshot_id.has_value();
}

// The data manifest of a commit: one record per entry, ADDED with the
// commit's snapshot id and sequence number, or EXISTING with its own for an
// entry an earlier snapshot committed; statistics maps from the
// entries' column_stats, partition values typed by the partition spec and the
// extension record in key_metadata. A non-finite radius is dropped with a
// warning (target fenwix_catalog::avro_manifest).
Bytes write_data_manifest(std::span<const DataFileEntry> entries, std::int64_t snapshot_id,
                          std::int64_t sequence_number, std::string_view schema_json,
                          std::string_view partition_specs_json, std::uint8_t format_version,
                          const std::optional<PartitionSpec>& spec);

// A data manifest of records already encoded with manifest_entry_schema(spec),
// with the metadata write_data_manifest gives its manifests.
Bytes write_data_manifest_records(std::span<const Bytes> records, std::string_view schema_json,
                                  std::string_view partition_specs_json, std::uint8_t format_version,
                                  const std::optional<PartitionSpec>& spec);

// For merging: the live records of a stored data manifest as EXISTING
// entries (DELETED ones left out), each keeping its snapshot id and sequence
// numbers; values the entry left null are filled from `inherit`. None when
// the manifest was written with another entry schema or partition spec than
// manifest_entry_schema(spec) and `spec`, or an entry has no sequence number
// above 0 to keep: such a manifest is carried as it is. Avro errors are
// returned.
Result<std::optional<std::vector<Bytes>>> existing_entry_records(
    std::span<const std::uint8_t> manifest, const ManifestInheritance& inherit,
    const std::optional<PartitionSpec>& spec);

// The manifest-list summary of each field of partition spec `spec` over the entries'
// partition values, as write_data_manifest types them: contains_null for a
// null (DataFileEntry::partition_part, or an unparsable integer) part, bounds over the others (integers
// by value, strings by their bytes), contains_nan false. Empty without a partition spec.
std::vector<PartitionFieldSummary> summarize_partitions(std::span<const DataFileEntry> entries,
                                                        const std::optional<PartitionSpec>& spec);

// The delete manifest listing equality-delete files (content 2), under the
// unpartitioned spec `spec_id` (equality deletes apply to the whole table).
// Its metadata names the table's schema (and its id) and format version.
Bytes write_delete_manifest(std::span<const EqualityDeleteFile> files, std::int64_t snapshot_id,
                            std::int64_t sequence_number, std::int32_t spec_id = 0,
                            std::string_view schema_json = R"({"schema-id":0,"type":"struct","fields":[]})",
                            std::uint8_t format_version = 2);

// The Avro binary value of one partition part for a field of `source_type`:
// null (00) for a missing part (a null value), an empty part of an integer
// field or an integer that does not parse, else branch 1 and the int, long
// or string (the empty string too). Exposed for tests.
void encode_partition_part(std::optional<std::string_view> part, std::string_view source_type,
                           Bytes& out);

}  // namespace fenwix::catalog
