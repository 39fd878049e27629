// The compact space: blank planning, numbering, the u128 block writer and
// its readers.
#include "sorvane/columnar/column_values/compact_space.h"

#include <algorithm>
#include <queue>

#include "../write_util.h"
#include "common/panic.h"

namespace sorvane::columnar {

namespace {

constexpr u128 kU128Max = ~u128{0};

uint32_t bits128(u128 v) {
  const uint64_t hi = static_cast<uint64_t>(v >> 64);
  const uint64_t lo = static_cast<uint64_t>(v);
  if (hi != 0) return 128 - static_cast<uint32_t>(__builtin_clzll(hi));
  if (lo != 0) return 64 - static_cast<uint32_t>(__builtin_clzll(lo));
  return 0;
}

}  // namespace

uint32_t CompactSpace::amplitude() const {
  if (ranges_.empty()) return 0;
  const CompactRange& r = ranges_.back();
  return r.compact_start + static_cast<uint32_t>(r.value_end - r.value_start);
}

uint8_t CompactSpace::num_bits() const {
  const uint32_t a = amplitude();
  return static_cast<uint8_t>(a == 0 ? 0 : 32 - __builtin_clz(a));
}

std::expected<uint32_t, size_t> CompactSpace::u128_to_compact(u128 v) const {
  // The last range starting at or below v.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v,
                             [](u128 x, const CompactRange& r) { return x < r.value_start; });
  if (it == ranges_.begin()) return std::unexpected(size_t{0});
  const CompactRange& r = *(it - 1);
  if (v <= r.value_end) return r.compact_start + static_cast<uint32_t>(v - r.value_start);
  return std::unexpected(static_cast<size_t>(it - ranges_.begin()));
}

u128 CompactSpace::compact_to_u128(uint32_t code) const {
  if (ranges_.empty()) return 0;
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), code,
                             [](uint32_t c, const CompactRange& r) { return c < r.compact_start; });
  if (it == ranges_.begin()) return ranges_.front().value_start;  // code 0
  const CompactRange& r = *(it - 1);
  return r.value_start + (code - r.compact_start);
}

void CompactSpace::append_ranges(std::vector<uint8_t>& out) const {
  vint_append(ranges_.size(), out);
  u128 prev_end = 0;
  for (const CompactRange& r : ranges_) {
    vint_append_u128(r.value_start - prev_end, out);
    vint_append_u128(r.value_end - r.value_start, out);
    prev_end = r.value_end;
  }
}

IoResult<CompactSpace> compact_space_from_blanks(std::vector<U128Range> blanks) {
  std::sort(blanks.begin(), blanks.end(),
            [](const U128Range& a, const U128Range& b) { return a.start < b.start; });
  std::vector<U128Range> covered;
  if (!blanks.empty()) {
    if (blanks.front().start != 0) covered.push_back({0, blanks.front().start - 1});
    for (size_t i = 1; i < blanks.size(); ++i) {
      const U128Range& left = blanks[i - 1];
      const U128Range& right = blanks[i];
      FX_ASSERT(left.end != kU128Max && right.start > left.end + 1,
                "overlapping or adjacent ranges detected");
      covered.push_back({left.end + 1, right.start - 1});
    }
    if (blanks.back().end != kU128Max) covered.push_back({blanks.back().end + 1, kU128Max});
  }
  if (covered.empty()) covered.push_back({0, 0});
  std::vector<CompactRange> ranges;
  ranges.reserve(covered.size());
  u128 next_code = 1;
  for (const U128Range& c : covered) {
    const u128 len = c.end - c.start;  // one less than the count
    if (len >= (u128{1} << 32) || next_code + len > 0xFFFFFFFFu)
      return io_error(IoErrorKind::InvalidInput,
                      "Column values need compact codes wider than 32 bits");
    ranges.push_back({c.start, c.end, static_cast<uint32_t>(next_code)});
    next_code += len + 1;
  }
  return CompactSpace(std::move(ranges));
}

