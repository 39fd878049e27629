// CatalogProvider: the one interface through which the rest of the system
// reaches a table, whatever catalog keeps it (file-system or REST). Held as
// a shared_ptr and used from several threads at once: every operation takes
// the catalog by const reference, so implementations guard their own mutable
// state (token caches, in-process locks). Operations block on storage or the
// network and return a Result; reclaims_retired_files and
// supports_deferred_writes answer at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/equality_delete.h"
#include "fenwix/catalog/metadata.h"
#include "fenwix/catalog/new_table.h"
#include "fenwix/catalog/schema_change.h"
#include "fenwix/catalog/snapshot.h"
#include "fenwix/core/error.h"
#include "fenwix/core/schema.h"

namespace fenwix::catalog {

struct SnapshotCommit;

// One snapshot of a table with the schema and properties of the same table
// version: `files` and `equality_deletes` are those of
// table.current_snapshot_id (both empty when it has none). A reader that
// takes all three from one TableSnapshot never mixes the file list of one
// commit with the deletes or the schema of the next. A listing of the
// equality deletes that failed is kept as its error, so that a caller may
// go on without them.
struct TableSnapshot {
  LoadedTable table;
  std::vector<DataFileEntry> files;
  Result<std::vector<EqualityDeleteFile>> equality_deletes;
};

// What create_table is asked to make.
struct CreateTableRequest {
  core::VectorStoragePolicy policy;   // the vector column
  std::uint8_t format_version = 2;    // requested Iceberg version (above 3 is refused)
  // Type of the single partition_by column; the policy's when absent.
  std::optional<std::string> partition_column_type;
  // Table properties added after the new table's own (same keys replaced).
  StringMap extra_properties;
  // The data columns in data-file order, when the caller knows them (their
  // schema field ids then equal the Parquet field ids).
  std::vector<TableColumn> columns;
};

class CatalogProvider {
 public:
  virtual ~CatalogProvider();

  // 1..9: each backend supplies them.
  virtual Status create_table(const TableIdent& ident, const CreateTableRequest& request) const = 0;
  virtual Result<LoadedTable> load_table(const TableIdent& ident) const = 0;
  // The new snapshot's id.
  virtual Result<std::int64_t> commit_snapshot(const TableIdent& ident,
                                               SnapshotCommit&& commit) const = 0;
  // The data files of the snapshot (the current one when none is named).
  virtual Result<std::vector<DataFileEntry>> list_files(
      const TableIdent& ident, std::optional<std::int64_t> snapshot_id) const = 0;
  virtual Status drop_table(const TableIdent& ident) const = 0;
  // True when the system itself deletes data files that compaction and
  // memory decay retire.
  virtual bool reclaims_retired_files() const = 0;
  // False makes deferred writes and deferred compaction refuse to run.
  virtual bool supports_deferred_writes() const = 0;
  // The new schema id.
  virtual Result<std::int32_t> evolve_schema(const TableIdent& ident,
                                             SchemaChange&& change) const = 0;
  virtual Result<std::vector<EqualityDeleteFile>> list_equality_delete_files(
      const TableIdent& ident, std::optional<std::int64_t> snapshot_id) const = 0;

  // 10..13: bodies given here; a backend may replace them.
  // Default: load_table, then both listings by the loaded snapshot's id (so
  // commits in between do not matter). A failed load or data-file listing
  // fails the call.
  virtual Result<TableSnapshot> load_snapshot(const TableIdent& ident) const;
  // Default: fails with the catalog error "load_raw_metadata not supported
  // by this catalog backend", touching nothing.
  virtual Result<IcebergMetadata> load_raw_metadata(const TableIdent& ident) const;
  // Default: the snapshots of load_raw_metadata, in document order.
  virtual Result<std::vector<IcebergSnapshot>> list_snapshots(const TableIdent& ident) const;
  // Default: evolve_schema with one optional column of the policy's vector
  // type (fixed[N], N the byte width of one stored vector) and the
  // per-column fenwix.* properties.
  virtual Result<std::int32_t> add_vector_column(const TableIdent& ident,
                                                 const core::VectorStoragePolicy& policy) const;
};

// The schema change add_vector_column hands to evolve_schema (exposed for
// backends and tests).
SchemaChange vector_column_change(const core::VectorStoragePolicy& policy);

// "No such table": the error every catalog returns when loading (or
// committing to) a table that definitely does not exist, a catalog error
// "no such table {ns}.{t} at {location}" naming the table and where it was
// looked for. Test for it with is_no_such_table, never by matching the text.
// A damaged version hint, an unreadable metadata file, a store or network
// error is never this error, so a caller may create the table exactly when
// is_no_such_table answers true.
CoreError no_such_table(const TableIdent& ident, std::string_view location);
bool is_no_such_table(const CoreError& error);

// Percent-encodes one URL path segment: ASCII letters, digits and "-._~"
// stay, every other byte becomes "%" and two upper-case hex digits.
std::string encode_path_segment(std::string_view text);

}  // namespace fenwix::catalog
