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
};

// Every record carries the commit's snapshot id and sequence number (unless
// the item brings its own); the added-row count lands on the last item.
Bytes write_manifest_list(std::span<const ManifestListItem> items, std::int64_t snapshot_id,
                          std::int64_t sequence_number, std::int64_t added_rows_count);

// The manifests of a stored list, in file order (records without a string
// manifest_path are skipped; a missing content is 0). Avro errors are
// returned as they are.
Result<std::vector<ManifestRef>> read_manifest_list(std::span<const std::uint8_t> bytes);

}  // namespace fenwix::catalog
