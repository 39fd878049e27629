#pragma once
// Bit streams of values packed least significant bit first into whole
// bytes, each value at most 56 bits wide so that one 8-byte load at any bit
// position holds it (the term info store, the sorted tables' block index).
#include <cstdint>
#include <span>
#include <vector>

namespace sorvane {

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  // Appends the low `width` bits of v (width <= 56, asserted). Inline: the
  // term info store puts three values a term.
  void put(uint64_t v, unsigned width) {
    if (width > 56) width_failure(width);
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
  // Writes the last partial byte, zero-padded.
  void finish();

 private:
  [[noreturn]] static void width_failure(unsigned width);

  std::vector<uint8_t>& out_;
  uint64_t acc_ = 0;
  unsigned n_ = 0;
};

// The `width` bits at bit `pos` of `data`, read from the 8 bytes at its
// first byte (bytes past the end read as 0); width <= 56.
uint64_t read_bits(std::span<const uint8_t> data, uint64_t pos, unsigned width);

}  // namespace sorvane
