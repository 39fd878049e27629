#include "sorvane/directory/ram_directory.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/log.h"
#include "sorvane/common/debug_text.h"

namespace sorvane {

struct RamDirectory::State {
  mutable std::shared_mutex mu;
  std::map<std::string, FileSlice, std::less<>> files;
  WatchEventRouter router;
  LockSleep lock_sleep;  // empty: the real clock

  void store(std::string_view path, std::vector<uint8_t> bytes) {
    FileSlice slice{OwnedBytes(std::move(bytes))};
    std::unique_lock lock(mu);
    auto it = files.find(path);
    if (it != files.end()) {
      it->second = std::move(slice);
    } else {
      files.emplace(std::string(path), std::move(slice));
    }
  }
};

namespace {

constexpr const char* kTarget = "sorvane::directory::ram_directory";

// The streamed writer of one RamDirectory file: each flush publishes a copy
// of the whole buffer.
class RamFileWriter final : public TerminatingWrite {
 public:
  RamFileWriter(std::string path, std::shared_ptr<RamDirectory::State> state)
      : path_(std::move(path)), state_(std::move(state)) {}
  ~RamFileWriter() override {
    if (!is_flushed_) {
      FX_LOG_WARN(kTarget,
                  "You forgot to flush {} before its writer got Drop. Do not rely on drop. This also "
                  "occurs when the indexer crashed, so you may want to check the logs for the root "
                  "cause.",
                  debug_quote(path_));
    }
  }

  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    is_flushed_ = false;
    return bytes.size();
  }
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    write(bytes);
    return {};
  }
  IoResult<void> flush() override {
    is_flushed_ = true;
    state_->store(path_, buf_);
    return {};
  }
  IoResult<void> terminate() override { return flush(); }

 private:
  std::string path_;
  std::shared_ptr<RamDirectory::State> state_;
  std::vector<uint8_t> buf_;
  bool is_flushed_ = true;
};

}  // namespace

RamDirectory::RamDirectory() : state_(std::make_shared<State>()) {}

RamDirectory RamDirectory::with_lock_sleep(LockSleep sleep) {
  RamDirectory d;
  d.state_->lock_sleep = std::move(sleep);
  return d;
}

std::unique_ptr<Directory> RamDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new RamDirectory(state_));
}

std::expected<FileSlice, OpenReadError> RamDirectory::open_read(std::string_view path) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->files.find(path);
  if (it == state_->files.end()) return std::unexpected(OpenReadError::file_does_not_exist(std::string(path)));
  return it->second;
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> RamDirectory::file_handle(
    std::string_view path) const {
  auto slice = open_read(path);
  if (!slice) return std::unexpected(std::move(slice).error());
  return std::make_shared<const FileSlice>(std::move(*slice));
}

std::expected<void, DeleteError> RamDirectory::delete_(std::string_view path) const {
  std::unique_lock lock(state_->mu);
  auto it = state_->files.find(path);
  if (it == state_->files.end()) return std::unexpected(DeleteError::file_does_not_exist(std::string(path)));
  state_->files.erase(it);
  return {};
}

std::expected<bool, OpenReadError> RamDirectory::exists(std::string_view path) const {
  std::shared_lock lock(state_->mu);
  return state_->files.find(path) != state_->files.end();
}

std::expected<FileWriter, OpenWriteError> RamDirectory::open_write(std::string_view path) const {
  {
    std::unique_lock lock(state_->mu);
    // An existing file is refused before anything is stored, so its content
    // stays as it was.
    if (state_->files.find(path) != state_->files.end()) {
      return std::unexpected(OpenWriteError::file_already_exists(std::string(path)));
    }
    state_->files.emplace(std::string(path), FileSlice());
  }
  return FileWriter(std::make_unique<RamFileWriter>(std::string(path), state_));
}

std::expected<std::vector<uint8_t>, OpenReadError> RamDirectory::atomic_read(std::string_view path) const {
  auto slice = open_read(path);
  if (!slice) return std::unexpected(std::move(slice).error());
  auto bytes = slice->read_bytes();
  if (!bytes) return std::unexpected(OpenReadError::io(std::move(bytes).error(), std::string(path)));
  auto view = bytes->as_slice();
  return std::vector<uint8_t>(view.begin(), view.end());
}

IoResult<void> RamDirectory::atomic_write(std::string_view path, std::span<const uint8_t> data) const {
  return atomic_write_owned(path, std::vector<uint8_t>(data.begin(), data.end()));
}

IoResult<void> RamDirectory::atomic_write_owned(std::string_view path, std::vector<uint8_t> data) const {
  return atomic_write_shared(path, OwnedBytes(std::move(data)));
}

IoResult<void> RamDirectory::atomic_write_shared(std::string_view path, OwnedBytes data) const {
  FileSlice slice{std::move(data)};
  std::unique_lock lock(state_->mu);
  auto it = state_->files.find(path);
  if (it != state_->files.end()) {
    it->second = std::move(slice);
  } else {
    state_->files.emplace(std::string(path), std::move(slice));
  }
  if (path == "meta.json") {
    // Within the same hold of the directory lock (taking it again would
    // deadlock); the router has its own lock, and the callbacks run on
    // their own thread after this returns. Nobody waits for them.
    (void)state_->router.broadcast();
  }
  return {};
}

Result<WatchHandle> RamDirectory::watch(WatchCallback cb) const {
  std::unique_lock lock(state_->mu);
  return state_->router.subscribe(std::move(cb));
}

void RamDirectory::lock_retry_sleep(std::chrono::milliseconds pause) const {
  if (state_->lock_sleep) {
    state_->lock_sleep(pause);
  } else {
    Directory::lock_retry_sleep(pause);
  }
}

}  // namespace sorvane
