#include "sorvane/postings/positions.h"

#include <fmt/format.h>

#include <algorithm>

#include "sorvane/common/vint.h"

namespace sorvane {

PositionSerializer::PositionSerializer(ByteWriter& out) : out_(&out) {}

void PositionSerializer::write_positions_delta(std::span<const uint32_t> deltas) {
  while (!deltas.empty()) {
    const size_t take = std::min(deltas.size(), COMPRESSION_BLOCK_SIZE - block_len_);
    std::copy_n(deltas.begin(), take, block_.begin() + static_cast<ptrdiff_t>(block_len_));
    block_len_ += take;
    deltas = deltas.subspan(take);
    if (block_len_ == COMPRESSION_BLOCK_SIZE) flush_block();
  }
}

void PositionSerializer::append_tail(std::vector<uint8_t>& out) const {
  const size_t at = out.size();
  out.resize(at + kMaxVIntLen32 * block_len_);
  uint8_t* p = out.data() + at;
  for (size_t i = 0; i < block_len_; ++i) p += vint_serialize_into(block_[i], p);
  out.resize(static_cast<size_t>(p - out.data()));
}

void PositionSerializer::flush_block() {
  if (block_len_ == 0) return;
  if (block_len_ == COMPRESSION_BLOCK_SIZE) {
    const uint8_t width = encoder_.compress_block_unsorted(block_.data());
    bit_widths_.push_back(width);
    auto bytes = encoder_.output();
    positions_buffer_.insert(positions_buffer_.end(), bytes.begin(), bytes.end());
  } else {
    append_tail(positions_buffer_);
  }
  block_len_ = 0;
}

IoResult<void> PositionSerializer::close_term() {
  // The term's bytes go out in one write: most terms have no full block,
  // and then they are the width count (0) and the tail alone.
  term_.clear();
  constexpr size_t kSmallTail = 32;
  if (bit_widths_.empty() && positions_buffer_.empty() && block_len_ <= kSmallTail) {
    // A term of a few positions: its bytes on the stack.
    uint8_t small[1 + kSmallTail * kMaxVIntLen32];
    uint8_t* p = small;
    *p++ = 0x80;
    for (size_t i = 0; i < block_len_; ++i) p += vint_serialize_into(block_[i], p);
    block_len_ = 0;
    const std::span<const uint8_t> bytes(small, static_cast<size_t>(p - small));
    if (auto r = out_->write_all(bytes); !r) return r;
    written_ += bytes.size();
    return {};
  }
  if (bit_widths_.empty()) {
    term_.push_back(0x80);
    term_.insert(term_.end(), positions_buffer_.begin(), positions_buffer_.end());
    append_tail(term_);
  } else {
    flush_block();
    uint8_t head[10];
    term_.insert(term_.end(), head, head + vint_serialize_into(bit_widths_.size(), head));
    term_.insert(term_.end(), bit_widths_.begin(), bit_widths_.end());
    term_.insert(term_.end(), positions_buffer_.begin(), positions_buffer_.end());
  }
  block_len_ = 0;
  bit_widths_.clear();
  positions_buffer_.clear();
  if (auto r = out_->write_all(term_); !r) return r;
  written_ += term_.size();
  return {};
}

IoResult<PositionReader> PositionReader::open(OwnedBytes bytes) {
  std::span<const uint8_t> cur = bytes.as_slice();
  auto n = vint_read(cur);
  if (!n) return std::unexpected(n.error());
  const size_t head = bytes.len() - cur.size();
  if (*n > cur.size())
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("{} position block widths in {} bytes", *n, cur.size()));
  uint64_t packed = 0;
  for (size_t i = 0; i < *n; ++i) {
    if (cur[i] > 32)
      return io_error(IoErrorKind::InvalidData, fmt::format("Position block width {} above 32", cur[i]));
    packed += packed_block_len(cur[i]);
  }
  if (packed > cur.size() - *n)
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("Position blocks of {} bytes in {} bytes", packed, cur.size() - *n));
  std::span<const uint8_t> tail = cur.subspan(*n + packed);
  size_t count = 0;
  for (; !tail.empty(); ++count) {
    if (count == COMPRESSION_BLOCK_SIZE)
      return io_error(IoErrorKind::InvalidData, "More than 128 positions after the last full block");
    auto v = vint_read_u32(tail);
    if (!v) return std::unexpected(v.error());
  }
  PositionReader r;
  r.num_positions_ = COMPRESSION_BLOCK_SIZE * uint64_t{*n} + count;
  r.bit_widths_ = bytes.slice(head, head + *n);
  r.positions_ = bytes.slice_from(head + *n);
  r.original_bit_widths_ = r.bit_widths_;
  r.original_positions_ = r.positions_;
  return r;
}

void PositionReader::rewind() {
  bit_widths_ = original_bit_widths_;
  positions_ = original_positions_;
  block_offset_ = kNoBlock;
  anchor_offset_ = 0;
}

void PositionReader::skip_blocks(uint64_t k) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(k, bit_widths_.len()));
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) bytes += packed_block_len(bit_widths_[i]);
  bit_widths_.advance(n);
  positions_.advance(bytes);
  anchor_offset_ += COMPRESSION_BLOCK_SIZE * k;
}

void PositionReader::load_block(uint64_t i) {
  const size_t nw = bit_widths_.len();
  block_offset_ = anchor_offset_ + COMPRESSION_BLOCK_SIZE * i;
  size_t start = 0;
  for (size_t j = 0; j < std::min<uint64_t>(i, nw); ++j) start += packed_block_len(bit_widths_[j]);
  if (i < nw) {
    decoder_.uncompress_block_unsorted(positions_.data() + start, bit_widths_[i]);
    return;
  }
  decoder_.fill(0);
  decoder_.len = 0;
  if (i > nw) return;  // past the stored values
  std::span<const uint8_t> tail = positions_.as_slice().subspan(start);
  // Checked at open: at most 128 well-formed VInts.
  while (!tail.empty() && decoder_.len < COMPRESSION_BLOCK_SIZE) {
    auto v = vint_read_u32(tail);
    if (!v) break;
    decoder_.output[decoder_.len++] = *v;
  }
}

void PositionReader::read(uint64_t offset, std::span<uint32_t> output) {
  if (offset < anchor_offset_) rewind();
  if (block_offset_ != kNoBlock && offset >= block_offset_ && offset - block_offset_ < COMPRESSION_BLOCK_SIZE) {
    // The block holding `offset` is loaded: it becomes relative block 0.
    skip_blocks((block_offset_ - anchor_offset_) / COMPRESSION_BLOCK_SIZE);
  } else {
    skip_blocks((offset - anchor_offset_) / COMPRESSION_BLOCK_SIZE);
    load_block(0);
  }
  uint64_t rel = 0;
  size_t inner = static_cast<size_t>(offset % COMPRESSION_BLOCK_SIZE);
  while (!output.empty()) {
    const size_t take = std::min(output.size(), COMPRESSION_BLOCK_SIZE - inner);
    std::copy_n(decoder_.output.begin() + static_cast<ptrdiff_t>(inner), take, output.begin());
    output = output.subspan(take);
    if (output.empty()) break;
    inner = 0;
    load_block(++rel);
  }
}

}  // namespace sorvane