IoResult<std::vector<U128Range>> get_compact_space(std::span<const u128> values,
                                                   uint32_t total_num_values,
                                                   uint64_t cost_per_blank) {
  std::vector<U128Range> blanks;
  if (values.empty()) return blanks;
  const u128 min = values.front();
  const u128 max = values.back();
  // Candidates: gaps of at least 3 missing values, largest first (equal
  // sizes: the lower gap first).
  struct Cand {
    u128 size;
    U128Range range;
  };
  auto worse = [](const Cand& a, const Cand& b) {
    return a.size != b.size ? a.size < b.size : a.range.start > b.range.start;
  };
  std::priority_queue<Cand, std::vector<Cand>, decltype(worse)> cands(worse);
  for (size_t i = 1; i < values.size(); ++i) {
    const u128 a = values[i - 1];
    const u128 b = values[i];
    if (b - a >= 4) cands.push(Cand{b - a - 1, U128Range{a + 1, b - 1}});
  }
  const u128 span = max - min;
  u128 amplitude = span == kU128Max ? kU128Max : span + 1;
  uint32_t amplitude_bits = bits128(amplitude);
  if (min > 0) blanks.push_back({0, min - 1});
  if (max < kU128Max) blanks.push_back({max + 1, kU128Max});
  std::vector<U128Range> staged;
  u128 staged_sum = 0;
  while (!cands.empty()) {
    const Cand c = cands.top();
    cands.pop();
    staged.push_back(c.range);
    staged_sum += c.size;
    const u128 new_amplitude = amplitude - staged_sum;
    const uint32_t new_bits = bits128(new_amplitude);
    if (new_bits == amplitude_bits) continue;
    const uint64_t saved = uint64_t{amplitude_bits - new_bits} * total_num_values;
    const uint64_t cost = staged.size() * cost_per_blank;
    if (amplitude_bits <= 32 && cost >= saved) continue;
    blanks.insert(blanks.end(), staged.begin(), staged.end());
    staged.clear();
    staged_sum = 0;
    amplitude = new_amplitude;
    amplitude_bits = new_bits;
  }
  if (amplitude_bits > 32)
    return io_error(IoErrorKind::InvalidInput,
                    "Column values need compact codes wider than 32 bits");
  if (blanks.empty() && !staged.empty()) blanks.push_back(staged.front());
  return blanks;
}

IoResult<CompactSpace> choose_compact_space_blanks(std::span<const u128> distinct_sorted,
                                                   uint32_t total_num_values,
                                                   uint64_t cost_per_blank) {
  auto blanks = get_compact_space(distinct_sorted, total_num_values, cost_per_blank);
  if (!blanks) return std::unexpected(blanks.error());
  return compact_space_from_blanks(std::move(*blanks));
}

IoResult<void> write_u128_values(const ValueSource<u128>& values, ByteWriter& sink) {
  // Memory follows the distinct values, not the rows: the pending values are
  // folded into the sorted distinct ones whenever they outgrow them.
  std::vector<u128> distinct;
  size_t folded = 0;
  auto fold = [&] {
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    folded = distinct.size();
  };
  uint64_t n = 0;
  values.for_each_run([&](std::span<const u128> run) {
    n += run.size();
    for (u128 v : run) {
      distinct.push_back(v);
      if (distinct.size() >= 2 * folded + 4096) fold();
    }
  });
  if (n > 0xFFFFFFFFu)
    return io_error(IoErrorKind::InvalidInput, "Too many values for one column");
  fold();
  distinct.shrink_to_fit();
  const u128 min = distinct.empty() ? 0 : distinct.front();
  const u128 max = distinct.empty() ? 0 : distinct.back();
  auto space = choose_compact_space_blanks(distinct, static_cast<uint32_t>(n),
                                           kCompactSpaceCostPerBlank);
  if (!space) return std::unexpected(space.error());
  std::vector<u128>().swap(distinct);
  const uint32_t amplitude = space->amplitude();
  const uint8_t num_bits = space->num_bits();
  const auto max_code = space->u128_to_compact(max);
  FX_ASSERT(max_code && *max_code == amplitude, "could not convert max value to compact space");

  detail::BufferedWriter out(sink);
  std::vector<uint8_t> header;
  vint_append(n, header);
  header.push_back(1);
  if (auto r = out.write_all(header); !r) return r;
  bitpacker::BitPacker packer;
  IoResult<void> status;
  values.for_each_run([&](std::span<const u128> run) {
    for (u128 v : run) {
      if (!status) return;
      const auto code = space->u128_to_compact(v);
      if (!code) {
        status = io_error(IoErrorKind::InvalidData,
                          "Could not convert value to compact_space. This is a bug.");
        return;
      }
      status = packer.write(*code, num_bits, out);
    }
  });
  if (!status) return status;
  if (auto r = packer.close(out); !r) return r;
  std::vector<uint8_t> footer(8, 0);
  vint_append_u128(min, footer);
  vint_append_u128(max, footer);
  vint_append_u128(n, footer);
  footer.push_back(num_bits);
  space->append_ranges(footer);
  append_u32_le(footer, static_cast<uint32_t>(footer.size()));
  if (auto r = out.write_all(footer); !r) return r;
  return out.finish();
}

