#pragma once
// The directory abstraction of the engine: a flat store of named files with
// whole-file atomic reads and writes, streamed writes that end in an
// explicit terminate(), lock files, and change notification for meta.json.
//
// A Directory value is a cheap handle: box_clone() gives another handle on
// the same files, and every operation is const (the files are shared state
// behind the handle, guarded by the directory's own locks).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/common/byte_writer.h"
#include "sorvane/common/file_slice.h"
#include "sorvane/directory/error.h"
#include "sorvane/error.h"
#include "sorvane/future_result.h"

namespace sorvane {

// A byte sink with an explicit end. After terminate() the file is complete;
// a writer destroyed without it leaves an incomplete file (see RamDirectory
// and FooterWriter for what that means).
class TerminatingWrite : public ByteWriter {
 public:
  // Writes a prefix of `bytes`; returns how many were accepted.
  virtual IoResult<size_t> write(std::span<const uint8_t> bytes) = 0;
  // Writes all of `bytes` (repeating write; zero progress is an error).
  IoResult<void> write_all(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override = 0;
  virtual IoResult<void> terminate() = 0;
};

// The buffered writer every open_write returns: an 8192-byte buffer over an
// owned TerminatingWrite. terminate() writes out the buffer, flushes the
// inner writer, then terminates it. Destroyed without terminate(), it hands
// its buffered bytes to the inner writer (without flushing it) and drops it.
class FileWriter final : public TerminatingWrite {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit FileWriter(std::unique_ptr<TerminatingWrite> inner);
  FileWriter(FileWriter&&) noexcept = default;
  FileWriter& operator=(FileWriter&&) noexcept;
  ~FileWriter() override;

  IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  IoResult<void> write_all(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override;
  IoResult<void> terminate() override;

  // Takes the inner writer out; the buffer must be empty (a panic otherwise:
  // "buffer should be empty").
  std::unique_ptr<TerminatingWrite> into_inner() &&;

 private:
  IoResult<void> flush_buffer();
  void drop_buffer_into_inner() noexcept;
  std::unique_ptr<TerminatingWrite> inner_;
  std::vector<uint8_t> buf_;
};

// A lock file: its path, and whether to wait for it (up to 100 retries,
// 100 ms apart) or fail at once.
struct LockSpec {
  std::string filepath;
  bool is_blocking = false;
};
// Taken without waiting by the index writer for its whole life.
const LockSpec& index_writer_lock();
// Taken with waiting by garbage collection while it lists files and by
// searcher loading.
const LockSpec& meta_lock();

class Directory;

// Holds a lock until destroyed; releasing deletes the lock file (a failure
// is logged, target "sorvane::directory::directory").
class DirectoryLock {
 public:
  DirectoryLock(std::unique_ptr<Directory> directory, std::string path);
  DirectoryLock(DirectoryLock&&) noexcept = default;
  DirectoryLock& operator=(DirectoryLock&&) noexcept;
  ~DirectoryLock();
  const std::string& path() const { return path_; }

 private:
  void release() noexcept;
  std::unique_ptr<Directory> directory_;
  std::string path_;
};

// Called after each atomic write of meta.json, from a "watch-callbacks"
// thread; must be safe to call from any thread.
using WatchCallback = std::function<void()>;

// Keeps one registered callback alive; the registration ends with the last
// copy (and is pruned at the next broadcast).
class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::shared_ptr<const WatchCallback> cb) : callback_(std::move(cb)) {}

 private:
  std::shared_ptr<const WatchCallback> callback_;
};

// The registered callbacks of one directory, held by weak reference.
class WatchEventRouter {
 public:
  WatchHandle subscribe(WatchCallback cb);
  // Runs the live callbacks in registration order on a new detached thread
  // "watch-callbacks" and answers through the returned handle once all ran;
  // at once when there is none. A throwing callback ends the thread without
  // an answer: waiting then gives SystemError "One of the callback panicked.".
  FutureResult<void> broadcast();

 private:
  std::shared_mutex mu_;
  std::vector<std::weak_ptr<const WatchCallback>> callbacks_;
};

class Directory {
 public:
  virtual ~Directory() = default;

  virtual std::unique_ptr<Directory> box_clone() const = 0;
  virtual std::string debug() const = 0;

  virtual std::expected<std::shared_ptr<const FileHandle>, OpenReadError> file_handle(
      std::string_view path) const = 0;
  virtual std::expected<FileSlice, OpenReadError> open_read(std::string_view path) const = 0;
  virtual std::expected<void, DeleteError> delete_(std::string_view path) const = 0;
  virtual std::expected<bool, OpenReadError> exists(std::string_view path) const = 0;
  // Fails with FileAlreadyExists when the path exists (its content is left
  // as it is).
  virtual std::expected<FileWriter, OpenWriteError> open_write(std::string_view path) const = 0;
  virtual std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(std::string_view path) const = 0;
  virtual IoResult<void> atomic_write(std::string_view path, std::span<const uint8_t> data) const = 0;
  virtual IoResult<void> sync_directory() const = 0;
  // The shared lock protocol: each attempt creates the lock file with
  // open_write (an existing file means busy) and flushes it; a blocking lock
  // makes up to 101 attempts with lock_retry_sleep(100 ms) between them,
  // then fails with LockBusy. A creation failure is LockError::IoError at
  // once, without retrying.
  virtual std::expected<DirectoryLock, LockError> acquire_lock(const LockSpec& lock) const;
  virtual Result<WatchHandle> watch(WatchCallback cb) const = 0;

  // The pause between lock attempts: a sleep on the monotonic clock, resumed
  // when a signal interrupts it. Directories may take another clock (tests).
  virtual void lock_retry_sleep(std::chrono::milliseconds pause) const;
};

inline constexpr int kLockRetries = 100;
inline constexpr std::chrono::milliseconds kLockRetryPause{100};

}  // namespace sorvane
