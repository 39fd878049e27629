#include "sorvane/common/bit_stream.h"

#include "common/panic.h"

namespace sorvane {

void BitWriter::width_failure(unsigned width) { FX_PANIC("assertion failed: width <= 56: a bit-stream value of {} bits", width); }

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
