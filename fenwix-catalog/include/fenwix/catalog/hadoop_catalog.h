// HadoopCatalog: the file-system catalog. A table's versions are numbered
// metadata files next to its data, and a version hint names the current one:
//
//   {root}/{ns}/{t}/metadata/v{N}.metadata.json   version N (N >= 1, decimal)
//   {root}/{ns}/{t}/metadata/version-hint.text    "N": digits only
//   {root}/{ns}/{t}/metadata/.fenwix-commit.lock  the commit lock object
//
// Every metadata-writing operation (create, commit, evolve, drop) holds the
// catalog's in-process mutex and then the table's lock object (a file lock
// on a local disk, a lease on an object store). A busy lock is tried again
// with jittered exponential back-off for a bounded time (30 s by default,
// set_commit_lock_wait) before the operation reports it busy. Under the
// lock a new version is written create-only, before the hint, which is
// replaced atomically. On object stores the lease is renewed right before the
// version file and the hint are written, so a commit whose lease lapsed
// writes nothing visible.
//
// No version above the hint outlives the next commit (Iceberg's file-system
// readers probe past the hint, and would show a commit reported as failed):
// a commit whose hint write fails removes its own version file before it
// reports the failure, and every commit first removes, under the lock,
// versions above the hint and temporary files older than an hour.
//
// Reads take no lock and keep no cache: every operation reads the hint and
// the metadata again. A missing hint, or one that holds no valid number, is
// recovered from the highest stored version; only a table without any
// version file is absent (reading a lost hint as "no table" would let a
// writer create a new table over the history). A hint that cannot be read
// is an error. Metadata of a format version above 3, or whose current
// schema id names no schema, is refused on load, so no commit writes it back.
// Dropping a table deletes all its version files and then the hint.
//
// Identifiers are checked: namespace and name must be non-empty path
// components (no "/", "\", control characters, "." or "..").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenwix/catalog/catalog_provider.h"
#include "fenwix/catalog/commit.h"
#include "fenwix/catalog/metadata.h"
#include "fenwix/catalog/new_table.h"
#include "fenwix/catalog/schema_change.h"
#include "fenwix/core/error.h"
#include "fenwix/store/store.h"

namespace fenwix::catalog {

class HadoopCatalog final : public CatalogProvider {
 public:
  // `root` is kept with every trailing "/" removed. No I/O; cannot fail.
  static std::shared_ptr<HadoopCatalog> open(std::shared_ptr<store::Store> store,
                                             std::string root);

  HadoopCatalog(std::shared_ptr<store::Store> store, std::string root);

  const std::string& root() const { return root_; }
  const std::shared_ptr<store::Store>& store() const { return store_; }

  // Key builders (no validation).
  std::string table_location(const TableIdent& ident) const;
  std::string version_hint_path(const TableIdent& ident) const;
  std::string metadata_file_path(const TableIdent& ident, std::uint32_t version) const;
  std::string commit_lock_path(const TableIdent& ident) const;

  // The current version: 0 when there is no hint (no table).
  Result<std::uint32_t> read_current_version(const TableIdent& ident) const;
  Result<IcebergMetadata> load_current_metadata(const TableIdent& ident) const;

  // How long a metadata-writing operation waits for a busy commit lock.
  // Zero tries once. Safe to call while other threads use the catalog.
  void set_commit_lock_wait(std::chrono::milliseconds wait) { lock_wait_ms_ = wait.count(); }

  // CatalogProvider. Loading (or committing to) a table without a version
  // hint fails with no_such_table (catalog_provider.h). Metadata-writing
  // operations report a lock still busy after the wait as the catalog error
  // "table {ns}.{t} is being committed by another process"; commit_snapshot
  // refuses an Overwrite, Replace or Delete whose expected parent is no
  // longer the current snapshot with a "commit conflict on table ..."
  // catalog error, writing nothing, and rebases an Append onto the current
  // snapshot whatever parent it names.
  Status create_table(const TableIdent& ident, const CreateTableRequest& request) const override;
  Result<LoadedTable> load_table(const TableIdent& ident) const override;
  Result<std::int64_t> commit_snapshot(const TableIdent& ident,
                                       SnapshotCommit&& commit) const override;
  Result<std::vector<DataFileEntry>> list_files(
      const TableIdent& ident, std::optional<std::int64_t> snapshot_id) const override;
  Status drop_table(const TableIdent& ident) const override;
  bool reclaims_retired_files() const override { return true; }
  bool supports_deferred_writes() const override { return true; }
  Result<std::int32_t> evolve_schema(const TableIdent& ident,
                                     SchemaChange&& change) const override;
  Result<std::vector<EqualityDeleteFile>> list_equality_delete_files(
      const TableIdent& ident, std::optional<std::int64_t> snapshot_id) const override;
  Result<IcebergMetadata> load_raw_metadata(const TableIdent& ident) const override;
  // All three from one read of the current metadata.
  Result<TableSnapshot> load_snapshot(const TableIdent& ident) const override;

  // Creates a table from a prepared document (its location is set to the
  // table's location). The same checks and lock as create_table.
  Status create_table_with_metadata(const TableIdent& ident, IcebergMetadata metadata) const;

 private:
  class TableLock;
  struct Loaded {
    IcebergMetadata metadata;
    std::uint32_t version = 0;
  };

  Result<Loaded> load_versioned(const TableIdent& ident) const;
  // The highest N of the stored vN.metadata.json files, 0 when there is none.
  Result<std::uint32_t> newest_stored_version(const TableIdent& ident) const;
  Result<std::uint32_t> recover_version(const TableIdent& ident,
                                        std::string_view hint_text) const;
  // Removes version files above the hint (no hint ever named them: a
  // commit died between the version and the hint) and temporary files older
  // than an hour in the metadata and data directories. Under the lock.
  // With `versions`: the version files above `current` (listing the
  // metadata directory); without: stale temporary files of interrupted writes.
  Status remove_unnamed_versions(const TableIdent& ident, std::uint32_t current,
                                 bool versions) const;
  // Writes the next free version after `loaded_version` and moves the hint
  // to it. Records `loaded_version` in the metadata log.
  Status write_next_version(const TableIdent& ident, IcebergMetadata& metadata,
                            std::uint32_t loaded_version, std::int64_t loaded_updated_ms,
                            TableLock& lock) const;
  // Runs `body(lock)` holding the commit mutex and the table's commit lock,
  // which is released afterwards; the body's error wins over the release's.
  template <class R, class F>
  R with_commit_lock(const TableIdent& ident, F&& body) const;

  std::shared_ptr<store::Store> store_;
  std::string root_;
  mutable std::mutex commit_mutex_;
  std::atomic<std::int64_t> lock_wait_ms_{30000};
};

// Checks a namespace or table name for use as one path component.
Status validate_identifier_part(std::string_view part, std::string_view what);

}  // namespace fenwix::catalog
