#pragma once
// ManagedDirectory: the Directory the engine always works through. It wraps
// another directory and
//  - records every file the engine creates in ".managed.json" (a JSON array
//    of names, written whole into the wrapped directory, sorted so blobs are
//    reproducible); names starting with "." are never managed;
//  - appends the footer to every streamed file and strips and checks it on
//    every read (open_read returns the body only);
//  - deletes, on request, every managed file nothing needs any more.
// Everything else passes through. Copies share one managed list.
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sorvane/directory/directory.h"
#include "sorvane/error.h"

namespace sorvane {

inline constexpr std::string_view kManagedFilepath = ".managed.json";

struct GcOutcome {
  std::vector<std::string> deleted_files;       // deleted, or already gone
  std::vector<std::string> failed_to_delete_files;
};

class ManagedDirectory final : public Directory {
 public:
  // Loads ".managed.json" from `directory` (absent: an empty list; nothing
  // is written). An unparsable list is DataCorruption with the path
  // ".managed.json".
  static Result<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override;

  // The body of the file, after split_footer and check_footer_version: a
  // damaged footer is OpenReadError::IoError with the path, an unsupported
  // index format OpenReadError::IncompatibleIndex.
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> file_handle(
      std::string_view path) const override;
  std::expected<FileSlice, OpenReadError> open_read(std::string_view path) const override;
  // The path stays in the managed list until the next garbage collection.
  std::expected<void, DeleteError> delete_(std::string_view path) const override;
  std::expected<bool, OpenReadError> exists(std::string_view path) const override;
  // Registers the path first (a failure is OpenWriteError::IoError); the
  // writer appends the footer at terminate().
  std::expected<FileWriter, OpenWriteError> open_write(std::string_view path) const override;
  // No footer on whole-file reads and writes.
  std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(std::string_view path) const override;
  IoResult<void> atomic_write(std::string_view path, std::span<const uint8_t> data) const override;
  IoResult<void> sync_directory() const override;
  std::expected<DirectoryLock, LockError> acquire_lock(const LockSpec& lock) const override;
  Result<WatchHandle> watch(WatchCallback cb) const override;
  void lock_retry_sleep(std::chrono::milliseconds pause) const override;

  // A copy of the managed list.
  std::set<std::string> managed_files() const;

  // Deletes every managed file not in `living_files()`, which is called
  // while the meta lock is held (so it never interleaves with a searcher
  // loading a new set of segments). A busy or failing lock is LockFailure
  // and deletes nothing; files that cannot be deleted are listed as failed.
  Result<GcOutcome> garbage_collect(const std::function<std::set<std::string>()>& living_files) const;

  struct MetaInformation {
    mutable std::shared_mutex mu;
    std::set<std::string> managed_paths;
  };

 private:
  ManagedDirectory(std::unique_ptr<Directory> directory, std::shared_ptr<MetaInformation> meta)
      : directory_(std::move(directory)), meta_(std::move(meta)) {}
  IoResult<void> register_file_as_managed(std::string_view path) const;

  std::unique_ptr<Directory> directory_;
  std::shared_ptr<MetaInformation> meta_;
};

}  // namespace sorvane
