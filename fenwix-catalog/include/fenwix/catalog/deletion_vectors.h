// Deletion vectors as Iceberg v3 readers take them: a Puffin file holding a
// "deletion-vector-v1" blob, listed in a delete manifest (content 1, file
// format "PUFFIN", referenced_data_file, content_offset and
// content_size_in_bytes). The system's own readers use the container that
// the data file's extension record names; these files exist so that every
// other reader masks the same rows.
//
// A snapshot holds at most one vector per data file: each commit that adds
// vectors writes one manifest of all of them (write_snapshot_files replaces
// the parent's manifests that hold only vectors).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenwix/catalog/avro.h"
#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/new_table.h"
#include "fenwix/core/error.h"
#include "fenwix/store/store.h"

namespace fenwix::catalog {

inline constexpr std::string_view kDeletionVectorBlobType = "deletion-vector-v1";

struct DeletionVectorFile {
  std::string file_path;             // the Puffin file
  std::string referenced_data_file;  // the data file's path as its manifest entry gives it
  std::int64_t content_offset = 0;   // of the blob in the Puffin file
  std::int64_t content_size_in_bytes = 0;
  std::uint64_t record_count = 0;    // deleted positions
  std::uint64_t file_size_in_bytes = 0;
  // The data file's partition (a vector applies within it).
  std::optional<std::string> partition_value;
  std::vector<std::uint32_t> partition_empty_parts;
  // As a manifest recorded them; none for a new vector, which gets the
  // commit's snapshot id and sequence number.
  std::optional<std::int64_t> snapshot_id;
  std::int64_t sequence_number = 0;
  bool operator==(const DeletionVectorFile&) const = default;
};

// The blob of a vector of 32-bit positions, given as the portable Roaring
// serialisation of a 32-bit bitmap: the u32 big-endian length of what
// follows up to the checksum, the magic D1 D3 39 64, the 64-bit portable
// Roaring bitmap (u64 little-endian count of 32-bit bitmaps, then per bitmap
// its u32 little-endian key and its portable bytes: here one bitmap of key
// 0, none when `empty`), and the big-endian CRC-32 of magic and bitmap.
Bytes deletion_vector_blob(std::span<const std::uint8_t> portable32, bool empty);

// A Puffin file ("PFA1", the blob, the footer JSON, its u32 little-endian
// length, flags 0, "PFA1") with one deletion-vector-v1 blob whose snapshot
// id and sequence number are -1 (inherited from the manifest) and whose
// properties name the data file and the cardinality.
struct PuffinDeletionVector {
  Bytes bytes;
  std::uint64_t blob_offset = 4;
  std::uint64_t blob_length = 0;
};
PuffinDeletionVector deletion_vector_puffin(std::span<const std::uint8_t> blob,
                                            std::string_view referenced_data_file,
                                            std::uint64_t cardinality);

// The standard vector of a data file from the vector its extension record
// names (our portable bitmap, checked against the reference's CRC-32 and
// cardinality where it records them), for a file whose rows moved to a new
// key with their positions: a Puffin file for `puffin_path` naming the
// entry's path. Storing `bytes` is the caller's. A damaged or unreadable
// vector is an error, never an empty one.
struct RestatedDeletionVector {
  DeletionVectorFile file;
  Bytes bytes;
};
Result<RestatedDeletionVector> restate_deletion_vector(store::Store& store, const DataFileEntry& entry,
                                                       std::string puffin_path);

// The delete manifest of `files`, under the data files' partition spec
// (`spec`, its JSON among `partition_specs_json`), carrying the table
// schema text: new vectors are ADDED with the commit's snapshot id and
// sequence number, earlier ones EXISTING with their own. Each entry also
// bounds the position-delete "file_path" column (field id 2147483546) to
// its data file, so readers can index it by path.
Bytes write_deletion_vector_manifest(std::span<const DeletionVectorFile> files,
                                     std::int64_t snapshot_id, std::int64_t sequence_number,
                                     std::string_view schema_json,
                                     std::string_view partition_specs_json,
                                     const std::optional<PartitionSpec>& spec);

// The vectors of a delete manifest whose live entries are all Puffin
// deletion vectors; none when it holds any other delete file (such a
// manifest is carried as it is). Null sequence numbers and snapshot ids are
// inherited from `inherit`.
Result<std::optional<std::vector<DeletionVectorFile>>> read_deletion_vector_manifest(
    std::span<const std::uint8_t> bytes, const ManifestInheritance& inherit = {});

}  // namespace fenwix::catalog
