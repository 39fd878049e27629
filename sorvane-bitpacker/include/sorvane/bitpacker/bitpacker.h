#pragma once
// Fixed-width bit packing.
//
// A packed stream of width w holds value i at stream bits i*w .. i*w+w-1,
// stream bit k being bit k%8 (least significant first) of byte k/8. The
// stream for n values is exactly ceil(n*w/8) bytes; no padding follows it.
// Widths are 0..56 or exactly 64: a value of width <= 56 plus a bit shift
// of at most 7 always lies inside one 8-byte little-endian window, and a
// 64-bit value always starts on a byte.
//
// Bit addresses are computed in 64 bits, so streams longer than 2^32 bits
// read correctly.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sorvane/common/byte_writer.h"
#include "sorvane/common/io_error.h"

namespace sorvane::bitpacker {

// The significant bits of v (0 for 0), raised to 64 when above 56.
inline uint8_t compute_num_bits(uint64_t v) {
  const int bits = v == 0 ? 0 : 64 - __builtin_clzll(v);
  return static_cast<uint8_t>(bits > 56 ? 64 : bits);
}

// True for the widths a stream may have: 0..56 and 64. Width bytes read
// from stored data are checked with this before a BitUnpacker is built.
inline bool is_valid_num_bits(uint32_t num_bits) { return num_bits <= 56 || num_bits == 64; }

// Writes values of a given width into a byte sink, never holding more than
// one 64-bit word. Each value must be below 2^width (not masked here).
class BitPacker {
 public:
  BitPacker() = default;

  IoResult<void> write(uint64_t value, uint8_t num_bits, ByteWriter& out);
  // Emits the pending bits as ceil(bits/8) bytes and resets; no padding.
  IoResult<void> flush(ByteWriter& out);
  IoResult<void> close(ByteWriter& out) { return flush(out); }

 private:
  uint64_t mini_buffer_ = 0;
  uint32_t mini_buffer_written_ = 0;
};

// Reads single values of one width from a packed stream. A small value
// object, copied freely; it does not own the bytes.
class BitUnpacker {
 public:
  // num_bits must be valid (is_valid_num_bits); anything else is a
  // programming error (a panic). Stored width bytes are checked first.
  explicit BitUnpacker(uint8_t num_bits);
  static BitUnpacker new_(uint8_t num_bits) { return BitUnpacker(num_bits); }

  uint8_t bit_width() const { return static_cast<uint8_t>(num_bits_); }
  uint64_t mask() const { return mask_; }

  // Value number `idx`. Indexes are bounded by the caller (the number of
  // values); a value whose first byte lies at or past the end of `data`
  // reads as 0 instead of reading outside the bytes.
  uint64_t get(uint64_t idx, std::span<const uint8_t> data) const {
    const uint64_t addr_bits = idx * num_bits_;
    const uint64_t addr = addr_bits >> 3;
    const uint32_t shift = static_cast<uint32_t>(addr_bits & 7);
    if (addr + 8 <= data.size()) [[likely]] {
      uint64_t word;
      __builtin_memcpy(&word, data.data() + addr, 8);
      return (le64(word) >> shift) & mask_;
    }
    return get_slow_path(addr, shift, data);
  }

  // Replaces the content of `out` with the positions r of [start, end), in
  // increasing order, whose packed value v satisfies lo <= v <= hi (v < hi
  // when exclude_hi is set). The packed bytes must hold `end` values
  // (ceil(end*width/8) bytes): the caller keeps the position range inside
  // the stream; breaking that is a panic "Requested index is out of bounds.".
  void get_ids_for_value_range(uint64_t lo, uint64_t hi, bool exclude_hi, uint32_t start,
                               uint32_t end, std::span<const uint8_t> data,
                               std::vector<uint32_t>& out) const;

  // The tail read: fewer than 8 bytes remain at `addr`; copies what is left
  // into a zeroed word. An address at or past the end gives 0.
  uint64_t get_slow_path(uint64_t addr, uint32_t shift, std::span<const uint8_t> data) const;

 private:
  static uint64_t le64(uint64_t w) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(w);
#else
    return w;
#endif
  }

  uint64_t mask_ = 0;
  uint32_t num_bits_ = 0;
};

// Bytes a stream of n values of width w takes: ceil(n*w/8).
inline uint64_t packed_len(uint64_t num_values, uint32_t num_bits) {
  return (num_values * num_bits + 7) / 8;
}

// Decodes 32 consecutive values of width w (at most 32) from the
// byte-aligned group starting at `group` (exactly 4*w bytes, of which only
// those are read) into out[0..32). Equal to 32 BitUnpacker::get calls.
void unpack32(const uint8_t* group, uint32_t num_bits, uint32_t* out);

namespace detail {
// The range filter keeps matching positions of 32-value groups with
// AVX-512 where the processor has it, else with the scalar loop (the
// reference); tests switch the vector form off to compare both.
bool range_filter_simd_available();
void set_range_filter_simd(bool enabled);
}  // namespace detail

// Exact floor division by a divisor fixed in advance (the gcd of a column),
// by a multiply-high and shifts.
class InvariantDivider {
 public:
  // divisor >= 1 (0 is a panic).
  explicit InvariantDivider(uint64_t divisor);
  static InvariantDivider new_(uint64_t divisor) { return InvariantDivider(divisor); }

  uint64_t divide(uint64_t n) const {
    __extension__ typedef unsigned __int128 u128;
    switch (kind_) {
      case Kind::Shift:
        return n >> shift_;
      case Kind::MulShift:
        return static_cast<uint64_t>((static_cast<u128>(n) * multiplier_) >> 64) >> shift_;
      case Kind::MulAddShift: {
        const uint64_t q = static_cast<uint64_t>((static_cast<u128>(n) * multiplier_) >> 64);
        return (q + ((n - q) >> 1)) >> shift_;
      }
    }
    return 0;
  }
  uint64_t divisor() const { return divisor_; }

 private:
  enum class Kind : uint8_t { Shift, MulShift, MulAddShift };
  uint64_t divisor_;
  uint64_t multiplier_ = 0;
  uint32_t shift_ = 0;
  Kind kind_ = Kind::Shift;
};

}  // namespace sorvane::bitpacker
