#pragma once
// FileHandle: random access to the bytes of one immutable file, shared
// between threads. FileSlice: a byte range of a shared handle; slicing it
// narrows the range and never reads or copies bytes.
//
// As with OwnedBytes, the ranges given to slice/split are the caller's
// contract (a panic when broken). Offsets read from stored bytes go through
// try_slice / read_bytes_slice, which report a range past the end as an
// InvalidData error instead.
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/common/io_error.h"
#include "sorvane/common/owned_bytes.h"

namespace sorvane {

class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  virtual std::string debug() const = 0;
  // The absolute range [from, to): from <= to <= len() is the caller's
  // contract.
  virtual IoResult<OwnedBytes> read_bytes(size_t from, size_t to) const = 0;
  // The same read, completed asynchronously (here: at once).
  virtual std::future<IoResult<OwnedBytes>> read_bytes_async(size_t from, size_t to) const;
};

// The FileHandle over an OwnedBytes: reads return sub-views, never copies.
class OwnedBytesHandle final : public FileHandle {
 public:
  explicit OwnedBytesHandle(OwnedBytes bytes) : bytes_(std::move(bytes)) {}
  size_t len() const override { return bytes_.len(); }
  std::string debug() const override { return bytes_.debug(); }
  IoResult<OwnedBytes> read_bytes(size_t from, size_t to) const override {
    return bytes_.read_bytes(from, to);
  }
  const OwnedBytes& bytes() const { return bytes_; }

 private:
  OwnedBytes bytes_;
};

class FileSlice final : public FileHandle {
 public:
  // The empty slice (over empty bytes).
  FileSlice();
  static FileSlice empty() { return FileSlice(); }
  // The whole of `handle` (non-null).
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);
  explicit FileSlice(OwnedBytes bytes);
  explicit FileSlice(std::vector<uint8_t> bytes) : FileSlice(OwnedBytes(std::move(bytes))) {}

  size_t len() const override { return end_ > start_ ? end_ - start_ : 0; }
  size_t start() const { return start_; }
  size_t end() const { return end_; }
  const std::shared_ptr<const FileHandle>& handle() const { return handle_; }

  // Relative range a..b; a panic unless a <= b <= len().
  FileSlice slice(size_t a, size_t b) const;
  FileSlice slice_from(size_t a) const { return slice(a, len()); }
  FileSlice slice_to(size_t n) const { return slice(0, n); }
  // The last n bytes (n <= len() is the caller's contract).
  FileSlice slice_from_end(size_t n) const { return slice(len() - n, len()); }
  std::pair<FileSlice, FileSlice> split(size_t p) const { return {slice(0, p), slice(p, len())}; }
  // As slice, but a range outside the slice is an InvalidData error.
  IoResult<FileSlice> try_slice(size_t a, size_t b) const;

  // The whole range.
  IoResult<OwnedBytes> read_bytes() const { return read_bytes_slice(0, len()); }
  // The relative range a..b. b > len() is an InvalidData error "end of
  // requested range exceeds the fileslice length ({b} > {len})"; a > b too.
  IoResult<OwnedBytes> read_bytes_slice(size_t a, size_t b) const;
  std::future<IoResult<OwnedBytes>> read_bytes_slice_async(size_t a, size_t b) const;

  // FileHandle view of this slice: relative ranges, checked as read_bytes_slice.
  IoResult<OwnedBytes> read_bytes(size_t a, size_t b) const override {
    return read_bytes_slice(a, b);
  }
  // "FileSlice({inner debug}, {start}..{end})".
  std::string debug() const override;

 private:
  FileSlice(std::shared_ptr<const FileHandle> handle, size_t start, size_t end)
      : handle_(std::move(handle)), start_(start), end_(end) {}
  std::shared_ptr<const FileHandle> handle_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace sorvane
