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
  // Appends the low `width` bits of v (width <= 56, asserted).
  void put(uint64_t v, unsigned width);
  // Writes the last partial byte, zero-padded.
  void finish();

 private:
  std::vector<uint8_t>& out_;
  uint64_t acc_ = 0;
  unsigned n_ = 0;
};

// The `width` bits at bit `pos` of `data`, read from the 8 bytes at its
// first byte (bytes past the end read as 0); width <= 56.
uint64_t read_bits(std::span<const uint8_t> data, uint64_t pos, unsigned width);

}  // namespace sorvane
