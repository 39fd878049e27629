// The snapshot commit pipeline: every change of a table's contents becomes
// one Iceberg snapshot, and every snapshot is written by write_snapshot_files.
// Both catalogs call it from commit_snapshot: the file-system catalog while it
// holds the table's commit lock, after reading the newest metadata; the REST
// catalog after loading the table from the service.
//
// write_snapshot_files writes, next to the table metadata and in this order:
//   {loc}/metadata/{id}-m0.avro                data manifest (always)
//   {loc}/metadata/{id}-eq-del.avro            delete manifest (equality deletes added)
//   {loc}/metadata/{id}-dv.avro                deletion-vector manifest (vectors added)
//   {loc}/metadata/snap-{id}-1.avro            manifest list
//   {loc}/metadata/stats-{id}.puffin           statistics file (format >= 3, centroids)
//   {loc}/metadata/partition-stats-{id}.parquet  partition statistics (partitioned)
// Each file is written create-only, and a snapshot id that the table or its
// stored files already use is replaced by a fresh one, so no commit ever
// overwrites another commit's objects. Nothing is
// visible to readers until the backend records the new metadata; files of a
// failed commit stay behind unreferenced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/deletion_vectors.h"
#include "fenwix/catalog/equality_delete.h"
#include "fenwix/catalog/metadata.h"
#include "fenwix/catalog/snapshot.h"
#include "fenwix/catalog/statistics_file.h"
#include "fenwix/core/error.h"
#include "fenwix/store/store.h"

namespace fenwix::catalog {

// One byte. Append and Delete carry the parent's manifests; Overwrite and
// Replace list exactly the commit's data files (the lowest bit says "do not
// carry"). Delete manifests are carried by every operation, so equality
// deletes committed earlier keep masking their rows.
enum class SnapshotOperation : std::uint8_t { Append = 0, Overwrite = 1, Delete = 2, Replace = 3 };

// "Append", "Overwrite", "Delete", "Replace".
std::string_view snapshot_operation_name(SnapshotOperation op);
// The snapshot summary's spelling: "append", "overwrite", "delete", "replace".
std::string_view snapshot_operation_summary(SnapshotOperation op);
inline bool carries_parent_files(SnapshotOperation op) {
  return (static_cast<std::uint8_t>(op) & 1u) == 0;
}

// The table schema after a commit that changes or restates it.
struct SchemaUpdate {
  common::json::Value::Array fields;  // Iceberg schema field objects
  std::string name_mapping;           // compact JSON array text
  std::int32_t last_column_id = 0;
};

// What a committer hands to commit_snapshot (moved in).
struct SnapshotCommit {
  // The snapshot the committer's work is based on. For Overwrite, Replace
  // and Delete the catalog refuses the commit with a conflict when it is no
  // longer the table's current snapshot, so a concurrent commit is never
  // silently undone. An Append is rebased instead: its files are added to
  // whatever snapshot is current when the commit runs (appended files cannot
  // conflict with another append), and that snapshot becomes the parent.
  std::optional<std::int64_t> parent_snapshot_id;
  std::vector<DataFileEntry> data_files;
  std::vector<BloomPair> bloom_pairs;
  std::vector<EqualityDeleteFile> equality_deletes;
  // Deletion vectors added for other readers (Puffin files). The snapshot
  // then lists the parent's vectors, less those of the same data files and
  // of data files it no longer holds, and these, in one delete manifest
  // "{id}-dv.avro" (the parent's manifests that held only vectors are not
  // carried).
  std::vector<DeletionVectorFile> deletion_vectors;
  // The summary's operation when it is not `operation`'s own: row deletes
  // restate the file list like a Replace, but only delete rows.
  std::optional<SnapshotOperation> summary_operation;
  // The writer's schema. It never drops columns: the committed schema is the
  // table's current schema (field ids kept, also of columns another commit
  // added since the writer opened) plus the columns of these fields whose
  // names it lacks, numbered from the table's last column id (nested ids
  // too). A new schema version is added only when columns were added.
  std::optional<SchemaUpdate> schema_update;
  std::unordered_map<std::string, std::string> properties;
  std::int64_t snapshot_id = 0;  // from now_micros(); made unique by the pipeline
  SnapshotOperation operation = SnapshotOperation::Append;
  // Idempotent writes: the commit is refused (catalog error naming the id)
  // when a live data file of the current snapshot already carries one of
  // these batch ids, or when such a file's extension record does not decode
  // (its ids are unknown). Checked against the state the commit lands on.
  std::vector<std::string> unique_batch_ids;
  // The Parquet field ids the commit's data files were written with (column
  // name, id). The commit is refused, before anything is written, when the
  // schema it lands on (after the merge above) gives one of these columns
  // another id or lacks it: a reader resolving columns by id would read the
  // file's column as another one. Empty: nothing to check.
  std::vector<std::pair<std::string, std::int32_t>> file_field_ids;
};

struct CommitSchemaUpdate {
  common::json::Value::Array fields;
  std::string name_mapping;
  common::json::Value::Array partition_specs;  // source-ids re-pointed at the new fields
  std::int32_t last_column_id = 0;
  // The schema id the snapshot is written with: the current one when the
  // fields are unchanged, else the next free id, under which apply_commit
  // adds the fields as a new schema (older schemas stay as they were).
  std::int32_t schema_id = 0;
};

// Everything the backend records for one commit.
struct CommitResult {
  IcebergSnapshot snapshot;
  std::optional<CommitSchemaUpdate> schema_update;
  std::optional<IcebergStatisticsRef> statistics;
  std::optional<IcebergPartitionStatsRef> partition_statistics;
  // An unpartitioned partition spec added for the commit's equality deletes (they
  // apply to the whole table, so their manifest needs a partition spec without
  // fields); the default partition spec stays.
  std::optional<common::json::Value> added_partition_spec;
  std::unordered_map<std::string, std::string> properties;
  std::int64_t next_row_id = 0;
  std::int64_t sequence_number = 0;
  std::int64_t timestamp_ms = 0;
};

// Current Unix time in microseconds (0 before 1970).
std::int64_t now_micros();

// A path is absolute when it begins with "/" or contains "://".
bool is_absolute_path(std::string_view path);

// Writes the snapshot's files through `store` (keys are the full paths
// built from `table_location`) and describes the change. `metadata` must be
// the table's newest version. `base_location` is where relative data-file
// paths are resolved (the catalog root for the file-system catalog).
//
// Fails with the store's error when a manifest or the manifest list cannot
// be written, when a carried manifest's size cannot be read, or when the
// parent's manifest list cannot be read; statistics and partition
// statistics failures are only logged (target fenwix_catalog::manifest_commit).
// When commit.snapshot_id already names a snapshot of the table, or files of
// that id exist, another unique id is chosen; the result's snapshot carries
// the id used. The new snapshot's parent is `metadata`'s current snapshot.
// The batch-id check of `unique_batch_ids` runs before anything is written.
Result<CommitResult> write_snapshot_files(SnapshotCommit commit,
                                          const std::shared_ptr<store::Store>& store,
                                          std::string_view table_location,
                                          std::string_view base_location,
                                          const IcebergMetadata& metadata);

// Applies a commit to the in-memory metadata: sequence number, time, current
// snapshot, refs.main, snapshot-log, next-row-id (format >= 3), the new
// snapshot, the schema update (as a new schema with a new id that becomes
// current), an added partition spec, properties and statistics references.
// The caller appends to
// metadata-log when it writes a new metadata file.
void apply_commit(IcebergMetadata& metadata, CommitResult result);

}  // namespace fenwix::catalog
