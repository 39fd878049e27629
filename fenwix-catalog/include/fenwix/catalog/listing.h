// Listing a snapshot's files: metadata -> snapshot -> manifest list ->
// manifests. The result keeps the manifest list's order and, within each
// manifest, its record order; nothing is deduplicated or filtered. Reading
// only the metadata it is given, a listing sees one consistent snapshot even
// while commits go on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fenwix/catalog/catalog_provider.h"
#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/equality_delete.h"
#include "fenwix/catalog/metadata.h"
#include "fenwix/core/error.h"
#include "fenwix/store/store.h"

namespace fenwix::catalog {

// The data files of `snapshot_id`, or of the current snapshot when absent.
// An empty list (and no store access) for a table without snapshots and no
// id; "snapshot {} not found" (catalog error) for an unknown id; the
// store's error when the list or a manifest cannot be read; a catalog error
// with the decoder's message when one cannot be decoded. Reads only data
// manifests (content 0).
Result<std::vector<DataFileEntry>> list_data_files(std::optional<std::int64_t> snapshot_id,
                                                   const std::shared_ptr<store::Store>& store,
                                                   const IcebergMetadata& metadata);

// The same over the delete manifests (content 1).
Result<std::vector<EqualityDeleteFile>> list_equality_delete_files(
    std::optional<std::int64_t> snapshot_id, const std::shared_ptr<store::Store>& store,
    const IcebergMetadata& metadata);

// The TableSnapshot of one read of a table's metadata (both listings by its
// current snapshot); a failed data-file listing fails the call.
Result<TableSnapshot> snapshot_of_metadata(const IcebergMetadata& metadata,
                                           const std::shared_ptr<store::Store>& store);

}  // namespace fenwix::catalog
