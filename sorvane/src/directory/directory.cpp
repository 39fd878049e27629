#include "sorvane/directory/directory.h"

#include <thread>

#include "common/log.h"
#include "common/panic.h"

namespace sorvane {

IoResult<void> TerminatingWrite::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) return io_error(IoErrorKind::Other, "failed to write whole buffer");
    bytes = bytes.subspan(*n);
  }
  return {};
}

FileWriter::FileWriter(std::unique_ptr<TerminatingWrite> inner) : inner_(std::move(inner)) {
  FX_ASSERT(inner_ != nullptr, "FileWriter over no writer");
  buf_.reserve(kBufferSize);
}

FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
  if (this != &o) {
    drop_buffer_into_inner();
    inner_ = std::move(o.inner_);
    buf_ = std::move(o.buf_);
  }
  return *this;
}

FileWriter::~FileWriter() { drop_buffer_into_inner(); }

void FileWriter::drop_buffer_into_inner() noexcept {
  if (!inner_ || buf_.empty()) return;
  try {
    (void)inner_->write_all(buf_);
  } catch (...) {
    // Nothing may escape a destructor; the file stays incomplete either way.
  }
  buf_.clear();
}

IoResult<void> FileWriter::flush_buffer() {
  if (buf_.empty()) return {};
  auto r = inner_->write_all(buf_);
  buf_.clear();
  return r;
}

IoResult<size_t> FileWriter::write(std::span<const uint8_t> bytes) {
  if (auto r = write_all(bytes); !r) return std::unexpected(std::move(r).error());
  return bytes.size();
}

IoResult<void> FileWriter::write_all(std::span<const uint8_t> bytes) {
  FX_ASSERT(inner_ != nullptr, "write to a FileWriter whose writer was taken");
  if (buf_.size() + bytes.size() > kBufferSize) {
    if (auto r = flush_buffer(); !r) return r;
  }
  if (bytes.size() >= kBufferSize) return inner_->write_all(bytes);
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

IoResult<void> FileWriter::flush() {
  FX_ASSERT(inner_ != nullptr, "flush of a FileWriter whose writer was taken");
  if (auto r = flush_buffer(); !r) return r;
  return inner_->flush();
}

IoResult<void> FileWriter::terminate() {
  if (auto r = flush(); !r) return r;
  return inner_->terminate();
}

std::unique_ptr<TerminatingWrite> FileWriter::into_inner() && {
  FX_ASSERT(buf_.empty(), "buffer should be empty");
  return std::move(inner_);
}

const LockSpec& index_writer_lock() {
  static const LockSpec spec{".sorvane-writer.lock", false};
  return spec;
}

const LockSpec& meta_lock() {
  static const LockSpec spec{".sorvane-meta.lock", true};
  return spec;
}

DirectoryLock::DirectoryLock(std::unique_ptr<Directory> directory, std::string path)
    : directory_(std::move(directory)), path_(std::move(path)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& o) noexcept {
  if (this != &o) {
    release();
    directory_ = std::move(o.directory_);
    path_ = std::move(o.path_);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() { release(); }

void DirectoryLock::release() noexcept {
  if (!directory_) return;
  auto dir = std::move(directory_);
  try {
    if (auto r = dir->delete_(path_); !r) {
      FX_LOG_ERROR("sorvane::directory::directory", "Failed to remove the lock file. {}", r.error().debug());
    }
  } catch (...) {
  }
}

void Directory::lock_retry_sleep(std::chrono::milliseconds pause) const {
  // sleep_for uses the steady clock and resumes after a signal.
  std::this_thread::sleep_for(pause);
}

std::expected<DirectoryLock, LockError> Directory::acquire_lock(const LockSpec& lock) const {
  const int attempts = lock.is_blocking ? 1 + kLockRetries : 1;
  for (int attempt = 1;; ++attempt) {
    auto writer = open_write(lock.filepath);
    if (writer) {
      if (auto r = writer->flush(); !r) return std::unexpected(LockError::io(std::move(r).error()));
      return DirectoryLock(box_clone(), lock.filepath);
    }
    if (writer.error().kind == OpenWriteError::Kind::IoError) {
      const auto& io = writer.error().io_error;
      return std::unexpected(LockError{LockError::Kind::IoError, io});
    }
    if (attempt >= attempts) return std::unexpected(LockError::busy());
    lock_retry_sleep(kLockRetryPause);
  }
}

}  // namespace sorvane
