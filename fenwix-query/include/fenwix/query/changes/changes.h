// The change stream between two snapshots of a table: the rows that became
// live (inserts) and the rows that stopped being live (deletes) from the
// start snapshot to the end snapshot, optionally paired into updates by
// primary key, as one Arrow record batch.
//
// Contract:
// - The two snapshots are compared directly; snapshots between them are
//   never visited, so a row written and deleted again in between leaves no
//   trace, and every change row carries the end snapshot's id, sequence
//   number and commit time. The start snapshot must be the end snapshot or
//   one of its ancestors.
// - A row is live in a snapshot when its data file is listed there, its
//   position is not in the file's deletion vector there, and no equality
//   delete of that snapshot with a higher sequence number matches it. Each
//   row whose liveness differs between the two snapshots is emitted once:
//   an insert when it is live only at the end, a delete when only at the
//   start. A row the start snapshot had already deleted is not deleted
//   again; an added row that a new equality delete removes is no insert.
// - Only files that changed are read: added and removed files, and kept
//   files whose deletion vector or applicable equality deletes differ. Each
//   is fetched whole (retired files stay stored until snapshot expiry, so a
//   range across a compaction reads them).
// - Order of the rows before coalescing: inserts (added files in end-listing
//   order, then rows that became live again in kept files), then deletes
//   (removed files in start-listing order, then kept files in end-listing
//   order); rows of one file in position order.
// - Only the catalog's load_raw_metadata is used (so every catalog backend
//   that implements it works); the listings read the loaded metadata. The
//   call writes nothing and keeps no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/record_batch.h>

#include "fenwix/catalog/catalog_provider.h"
#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/metadata.h"
#include "fenwix/core/error.h"
#include "fenwix/query/deletes/deletes.h"
#include "fenwix/store/store.h"