// ---------------------------------------------------------------- reading

IoResult<CompactSpaceDecompressor> CompactSpaceDecompressor::open(OwnedBytes bytes) {
  const size_t len = bytes.len();
  if (len < 4) return io_error(IoErrorKind::InvalidData, "Compact space block shorter than 4 bytes");
  const uint64_t footer_len = load_u32_le(bytes.data() + len - 4);
  if (footer_len > len - 4)
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("Compact space footer length {} exceeds the block ({} bytes)",
                                footer_len, len - 4));
  const size_t codes_len = len - 4 - footer_len;
  std::span<const uint8_t> cur = bytes.as_slice().subspan(codes_len, footer_len);
  if (cur.size() < 8) return io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  cur = cur.subspan(8);  // flags, not interpreted
  CompactSpaceDecompressor d;
  auto min = vint_read_u128(cur);
  if (!min) return std::unexpected(min.error());
  auto max = vint_read_u128(cur);
  if (!max) return std::unexpected(max.error());
  auto num_vals = vint_read_u128(cur);
  if (!num_vals) return std::unexpected(num_vals.error());
  if (cur.empty()) return io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  const uint8_t num_bits = cur.front();
  cur = cur.subspan(1);
  // Codes start at 1, so the width is at least 1; a width of 0 would let
  // any row count fit in no bytes.
  if (num_bits == 0 || num_bits > 32)
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("Invalid compact code width {}", num_bits));
  auto count = vint_read(cur);
  if (!count) return std::unexpected(count.error());
  // Each range takes at least two bytes; the writer always writes one.
  if (*count == 0 || *count > cur.size() / 2)
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("Invalid compact space range count {}", *count));
  std::vector<CompactRange> ranges;
  ranges.reserve(*count);
  u128 running = 0;
  u128 next_code = 1;
  for (uint64_t i = 0; i < *count; ++i) {
    auto gap = vint_read_u128(cur);
    if (!gap) return std::unexpected(gap.error());
    auto width = vint_read_u128(cur);
    if (!width) return std::unexpected(width.error());
    const u128 start = running + *gap;
    const u128 end = start + *width;
    if (start < running || end < start || (i > 0 && *gap == 0))
      return io_error(IoErrorKind::InvalidData, "Compact space ranges not strictly ascending");
    if (*width >= (u128{1} << 32) || next_code + *width > 0xFFFFFFFFu)
      return io_error(IoErrorKind::InvalidData, "Compact space codes wider than 32 bits");
    ranges.push_back({start, end, static_cast<uint32_t>(next_code)});
    next_code += *width + 1;
    running = end;
  }
  d.num_vals_ = static_cast<uint32_t>(*num_vals);
  if (bitpacker::packed_len(d.num_vals_, num_bits) > codes_len)
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("Compact codes too short: {} codes of {} bits in {} bytes",
                                d.num_vals_, num_bits, codes_len));
  d.codes_ = bytes.slice_to(codes_len);
  d.space_ = CompactSpace(std::move(ranges));
  d.unpacker_ = bitpacker::BitUnpacker(num_bits);
  d.min_value_ = *min;
  d.max_value_ = *max;
  return d;
}

void CompactSpaceDecompressor::row_ids_for_code_range(uint64_t lo, uint64_t hi, RowRange rows,
                                                      std::vector<uint32_t>& out) const {
  out.clear();
  if (lo > hi || lo > 0xFFFFFFFFu) return;
  const uint32_t end = std::min(rows.end, num_vals_);
  unpacker_.get_ids_for_value_range(lo, std::min<uint64_t>(hi, 0xFFFFFFFFu), false, rows.start,
                                    end, codes_.as_slice(), out);
}

