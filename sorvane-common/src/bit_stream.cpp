#include "sorvane/common/bit_stream.h"

#include "common/panic.h"

namespace sorvane {

void BitWriter::put(uint64_t v, unsigned width) {
  FX_ASSERT(width <= 56, "a bit-stream value of {} bits", width);
  acc_ |= (v & ((uint64_t{1} << width) - 1)) << n_;
  n_ += width;
  if (n_ < 8) return;
  // The whole bytes at once (n_ <= 63, so at most 7 of them).
  const unsigned bytes = n_ / 8;
  const size_t at = out_.size();
  out_.resize(at + bytes);
  for (unsigned i = 0; i < bytes; ++i) out_[at + i] = static_cast<uint8_t>(acc_ >> (8 * i));
  acc_ >>= 8 * bytes;
  n_ -= 8 * bytes;
}

void BitWriter::finish() {
  if (n_ > 0) out_.push_back(static_cast<uint8_t>(acc_));
  acc_ = 0;
  n_ = 0;
}

uint64_t read_bits(std::span<const uint8_t> data, uint64_t pos, unsigned width) {
  const uint64_t byte = pos / 8;
  uint64_t word = 0;
  for (uint64_t i = 0; i < 8 && byte + i < data.size(); ++i) word |= uint64_t{data[byte + i]} << (8 * i);
  return (word >> (pos % 8)) & ((uint64_t{1} << width) - 1);
}

}  // namespace sorvane
