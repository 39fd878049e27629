#include "sorvane/common/file_slice.h"

#include <fmt/format.h>

#include "common/panic.h"

namespace sorvane {

std::future<IoResult<OwnedBytes>> FileHandle::read_bytes_async(size_t from, size_t to) const {
  std::promise<IoResult<OwnedBytes>> p;
  p.set_value(read_bytes(from, to));
  return p.get_future();
}

namespace {
const std::shared_ptr<const FileHandle>& empty_handle() {
  static const std::shared_ptr<const FileHandle> h = std::make_shared<OwnedBytesHandle>(OwnedBytes());
  return h;
}
}  // namespace

FileSlice::FileSlice() : handle_(empty_handle()) {}

FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle) : handle_(std::move(handle)) {
  FX_ASSERT(handle_ != nullptr, "null file handle");
  end_ = handle_->len();
}

FileSlice::FileSlice(OwnedBytes bytes)
    : FileSlice(std::shared_ptr<const FileHandle>(std::make_shared<OwnedBytesHandle>(std::move(bytes)))) {}

FileSlice FileSlice::slice(size_t a, size_t b) const {
  FX_ASSERT(a <= len(), "start within the original range ({} > {})", a, len());
  FX_ASSERT(a <= b, "end not before start ({} < {})", b, a);
  FX_ASSERT(b <= len(), "end within the original range ({} > {})", b, len());
  return FileSlice(handle_, start_ + a, start_ + b);
}

IoResult<FileSlice> FileSlice::try_slice(size_t a, size_t b) const {
  if (a > b || b > len()) {
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("range {}..{} lies outside the fileslice of length {}", a, b, len()));
  }
  return FileSlice(handle_, start_ + a, start_ + b);
}

IoResult<OwnedBytes> FileSlice::read_bytes_slice(size_t a, size_t b) const {
  if (b > len()) {
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("end of requested range exceeds the fileslice length ({} > {})", b, len()));
  }
  if (a > b) {
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("start of requested range is past its end ({} > {})", a, b));
  }
  return handle_->read_bytes(start_ + a, start_ + b);
}

std::future<IoResult<OwnedBytes>> FileSlice::read_bytes_slice_async(size_t a, size_t b) const {
  if (b > len() || a > b) {
    std::promise<IoResult<OwnedBytes>> p;
    p.set_value(read_bytes_slice(a, b));
    return p.get_future();
  }
  return handle_->read_bytes_async(start_ + a, start_ + b);
}

std::string FileSlice::debug() const {
  return fmt::format("FileSlice({}, {}..{})", handle_->debug(), start_, end_);
}

}  // namespace sorvane
