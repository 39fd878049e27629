#pragma once
// The positions of one term in a field's ".pos" sub-file:
//   VInt n (full blocks) | n width bytes | n packed blocks of 128 values |
//   the remaining values (fewer than 128) as one VInt each
// The values are the position deltas of the term's documents one after
// another; blocks run across document boundaries.
//
// PositionSerializer writes them term by term (owned by the field's
// postings serializer); PositionReader reads values by their index in the
// term's stream, moving forward and rewinding when asked for an earlier
// index. A reader is private to one search thread and shares its bytes.
#include <cstdint>
#include <span>
#include <vector>

#include "sorvane/common/byte_writer.h"
#include "sorvane/common/io_error.h"
#include "sorvane/common/owned_bytes.h"
#include "sorvane/postings/compression.h"

namespace sorvane {

class PositionSerializer {
 public:
  // `out` (the field's ".pos" sub-file) must outlive the serializer.
  explicit PositionSerializer(ByteWriter& out);

  // Appends the deltas of one document.
  void write_positions_delta(std::span<const uint32_t> deltas);
  // Encodes the pending values: a full block bit-packed (its width to the
  // term's width list), fewer as VInts; nothing when none is pending.
  void flush_block();
  // Ends the term: flushes, then writes VInt(number of widths), the widths
  // and the encoded blocks.
  IoResult<void> close_term();
  IoResult<void> flush() { return out_->flush(); }
  // Bytes written to the sub-file so far.
  uint64_t written_bytes() const { return written_; }

 private:
  static constexpr size_t kMaxVIntLen32 = 5;
  // VInts of the pending values.
  void append_tail(std::vector<uint8_t>& out) const;

  ByteWriter* out_;
  uint64_t written_ = 0;
  BlockEncoder encoder_;
  Block block_{};
  size_t block_len_ = 0;
  std::vector<uint8_t> bit_widths_;
  std::vector<uint8_t> positions_buffer_;  // the term's encoded blocks
  std::vector<uint8_t> term_;              // the term's bytes as written
};

class PositionReader {
 public:
  // Checks the whole layout: n widths of at most 32 bits, their blocks
  // inside the bytes, a tail of at most 128 well-formed VInts. Else
  // InvalidData ("Reach end of buffer while reading VInt" when n is cut).
  static IoResult<PositionReader> open(OwnedBytes bytes);

  // Fills `output` with the values [offset, offset + output.size()) of the
  // term; values past the stored ones (asked for only by a damaged posting
  // list) read as 0.
  void read(uint64_t offset, std::span<uint32_t> output);
  // How many values the term stores (full blocks and tail).
  uint64_t num_positions() const { return num_positions_; }

 private:
  static constexpr uint64_t kNoBlock = (uint64_t{1} << 63) - 1;
  void rewind();
  void skip_blocks(uint64_t k);
  void load_block(uint64_t i);

  OwnedBytes bit_widths_;
  OwnedBytes positions_;
  OwnedBytes original_bit_widths_;
  OwnedBytes original_positions_;
  BlockDecoder decoder_;
  uint64_t block_offset_ = kNoBlock;
  uint64_t anchor_offset_ = 0;
  uint64_t num_positions_ = 0;
};

}  // namespace sorvane