void CompactSpaceDecompressor::row_ids_for_value_range(u128 lo, u128 hi, RowRange rows,
                                                       std::vector<uint32_t>& out) const {
  out.clear();
  if (hi < lo) return;
  const auto& rs = space_.ranges();
  uint32_t lo_code;
  if (auto c = space_.u128_to_compact(lo)) {
    lo_code = *c;
  } else {
    if (c.error() >= rs.size()) return;  // above every covered value
    lo_code = rs[c.error()].compact_start;
  }
  uint32_t hi_code;
  if (auto c = space_.u128_to_compact(hi)) {
    hi_code = *c;
  } else {
    if (c.error() == 0) return;  // below every covered value
    const CompactRange& r = rs[c.error() - 1];
    hi_code = r.compact_start + static_cast<uint32_t>(r.value_end - r.value_start);
  }
  row_ids_for_code_range(lo_code, hi_code, rows, out);  // empty when both lie in one gap
}

namespace {

using Decomp = std::shared_ptr<const CompactSpaceDecompressor>;

class CompactSpaceIpColumn final : public ColumnValues<Ipv6Addr> {
 public:
  explicit CompactSpaceIpColumn(Decomp d) : d_(std::move(d)) {}
  ColumnValuesKind kind() const override { return ColumnValuesKind::CompactSpace; }
  Ipv6Addr get_val(uint32_t row) const override { return Ipv6Addr::from_u128(d_->get_u128(row)); }
  void get_row_ids_for_value_range(ValueRange<Ipv6Addr> r, RowRange rows,
                                   std::vector<uint32_t>& out) const override {
    d_->row_ids_for_value_range(r.low.to_u128(), r.high.to_u128(), rows, out);
  }
  Ipv6Addr min_value() const override { return Ipv6Addr::from_u128(d_->min_value()); }
  Ipv6Addr max_value() const override { return Ipv6Addr::from_u128(d_->max_value()); }
  uint32_t num_vals() const override { return d_->num_vals(); }

 private:
  Decomp d_;
};

class CompactSpaceU64Accessor final : public ColumnValues<uint64_t> {
 public:
  explicit CompactSpaceU64Accessor(Decomp d) : d_(std::move(d)) {}
  ColumnValuesKind kind() const override { return ColumnValuesKind::CompactSpaceU64Accessor; }
  uint64_t get_val(uint32_t row) const override { return d_->get_code(row); }
  // Codes compare as codes; a bound past the 32-bit codes clamps (high) or
  // matches nothing (low).
  void get_row_ids_for_value_range(ValueRange<uint64_t> r, RowRange rows,
                                   std::vector<uint32_t>& out) const override {
    d_->row_ids_for_code_range(r.low, r.high, rows, out);
  }
  uint64_t min_value() const override {
    const auto& space = d_->compact_space();
    auto c = space.u128_to_compact(d_->min_value());
    if (c) return *c;
    // A damaged minimum outside the space: the first code above it.
    return c.error() < space.ranges().size() ? space.ranges()[c.error()].compact_start
                                             : space.amplitude();
  }
  uint64_t max_value() const override {
    const auto& space = d_->compact_space();
    auto c = space.u128_to_compact(d_->max_value());
    if (c) return *c;
    if (c.error() == 0) return 1;
    const CompactRange& r = space.ranges()[c.error() - 1];
    return r.compact_start + static_cast<uint32_t>(r.value_end - r.value_start);
  }
  uint32_t num_vals() const override { return d_->num_vals(); }

 private:
  Decomp d_;
};

IoResult<Decomp> open_block(OwnedBytes block) {
  std::span<const uint8_t> cur = block.as_slice();
  auto n = vint_read(cur);
  if (!n) return std::unexpected(n.error());
  if (cur.empty()) return io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  if (cur.front() != 1)
    return io_error(IoErrorKind::InvalidData, fmt::format("Unknown code `{}.`", cur.front()));
  auto d = CompactSpaceDecompressor::open(block.slice_from(block.len() - cur.size() + 1));
  if (!d) return std::unexpected(d.error());
  return std::make_shared<const CompactSpaceDecompressor>(std::move(*d));
}

}  // namespace

IoResult<std::shared_ptr<const ColumnValues<Ipv6Addr>>> open_u128_mapped(OwnedBytes block) {
  auto d = open_block(std::move(block));
  if (!d) return std::unexpected(d.error());
  return std::make_shared<const CompactSpaceIpColumn>(std::move(*d));
}

IoResult<std::shared_ptr<const ColumnValues<uint64_t>>> open_u128_as_compact_codes(
    OwnedBytes block) {
  auto d = open_block(std::move(block));
  if (!d) return std::unexpected(d.error());
  return std::make_shared<const CompactSpaceU64Accessor>(std::move(*d));
}

}  // namespace sorvane::columnar
