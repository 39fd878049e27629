// The bit-packed codec: every value as (v - min) / gcd in a fixed width.
#include "codecs.h"
#include "estimators.h"
#include "../write_util.h"

namespace sorvane::columnar::detail {

IoResult<uint8_t> read_width_byte(std::span<const uint8_t>& cursor) {
  if (cursor.empty()) return io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  const uint8_t w = cursor.front();
  cursor = cursor.subspan(1);
  if (!bitpacker::is_valid_num_bits(w))
    return io_error(IoErrorKind::InvalidData, fmt::format("Invalid bit width {}", w));
  return w;
}

IoResult<BitpackedCodec> parse_bitpacked(OwnedBytes body) {
  std::span<const uint8_t> cur = body.as_slice();
  auto stats = ColumnStats::deserialize(cur);
  if (!stats) return std::unexpected(stats.error());
  const uint8_t w = bitpacker::compute_num_bits(stats->amplitude());
  if (bitpacker::packed_len(stats->num_rows, w) > cur.size())
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("Packed values too short: {} rows of {} bits in {} bytes",
                                stats->num_rows, w, cur.size()));
  BitpackedCodec c;
  c.stats = *stats;
  c.unpacker = bitpacker::BitUnpacker(w);
  c.data = body.slice_from(body.len() - cur.size());
  return c;
}

void BitpackedCodec::row_ids_for_codes(uint64_t lo, uint64_t hi, RowRange rows,
                                       std::vector<uint32_t>& out) const {
  if (lo > hi || hi < stats.min_value || lo > stats.max_value) {
    out.clear();
    return;
  }
  // Into the packed domain: ceil for the low bound, floor for the high one.
  const uint64_t lo_off = lo < stats.min_value ? 0 : lo - stats.min_value;
  const uint64_t p_lo = lo_off / stats.gcd + (lo_off % stats.gcd != 0 ? 1 : 0);
  const uint64_t p_hi = (hi - stats.min_value) / stats.gcd;
  const uint32_t end = std::min(rows.end, stats.num_rows);
  unpacker.get_ids_for_value_range(p_lo, p_hi, false, rows.start, end, data.as_slice(), out);
}

std::optional<uint64_t> BitpackedEstimator::estimate(const ColumnStats& stats) const {
  const uint8_t w = bitpacker::compute_num_bits(stats.amplitude());
  return stats.num_bytes() + bitpacker::packed_len(stats.num_rows, w);
}

IoResult<void> BitpackedEstimator::serialize(const ColumnStats& stats,
                                             const ValueSource<uint64_t>& values,
                                             ByteWriter& sink) const {
  BufferedWriter out(sink);
  std::vector<uint8_t> header;
  stats.append_to(header);
  if (auto r = out.write_all(header); !r) return r;
  const uint8_t w = bitpacker::compute_num_bits(stats.amplitude());
  const bitpacker::InvariantDivider div(stats.gcd);
  bitpacker::BitPacker packer;
  IoResult<void> status;
  values.for_each_run([&](std::span<const uint64_t> run) {
    if (!status) return;
    for (uint64_t v : run) {
      status = packer.write(div.divide(v - stats.min_value), w, out);
      if (!status) return;
    }
  });
  if (!status) return status;
  if (auto r = packer.close(out); !r) return r;
  return out.finish();
}

}  // namespace sorvane::columnar::detail
