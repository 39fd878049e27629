#pragma once
// RamDirectory: the in-memory Directory, the only store the engine uses in
// this system. Each file is one immutable buffer; reads hand out views of
// it (never copies), and a view stays valid after the file is replaced or
// deleted. Copies of a RamDirectory share its files.
//
// Concurrency: one reader-writer lock over the file map, held only for the
// map operation. Streamed writers publish the whole content at each flush
// (a copy of their buffer); only flushed content is ever visible.
#include <chrono>
#include <functional>
#include <memory>

#include "sorvane/directory/directory.h"

namespace sorvane {

class RamDirectory final : public Directory {
 public:
  // A new, empty directory.
  RamDirectory();
  // The same, with another clock for the pause between lock attempts.
  using LockSleep = std::function<void(std::chrono::milliseconds)>;
  static RamDirectory with_lock_sleep(LockSleep sleep);

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override { return "RamDirectory"; }

  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> file_handle(
      std::string_view path) const override;
  std::expected<FileSlice, OpenReadError> open_read(std::string_view path) const override;
  std::expected<void, DeleteError> delete_(std::string_view path) const override;
  std::expected<bool, OpenReadError> exists(std::string_view path) const override;
  std::expected<FileWriter, OpenWriteError> open_write(std::string_view path) const override;
  std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(std::string_view path) const override;
  // Writes of "meta.json" then run the watch callbacks on a "watch-callbacks"
  // thread, after this call has returned; other paths never notify.
  IoResult<void> atomic_write(std::string_view path, std::span<const uint8_t> data) const override;
  // The same, taking the bytes over instead of copying them.
  IoResult<void> atomic_write_owned(std::string_view path, std::vector<uint8_t> data) const;
  // The same, holding the view (its owner kept alive) as the file: the
  // viewed bytes must not change while the directory or a read of it lives.
  IoResult<void> atomic_write_shared(std::string_view path, OwnedBytes data) const;
  IoResult<void> sync_directory() const override { return {}; }
  Result<WatchHandle> watch(WatchCallback cb) const override;
  void lock_retry_sleep(std::chrono::milliseconds pause) const override;

  struct State;  // opaque, shared by copies and by open writers

 private:
  explicit RamDirectory(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace sorvane
