// Iceberg manifest lists ("snap-{id}-1.avro"): one manifest_file record per
// manifest of a snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenwix/catalog/avro.h"
#include "fenwix/core/error.h"

namespace fenwix::catalog {

// One partition field's summary over a manifest's entries: bounds in
// Iceberg's single-value binary form (int 4 and long 8 bytes little-endian,
// string its UTF-8 bytes).
struct PartitionFieldSummary {
  bool contains_null = false;
  std::optional<bool> contains_nan;
  std::optional<Bytes> lower_bound;
  std::optional<Bytes> upper_bound;
  bool operator==(const PartitionFieldSummary&) const = default;
};

// The file and row counts of a manifest's entries by status.
struct ManifestCounts {
  std::int32_t added_files = 0, existing_files = 0, deleted_files = 0;
  std::int64_t added_rows = 0, existing_rows = 0, deleted_rows = 0;
  bool operator==(const ManifestCounts&) const = default;
};

struct ManifestListItem {
  std::string manifest_path;
  std::int64_t manifest_length = 0;
  std::int32_t content = 0;  // 0 data, 1 deletes
  // A manifest carried from an earlier snapshot may keep what its own list
  // record said: entries with null sequence numbers inherit these, so
  // rewriting them with the new commit's values would renumber old files for
  // other readers. When absent the commit's values are written.
  std::optional<std::int64_t> sequence_number;
  std::optional<std::int64_t> min_sequence_number;
  std::optional<std::int64_t> added_snapshot_id;
  std::int32_t partition_spec_id = 0;
  // When absent: one added file, and the call's added-row count on the last
  // item.
  std::optional<ManifestCounts> counts;
  std::vector<PartitionFieldSummary> partitions;  // one per partition field
  // Version 3: the first row id of the rows the manifest's data files added
  // (none for delete manifests and for manifests that never had one).
  std::optional<std::int64_t> first_row_id;
};

struct ManifestRef {
  std::string manifest_path;
  std::int32_t content = 0;
  // What the list record says besides (none when the record lacks it): the
  // values entries of the manifest inherit when theirs are null.
  std::optional<std::int64_t> manifest_length;
  std::optional<std::int64_t> sequence_number;
  std::optional<std::int64_t> min_sequence_number;
  std::optional<std::int64_t> added_snapshot_id;
  std::optional<std::int32_t> partition_spec_id;
  std::optional<ManifestCounts> counts;  // only when the record has all six
  std::optional<std::vector<PartitionFieldSummary>> partitions;
  std::optional<std::int64_t> first_row_id;
};

// Every record carries the commit's snapshot id and sequence number (unless
// the item brings its own); the added-row count lands on the last item.
// Format version 3 lists carry each manifest's first_row_id (field 520).
Bytes write_manifest_list(std::span<const ManifestListItem> items, std::int64_t snapshot_id,
                          std::int64_t sequence_number, std::int64_t added_rows_count,
                          std::uint8_t format_version = 2);

// The manifests of a stored list, in file order (records without a string
// manifest_path are skipped; a missing content is 0). Avro errors are
// returned as they are.
Result<std::vector<ManifestRef>> read_manifest_list(std::span<const std::uint8_t> bytes);

}  // namespace fenwix::catalog