namespace fenwix::query::changes {

enum class ChangeType : std::uint8_t { Insert = 0, UpdateBefore = 1, UpdateAfter = 2, Delete = 3 };

// "insert", "update_before", "update_after", "delete".
std::string_view change_type_name(ChangeType type);

// The end snapshot's values that every change row carries.
struct ChangeCommit {
  std::int64_t snapshot_id = 0;
  std::int64_t sequence_number = 0;
  std::int64_t commit_timestamp = 0;  // Unix milliseconds
};

// Consecutive change rows of one kind from one data file: `rows` holds the
// file's columns as read_file_rows gives them (files may differ).
struct ChangeRun {
  std::shared_ptr<arrow::RecordBatch> rows;
  ChangeType type = ChangeType::Insert;
};

// ---- The stream ----

// Reads the changes from `start_snapshot` to `end_snapshot`. Absent end:
// the current snapshot ("table has no current snapshot"); absent start: the
// end snapshot's parent, or, for the table's first snapshot, the empty
// table (its rows are inserts). A start newer than the end (the end is one
// of its ancestors) runs the comparison in reverse: rows added after the
// end are deletes; every row carries the end snapshot's commit. Unknown
// ids: "snapshot {} not found" (the start id first); snapshots neither of
// which is an ancestor of the other: "snapshot {} is not an ancestor of
// snapshot {}" (all catalog errors, before any file is read).
//
// `coalesce_updates` with a non-empty `pk_columns` pairs deletes and
// inserts of equal keys into updates (coalesce_update_pairs); either alone
// changes nothing. With `strict_deletes` a deletion vector that cannot be
// loaded fails the call; without, it is taken as empty with the warning
// "cdc: failed to load deletion vector for {}: {}". An equality-delete file
// that does not decode fails with "failed to read equality delete {}: {}".
Result<std::shared_ptr<arrow::RecordBatch>> read_changes(
    const catalog::CatalogProvider& catalog, const std::shared_ptr<store::Store>& store,
    const catalog::TableIdent& ident, std::optional<std::int64_t> start_snapshot,
    std::optional<std::int64_t> end_snapshot, std::span<const std::string> pk_columns,
    bool coalesce_updates, bool strict_deletes);

// The snapshots read_changes compares; no start: the empty table before the
// end, the table's first snapshot.
struct SnapshotRange {
  std::optional<std::int64_t> start;
  std::int64_t end = 0;
  bool operator==(const SnapshotRange&) const = default;
};

// The range as read_changes resolves it; the ancestry is not checked here.
Result<SnapshotRange> resolve_snapshot_range(const catalog::IcebergMetadata& metadata,
                                             std::optional<std::int64_t> start_snapshot,
                                             std::optional<std::int64_t> end_snapshot);

// The first snapshot of that id, or the catalog error "snapshot {} not found".
Result<catalog::IcebergSnapshot> find_snapshot(const catalog::IcebergMetadata& metadata,
                                               std::int64_t id);

// Whether `ancestor` is `id` or reached from it through parent ids.
bool is_ancestor(const catalog::IcebergMetadata& metadata, std::int64_t ancestor, std::int64_t id);

// The property text, or "embedding".
std::string vector_column_or_default(const std::optional<std::string>& value);

// ASCII digits with at most one leading "+", below 2^32; else none.
std::optional<std::uint32_t> parse_u32_opt(const std::optional<std::string>& value);

// ---- Rows of one data file ----

// Every row of the file at `key`: its columns but the vector column (by
// name, or by field id where the file's ids are the table's), the current
// schema's fields it lacks (initial default or nulls), then, when the file
// holds vectors and `vector_dim` is not 0, `vector_column` as
// fixed_size_list<item: float32 not null, vector_dim>. A file whose
// vectors are not `vector_dim` long fails (Arrow error).
Result<std::shared_ptr<arrow::RecordBatch>> read_file_rows(
    store::Store& store, const std::string& key, std::string_view vector_column,
    std::uint32_t vector_dim, std::span<const catalog::IcebergField> schema_fields);

// The entry's deletion vector, or none when it has no reference. A load
// failure (or an extension record that did not decode, so the reference is
// unknown) is returned with `strict`, else logged and taken as none.
Result<std::optional<deletes::Bitmap>> load_file_deletion_vector(store::Store& store,
                                                                 const catalog::DataFileEntry& entry,
                                                                 bool strict);

// Positions in `end` but not in `start`, ascending (absent = empty).
std::vector<std::uint32_t> newly_deleted_positions(const std::optional<deletes::Bitmap>& start,
                                                   const std::optional<deletes::Bitmap>& end);

// The rows at `positions`, in that order, with the batch's schema (an
// empty list gives an empty batch of that schema).
Result<std::shared_ptr<arrow::RecordBatch>> take_rows(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                      std::span<const std::uint32_t> positions);

// ---- Update coalescing ----

// The key of one cell as coalescing compares it: typed (an integer 5 and
// the text "5" differ; dates, timestamps, times and binaries by value; a
// null equals only a null), with "\" and "|" escaped so that key parts
// joined by "|" never collide.
std::string key_cell(const arrow::Array& column, std::int64_t row);

// Where each output row comes from (a row index in list order over all
// runs) and its kind.
struct RowOrder {
  std::vector<std::int64_t> rows;
  std::vector<ChangeType> types;
};

// Pairs, per primary key, the k-th delete with the k-th insert (list
// order): the delete becomes update_before at its place, directly followed
// by its insert as update_after; unpaired rows keep their place and kind.
// A key column that a run's rows lack fails with the Arrow error "pk column
// {} not found: {}". The result has as many rows as the runs.
Result<RowOrder> coalesce_update_pairs(std::span<const ChangeRun> runs,
                                       std::span<const std::string> pk_columns);

// ---- Batch assembly ----

// One batch of every run's rows: the data fields (the union by name in
// first-seen order; nullable when any run's field is, or when some run
// lacks it), then "_change_type" (utf8), "_snapshot_id",
// "_sequence_number" and "_commit_timestamp" (int64), all not null. Rows
// in list order, or as `order` gives them. No rows: the four change
// columns only. One name stored with two types fails (Arrow error).
Result<std::shared_ptr<arrow::RecordBatch>> build_change_batch(std::span<const ChangeRun> runs,
                                                               const ChangeCommit& commit,
                                                               const RowOrder* order = nullptr);

}  // namespace fenwix::query::changes
