#pragma once
// The compact space: 128-bit values (IPv6 addresses) mapped, in order, onto
// small codes by cutting unused stretches ("blanks") out of the number line.
// The covered ranges are numbered from code 1 (code 0 is never given); the
// last code is the amplitude and always fits 32 bits.
//
// u128 value block:
//   VInt num_vals | byte 1 | codes packed at width bits(amplitude) |
//   footer | u32 LE footer length
// footer: u64 flags (0) | VInt128 min | VInt128 max | VInt128 num_vals |
//   byte num_bits | VInt range count | per range VInt128 (start - previous
//   end, 0 before the first) and VInt128 (end - start)
//
// Opening checks everything a later read relies on: the footer inside the
// bytes, width <= 32, ranges strictly ascending without 128-bit wrap, codes
// within 32 bits and enough code bytes for num_vals.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "sorvane/bitpacker/bitpacker.h"
#include "sorvane/columnar/column_values/column_values.h"
#include "sorvane/columnar/column_values/u64_based.h"
#include "sorvane/common/byte_writer.h"
#include "sorvane/common/io_error.h"
#include "sorvane/common/owned_bytes.h"
#include "sorvane/common/values.h"
#include "sorvane/common/vint.h"

namespace sorvane::columnar {

// An inclusive range of 128-bit values.
struct U128Range {
  u128 start;
  u128 end;
  friend bool operator==(const U128Range&, const U128Range&) = default;
};

struct CompactRange {
  u128 value_start;
  u128 value_end;  // inclusive
  uint32_t compact_start;
};

class CompactSpace {
 public:
  CompactSpace() = default;
  explicit CompactSpace(std::vector<CompactRange> ranges) : ranges_(std::move(ranges)) {}

  const std::vector<CompactRange>& ranges() const { return ranges_; }
  // The last code (0 for a space without ranges, which is never built).
  uint32_t amplitude() const;
  // The width of the packed codes: the significant bits of the amplitude.
  uint8_t num_bits() const;

  // The code of v, or (as the error) the index of the first range above v
  // when v lies in no covered range.
  std::expected<uint32_t, size_t> u128_to_compact(u128 v) const;
  // The value of a code; codes outside the space map to the nearest range's
  // arithmetic (never a failure).
  u128 compact_to_u128(uint32_t code) const;

  // Writes the range list of the footer (count, then the two deltas each).
  void append_ranges(std::vector<uint8_t>& out) const;

 private:
  std::vector<CompactRange> ranges_;
};

// The covered ranges left when `blanks` (inclusive, neither overlapping nor
// touching: a panic otherwise) are cut out of [0, 2^128 - 1], numbered from
// 1; the single range [0, 0] when nothing is left or nothing was cut. A
// space with more than 2^32 - 1 codes is an InvalidInput error.
IoResult<CompactSpace> compact_space_from_blanks(std::vector<U128Range> blanks);

// The blank planner: the blanks to cut for the ascending distinct values of
// a column holding `total_num_values` values (repeats counted), each blank
// costing `cost_per_blank` bits. Values that need codes above 32 bits (more
// than 2^32 - 1 covered values) are an InvalidInput error.
IoResult<std::vector<U128Range>> get_compact_space(std::span<const u128> distinct_sorted,
                                                   uint32_t total_num_values,
                                                   uint64_t cost_per_blank);
// compact_space_from_blanks(get_compact_space(...)).
IoResult<CompactSpace> choose_compact_space_blanks(std::span<const u128> distinct_sorted,
                                                   uint32_t total_num_values,
                                                   uint64_t cost_per_blank);

inline constexpr uint64_t kCompactSpaceCostPerBlank = 36;

// Writes one u128 value block; the values are walked twice. More than
// 2^32 - 1 values, or values needing codes wider than 32 bits, are an
// InvalidInput error (nothing is written then).
IoResult<void> write_u128_values(const ValueSource<u128>& values, ByteWriter& out);

// The opened block: the codes and the space.
class CompactSpaceDecompressor {
 public:
  // `bytes`: the block after the VInt count and the codec byte.
  static IoResult<CompactSpaceDecompressor> open(OwnedBytes bytes);

  uint32_t get_code(uint32_t row) const {
    return static_cast<uint32_t>(unpacker_.get(row, codes_.as_slice()));
  }
  u128 get_u128(uint32_t row) const { return space_.compact_to_u128(get_code(row)); }
  u128 min_value() const { return min_value_; }
  u128 max_value() const { return max_value_; }
  uint32_t num_vals() const { return num_vals_; }
  uint8_t num_bits() const { return unpacker_.bit_width(); }
  const CompactSpace& compact_space() const { return space_; }

  // Replaces `out` with the rows of [start, min(end, num_vals)) whose value
  // lies in [lo, hi].
  void row_ids_for_value_range(u128 lo, u128 hi, RowRange rows, std::vector<uint32_t>& out) const;
  // The same on codes: rows whose code lies in [lo, hi].
  void row_ids_for_code_range(uint64_t lo, uint64_t hi, RowRange rows,
                              std::vector<uint32_t>& out) const;

 private:
  OwnedBytes codes_;
  CompactSpace space_;
  bitpacker::BitUnpacker unpacker_{0};
  u128 min_value_ = 0;
  u128 max_value_ = 0;
  uint32_t num_vals_ = 0;
};

// A whole u128 value block (VInt count, codec byte, rest). A missing codec
// byte is UnexpectedEof "failed to fill whole buffer"; a code other than 1
// is InvalidData "Unknown code `{code}.`".
//
// As IPv6 addresses (the typed column of an IpAddr column):
IoResult<std::shared_ptr<const ColumnValues<Ipv6Addr>>> open_u128_mapped(OwnedBytes block);
// As the u64 compact codes (min_value and max_value are the codes of the
// stored minimum and maximum):
IoResult<std::shared_ptr<const ColumnValues<uint64_t>>> open_u128_as_compact_codes(
    OwnedBytes block);

}  // namespace sorvane::columnar
