// The linear codec: the offset of every value from one line through all of
// them (a candidate for multivalued start offsets).
#include "codecs.h"
#include "estimators.h"
#include "../write_util.h"
#include "sorvane/common/vint.h"

namespace sorvane::columnar::detail {

IoResult<LinearCodec> parse_linear(OwnedBytes body) {
  std::span<const uint8_t> cur = body.as_slice();
  auto stats = ColumnStats::deserialize(cur);
  if (!stats) return std::unexpected(stats.error());
  auto slope = vint_read(cur);
  if (!slope) return std::unexpected(slope.error());
  auto intercept = vint_read(cur);
  if (!intercept) return std::unexpected(intercept.error());
  auto w = read_width_byte(cur);
  if (!w) return std::unexpected(w.error());
  if (bitpacker::packed_len(stats->num_rows, *w) > cur.size())
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("Packed values too short: {} rows of {} bits in {} bytes",
                                stats->num_rows, *w, cur.size()));
  LinearCodec c;
  c.stats = *stats;
  c.line = Line{*slope, *intercept};
  c.unpacker = bitpacker::BitUnpacker(*w);
  c.data = body.slice_from(body.len() - cur.size());
  return c;
}

void LinearEstimator::record(uint64_t value) {
  const uint64_t deviation = value + ((uint64_t{1} << 63) - 1) - line_->eval(row_id_);
  min_deviation_ = std::min(min_deviation_, deviation);
  max_deviation_ = std::max(max_deviation_, deviation);
  ++row_id_;
}

void LinearEstimator::collect(uint64_t value) {
  if (line_) {
    record(value);
    return;
  }
  sample_.push_back(value);
  if (sample_.size() == kSampleLen) {
    line_ = Line::train(sample_);
    for (uint64_t v : sample_) record(v);
    std::vector<uint64_t>().swap(sample_);
  }
}

void LinearEstimator::finalize() {
  if (line_) line_->intercept = line_->intercept + min_deviation_ - ((uint64_t{1} << 63) - 1);
}

std::optional<uint64_t> LinearEstimator::estimate(const ColumnStats& stats) const {
  if (!line_) return std::nullopt;
  const uint8_t w = bitpacker::compute_num_bits(max_deviation_ - min_deviation_);
  return stats.num_bytes() + vint_len(line_->slope) + vint_len(line_->intercept) + 1 +
         bitpacker::packed_len(stats.num_rows, w);
}

IoResult<void> LinearEstimator::serialize(const ColumnStats& stats,
                                          const ValueSource<uint64_t>& values,
                                          ByteWriter& sink) const {
  FX_ASSERT(line_.has_value(), "the linear codec is only chosen with a line");
  BufferedWriter out(sink);
  const uint8_t w = bitpacker::compute_num_bits(max_deviation_ - min_deviation_);
  std::vector<uint8_t> header;
  stats.append_to(header);
  vint_append(line_->slope, header);
  vint_append(line_->intercept, header);
  header.push_back(w);
  if (auto r = out.write_all(header); !r) return r;
  bitpacker::BitPacker packer;
  IoResult<void> status;
  uint32_t pos = 0;
  values.for_each_run([&](std::span<const uint64_t> run) {
    if (!status) return;
    for (uint64_t v : run) {
      status = packer.write(v - line_->eval(pos++), w, out);
      if (!status) return;
    }
  });
  if (!status) return status;
  if (auto r = packer.close(out); !r) return r;
  return out.finish();
}

}  // namespace sorvane::columnar::detail
