// The blockwise linear codec: one line per block of 512 values.
#include <cmath>

#include "codecs.h"
#include "estimators.h"
#include "../write_util.h"
#include "sorvane/common/vint.h"

namespace sorvane::columnar::detail {

namespace {
constexpr uint64_t kBlockLen = 512;
}

IoResult<BlockwiseLinearCodec> parse_blockwise_linear(OwnedBytes body) {
  std::span<const uint8_t> cur = body.as_slice();
  auto stats = ColumnStats::deserialize(cur);
  if (!stats) return std::unexpected(stats.error());
  if (cur.size() < 4)
    return io_error(IoErrorKind::InvalidData, "Blockwise linear body shorter than its footer");
  const uint64_t meta_len = load_u32_le(cur.data() + cur.size() - 4);
  if (meta_len > cur.size() - 4)
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("Blockwise linear metadata length {} exceeds the body ({} bytes)",
                                meta_len, cur.size() - 4));
  const uint64_t data_len = cur.size() - 4 - meta_len;
  std::span<const uint8_t> meta = cur.subspan(data_len, meta_len);
  const uint64_t num_blocks = (uint64_t{stats->num_rows} + kBlockLen - 1) / kBlockLen;
  // Each block's metadata takes at least 3 bytes: refuse a count the bytes
  // cannot hold before allocating for it.
  if (num_blocks * 3 > meta_len)
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("Blockwise linear metadata of {} bytes cannot hold {} blocks",
                                meta_len, num_blocks));
  auto blocks = std::make_shared<std::vector<BlockwiseBlock>>();
  blocks->reserve(num_blocks);
  uint64_t offset = 0;
  uint64_t needed = 0;
  for (uint64_t b = 0; b < num_blocks; ++b) {
    auto slope = vint_read(meta);
    if (!slope) return std::unexpected(slope.error());
    auto intercept = vint_read(meta);
    if (!intercept) return std::unexpected(intercept.error());
    auto w = read_width_byte(meta);
    if (!w) return std::unexpected(w.error());
    const uint64_t rows_in_block = std::min<uint64_t>(kBlockLen, stats->num_rows - b * kBlockLen);
    needed = offset + bitpacker::packed_len(rows_in_block, *w);
    blocks->push_back(BlockwiseBlock{Line{*slope, *intercept}, bitpacker::BitUnpacker(*w), offset});
    offset += 64 * uint64_t{*w};
  }
  if (needed > data_len)
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("Blockwise linear data too short: {} bytes needed, {} present",
                                needed, data_len));
  BlockwiseLinearCodec c;
  c.stats = *stats;
  c.blocks = std::move(blocks);
  c.data = body.slice(body.len() - cur.size(), body.len() - cur.size() + data_len);
  return c;
}

void BlockwiseLinearEstimator::flush_block_estimate() {
  if (block_.empty()) return;
  const Line line = Line::train(block_);
  uint64_t max_offset = 0;
  for (size_t j = 0; j < block_.size(); ++j)
    max_offset = std::max(max_offset, block_[j] - line.eval(static_cast<uint32_t>(j)));
  values_num_bytes_ += bitpacker::packed_len(block_.size(), bitpacker::compute_num_bits(max_offset));
  meta_num_bytes_ += vint_len(line.slope) + vint_len(line.intercept) + 1;
}

void BlockwiseLinearEstimator::collect(uint64_t value) {
  block_.push_back(value);
  if (block_.size() == kBlockLen) {
    flush_block_estimate();
    block_.clear();
  }
}

void BlockwiseLinearEstimator::finalize() {
  flush_block_estimate();
  block_.clear();
}

std::optional<uint64_t> BlockwiseLinearEstimator::estimate(const ColumnStats& stats) const {
  uint64_t est = 4 + stats.num_bytes() + meta_num_bytes_ + values_num_bytes_;
  if (stats.gcd > 1) {
    // The estimate ran on raw values; credit the bits the gcd saves, in
    // single precision as the format's writers always have.
    const float bits = std::floor(std::log2(static_cast<float>(stats.gcd)));
    const float gain_f = bits * static_cast<float>(stats.num_rows) * 0.125f;
    const uint64_t gain = static_cast<uint64_t>(gain_f);
    est = gain >= est ? 0 : est - gain;
  }
  return est;
}

IoResult<void> BlockwiseLinearEstimator::serialize(const ColumnStats& stats,
                                                   const ValueSource<uint64_t>& values,
                                                   ByteWriter& sink) const {
  BufferedWriter out(sink);
  std::vector<uint8_t> header;
  stats.append_to(header);
  if (auto r = out.write_all(header); !r) return r;
  const bitpacker::InvariantDivider div(stats.gcd);
  bitpacker::BitPacker packer;
  std::vector<uint8_t> meta;
  std::vector<uint64_t> block;
  block.reserve(kBlockLen);
  IoResult<void> status;
  auto flush_block = [&]() {
    if (block.empty() || !status) return;
    const Line line = Line::train(block);
    uint64_t max_offset = 0;
    for (size_t j = 0; j < block.size(); ++j) {
      block[j] -= line.eval(static_cast<uint32_t>(j));
      max_offset = std::max(max_offset, block[j]);
    }
    const uint8_t w = bitpacker::compute_num_bits(max_offset);
    for (uint64_t r : block) {
      status = packer.write(r, w, out);
      if (!status) return;
    }
    vint_append(line.slope, meta);
    vint_append(line.intercept, meta);
    meta.push_back(w);
    block.clear();
  };
  values.for_each_run([&](std::span<const uint64_t> run) {
    for (uint64_t v : run) {
      if (!status) return;
      block.push_back(div.divide(v - stats.min_value));
      if (block.size() == kBlockLen) flush_block();
    }
  });
  flush_block();
  if (!status) return status;
  if (auto r = packer.close(out); !r) return r;
  if (auto r = out.write_all(meta); !r) return r;
  std::vector<uint8_t> len;
  append_u32_le(len, static_cast<uint32_t>(meta.size()));
  if (auto r = out.write_all(len); !r) return r;
  return out.finish();
}

}  // namespace sorvane::columnar::detail
