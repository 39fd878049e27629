#pragma once
// Small helpers of the column writers.
#include <cstdint>
#include <span>
#include <vector>

#include "sorvane/common/byte_writer.h"
#include "sorvane/common/io_error.h"

namespace sorvane::columnar::detail {

// Collects small writes (the packer's 8-byte words) and hands them on in
// larger pieces; `finish` passes on the rest. Counts what went through it.
class BufferedWriter final : public ByteWriter {
 public:
  explicit BufferedWriter(ByteWriter& inner) : inner_(inner) { buf_.reserve(kCap); }
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    written_ += bytes.size();
    if (buf_.size() + bytes.size() > kCap) {
      auto r = drain();
      if (!r) return r;
      if (bytes.size() >= kCap) return inner_.write_all(bytes);
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
  IoResult<void> finish() { return drain(); }
  uint64_t written() const { return written_; }

 private:
  static constexpr size_t kCap = 8192;
  IoResult<void> drain() {
    if (buf_.empty()) return {};
    auto r = inner_.write_all(buf_);
    buf_.clear();
    return r;
  }
  ByteWriter& inner_;
  std::vector<uint8_t> buf_;
  uint64_t written_ = 0;
};

inline IoResult<void> write_bytes(ByteWriter& out, const std::vector<uint8_t>& bytes) {
  return out.write_all(bytes);
}

}  // namespace sorvane::columnar::detail
