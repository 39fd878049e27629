#pragma once
// ByteWriter: a destination for bytes that the storage formats write into
// (directory files, in-memory buffers). Writers append whole spans; a failed
// write leaves the destination in an unspecified state and the caller drops it.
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

}  // namespace sorvane
