// Row deletes: by position through deletion vectors (one Roaring bitmap per
// data file, in a small container file under metadata/), and by value
// through equality-delete files. Data files are never rewritten.
//
// Contract:
// - delete_rows and delete_where read the table from the catalog, write
//   their delete file, then commit a snapshot based on the snapshot they
//   read. A commit refused because another commit landed in between (or
//   because the commit lock was busy) is redone from the new current state,
//   up to kDeleteCommitAttempts times, so a concurrent delete or append is
//   never lost or undone.
// - Every reader of rows (search, change data, compaction) loads deletion
//   vectors with load_deletion_vector and tests rows against equality
//   deletes with row_is_equality_deleted; an entry whose extension record did
//   not decode has unknown deletes and is refused by delete_rows.
// - The container file ("PFAc", bitmap blob, compact JSON footer, u32 footer
//   length, "PFAc") and the portable Roaring layout (cookie 12346, no run
//   containers) are fixed formats; readers go straight to the blob range the
//   entry's reference names.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <arrow/record_batch.h>
#include <roaring/roaring.hh>

#include "fenwix/catalog/catalog_provider.h"
#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/equality_delete.h"
#include "fenwix/catalog/new_table.h"
#include "fenwix/core/error.h"
#include "fenwix/store/store.h"

namespace fenwix::query::deletes {

inline constexpr int kDeleteCommitAttempts = 10;

// A set of 32-bit row positions.
using Bitmap = ::Roaring;

// ---- Deletion vectors ----

// The portable serialisation of `bitmap` without run containers: cookie
// 12346, container count, (key, cardinality - 1) pairs, payload offsets,
// then arrays of u16 (up to 4096 values) or 1024 u64 words per container.
std::vector<std::uint8_t> serialize_portable_bitmap(const Bitmap& bitmap);

// Reads a portable bitmap (cookie 12346, or 12347 with run containers).
// Errors name the problem: "unknown cookie value", "size is greater than
// supported", "failed to fill whole buffer", or a container inconsistent
// with its stated cardinality. Never reads past `bytes`.
Result<Bitmap> deserialize_portable_bitmap(std::span<const std::uint8_t> bytes);

struct EncodedDeletionVector {
  std::vector<std::uint8_t> bytes;  // the whole container file
  std::uint64_t offset = 4;         // of the bitmap blob
  std::uint64_t length = 0;
};

// The container file for `bitmap`, naming `snapshot_id` in its footer.
EncodedDeletionVector encode_deletion_vector_file(const Bitmap& bitmap,
                                                  std::int64_t snapshot_id);

// Reads the referenced range and parses it. A store failure is returned as
// it is; bytes that are not a bitmap give Io "fenwix: failed to deserialize
// Deletion Vector bitmap from '{}' (offset={}, length={}): {}"; bytes whose
// CRC-32 or number of positions differs from what the reference records
// give Io "fenwix: deletion vector '{}' (offset={}, length={}) is damaged:
// {}" (references written before the CRC was kept are checked by their
// cardinality alone).
Result<Bitmap> load_deletion_vector(store::Store& store,
                                              const catalog::DeletionVector& ref);

// Merges `row_ids` into the deletion vector of the data file whose path is
// exactly `file_path`, writes "{location}/metadata/dv-{id}.dvd" and commits a
// Replace snapshot with the entry pointing at it. Refuses format versions
// below 3 (InvalidArgument), an unknown path (Catalog "file '{}' not found in
// current snapshot"), and an existing vector that cannot be read (its error:
// continuing would bring its rows back).
Status delete_rows(const catalog::CatalogProvider& catalog, const std::shared_ptr<store::Store>& store,
                   const catalog::TableIdent& ident, std::string_view file_path,
                   std::span<const std::uint32_t> row_ids);

// ---- Equality deletes ----

// One loaded equality-delete file: column -> deleted value texts, and the
// file's sequence number (it removes rows of data files with a lower one).
struct EqualityDeleteSet {
  std::unordered_map<std::string, std::unordered_set<std::string>> values;
  std::int64_t sequence_number = 0;
};

// Writes an equality-delete file for `column` and `values` and commits a
// Delete snapshot. Empty values: nothing happens. Refuses (InvalidArgument)
// a column the current schema lacks and columns whose type is not int,
// integer, long, float, double or string; a value that does not parse as the
// column's number type fails with the encoder's Catalog error.
Status delete_where(const catalog::CatalogProvider& catalog, const std::shared_ptr<store::Store>& store,
                    const catalog::TableIdent& ident, std::string_view column,
                    std::span<const std::string> values);

// Loads every listed file (paths relative to `table_location` are resolved
// against it). Each file's columns are keyed by the current name, in
// `schema` (the table's current fields), of the field id the file gives
// them (or, for a one-column file without ids, the manifest's only equality
// id), so rows stay deleted after a rename; columns outside the manifest's
// equality ids and ids the schema lacks are left out; a file without ids
// keeps its names. Any failure fails the whole load: a store error
// unchanged, a file that does not decode as Catalog with the decoder's text.
Result<std::vector<EqualityDeleteSet>> load_equality_deletes(
    store::Store& store, std::string_view table_location,
    std::span<const catalog::EqualityDeleteFile> files,
    std::span<const catalog::IcebergField> schema);

// Whether `row` of `batch` (a data file's rows aligned to the table schema)
// is removed by a set whose sequence number exceeds `data_sequence_number`:
// every column of the set that the batch has must hold one of the set's
// values, rendered as text as the delete file's reader renders them
// (integers decimal, floats shortest round-trip, strings as bytes), and at
// least one such column must exist. A null, or a column type that cannot be
// rendered, never matches.
bool row_is_equality_deleted(std::span<const EqualityDeleteSet> sets, const arrow::RecordBatch& batch,
                             std::int64_t row, std::int64_t data_sequence_number);

// Whether any set can remove rows of a data file with this sequence number.
bool any_applicable(std::span<const EqualityDeleteSet> sets, std::int64_t data_sequence_number);

// The row's value of `column` rendered as row_is_equality_deleted compares
// it; none for a null or an unsupported type.
std::optional<std::string> render_cell(const arrow::Array& column, std::int64_t row);

}  // namespace fenwix::query::deletes
