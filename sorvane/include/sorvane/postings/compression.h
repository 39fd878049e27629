#pragma once
// The postings block codec: 128 u32 values bit-packed in the 4-lane layout
// of a 128-bit SIMD packer, and the VInt tails of posting lists.
//
// Packed block of width w (0..32): exactly 16 * w bytes. Lane k (0..3)
// holds values k, k+4, ..., k+124; each lane is 32 fields of w bits, least
// significant bit first, cut into w little-endian u32 words; word j of lane
// k sits at byte 16 * j + 4 * k. The SSE2 and the scalar code write the
// same bytes and read the same values (the scalar one is the reference).
//
// Doc-id blocks are stored as deltas: strictly sorted (delta = value -
// previous - 1, the previous of the very first document being -1, written
// by this engine) or sorted (delta = value - previous; read only).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sorvane/common/io_error.h"

namespace sorvane {

inline constexpr size_t COMPRESSION_BLOCK_SIZE = 128;
// The doc id that ends a posting list or doc set, and fills decoder slots
// past a block's length.
inline constexpr uint32_t TERMINATED = 0x7FFFFFFF;
// Bytes a packed block of width w takes.
inline constexpr size_t packed_block_len(uint8_t width) { return 16 * size_t{width}; }

using Block = std::array<uint32_t, COMPRESSION_BLOCK_SIZE>;

// The number of significant bits of v (0 for 0).
inline uint8_t num_bits_u32(uint32_t v) {
  return v == 0 ? 0 : static_cast<uint8_t>(32 - __builtin_clz(v));
}

namespace bitpack {

enum class Impl { Scalar, Sse2 };
// The packer used when none is named: SSE2 on x86-64.
Impl default_impl();

// Packs 128 values (each below 2^width) into out[0 .. 16 * width).
void pack(const uint32_t* values, uint8_t width, uint8_t* out, Impl impl = default_impl());
// Unpacks 128 values from in[0 .. 16 * width).
void unpack(const uint8_t* in, uint8_t width, uint32_t* values, Impl impl = default_impl());

}  // namespace bitpack

// The value before a block's first document as the strictly sorted deltas
// count it: `prev` (the last doc of the previous block), or -1 (0xFFFFFFFF)
// when there is none (prev = 0).
inline uint32_t strict_base(uint32_t prev) { return prev == 0 ? 0xFFFFFFFFu : prev; }

// Encodes one block of 128 values into a fixed output area.
class BlockEncoder {
 public:
  // Strictly increasing doc ids after `prev` (0: none). Returns the width.
  uint8_t compress_block_strictly_sorted(const uint32_t* docs, uint32_t prev);
  // Any values. Returns the width.
  uint8_t compress_block_unsorted(const uint32_t* values);
  // The bytes of the last compressed block (16 * width).
  std::span<const uint8_t> output() const { return {out_.data(), len_}; }

 private:
  std::array<uint32_t, COMPRESSION_BLOCK_SIZE> scratch_{};
  std::array<uint8_t, 16 * 32> out_{};
  size_t len_ = 0;
};

// Decoded values of one block: 128 slots and how many are valid.
struct BlockDecoder {
  Block output{};
  size_t len = 0;

  // 128 doc ids from their strictly sorted (strict) or sorted deltas after
  // `prev` (the last doc of the previous block, 0 for none). `in` holds at
  // least 16 * width bytes; width <= 32 (the caller checked both).
  void uncompress_block_sorted(const uint8_t* in, uint32_t prev, uint8_t width, bool strict);
  // 128 raw values.
  void uncompress_block_unsorted(const uint8_t* in, uint8_t width);
  void fill(uint32_t v) { output.fill(v); }
};

// Decodes `count` (<= 128) VInts into the first slots of `decoder` and
// fills the others with `padding`: sorted as a running sum from `start`
// (32-bit wrapping), unsorted as raw values. Returns the bytes consumed;
// bytes that run out are InvalidData ("Reach end of buffer while reading
// VInt"), a VInt longer than 5 bytes "Corrupted data. Invalid VInt 32".
IoResult<size_t> decode_vint_block_sorted(BlockDecoder& decoder, std::span<const uint8_t> bytes,
                                          uint32_t start, size_t count, uint32_t padding);
IoResult<size_t> decode_vint_block_unsorted(BlockDecoder& decoder, std::span<const uint8_t> bytes,
                                            size_t count, uint32_t padding);

}  // namespace sorvane
