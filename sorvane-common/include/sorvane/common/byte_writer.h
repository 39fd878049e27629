#pragma once
// ByteWriter: a destination for bytes that the storage formats write into
// (directory files, in-memory buffers). Writers append whole spans; a failed
// write leaves the destination in an unspecified state and the caller drops it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "sorvane/common/io_error.h"

namespace sorvane {

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual IoResult<void> write_all(std::span<const uint8_t> bytes) = 0;
  virtual IoResult<void> flush() { return {}; }
};

// Appends to a growable array the caller takes out with `take`.
class VecWriter final : public ByteWriter {
 public:
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
  const std::vector<uint8_t>& bytes() const { return buf_; }
  std::vector<uint8_t> take() { return std::exchange(buf_, {}); }

 private:
  std::vector<uint8_t> buf_;
};

// Collects small writes and hands them on to `inner` (which must outlive
// it) in pieces of about `capacity` bytes; `finish` passes on the rest,
// `flush` passes it on and flushes `inner`. Counts what went through it.
// Bytes still gathered when it is dropped are lost.
class BufferedByteWriter final : public ByteWriter {
 public:
  explicit BufferedByteWriter(ByteWriter& inner, size_t capacity = 8192) : inner_(inner), cap_(capacity) {
    buf_.reserve(cap_);
  }
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    written_ += bytes.size();
    if (buf_.size() + bytes.size() > cap_) {
      auto r = finish();
      if (!r) return r;
      if (bytes.size() >= cap_) return inner_.write_all(bytes);
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
  IoResult<void> flush() override {
    if (auto r = finish(); !r) return r;
    return inner_.flush();
  }
  IoResult<void> finish() {
    if (buf_.empty()) return {};
    auto r = inner_.write_all(buf_);
    buf_.clear();
    return r;
  }
  uint64_t written() const { return written_; }

 private:
  ByteWriter& inner_;
  size_t cap_;
  std::vector<uint8_t> buf_;
  uint64_t written_ = 0;
};

}  // namespace sorvane
