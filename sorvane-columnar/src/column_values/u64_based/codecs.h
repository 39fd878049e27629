#pragma once
// The three u64 codecs as plain value types with an inline row decode, and
// TypedColumn, which turns one of them into a ColumnValues<T> with every
// batch operation written against the inline decode (no call per row).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "sorvane/bitpacker/bitpacker.h"
#include "sorvane/columnar/column_values/monotonic.h"
#include "sorvane/columnar/column_values/u64_based.h"

namespace sorvane::columnar::detail {

// Appends the rows of [start, min(end, num_rows)) whose code lies in
// [lo, hi]: the scan filter of the line-based codecs.
template <class Codec>
void scan_rows_for_codes(const Codec& c, uint64_t lo, uint64_t hi, RowRange rows,
                         std::vector<uint32_t>& out) {
  const uint32_t end = std::min(rows.end, c.stats.num_rows);
  for (uint32_t r = rows.start; r < end; ++r) {
    const uint64_t v = c.get(r);
    if (lo <= v && v <= hi) out.push_back(r);
  }
}

struct BitpackedCodec {
  static constexpr ColumnValuesKind kKind = ColumnValuesKind::Bitpacked;
  ColumnStats stats;
  bitpacker::BitUnpacker unpacker{0};
  OwnedBytes data;

  uint64_t get(uint32_t row) const {
    return stats.min_value + stats.gcd * unpacker.get(row, data.as_slice());
  }
  bool is_constant() const { return unpacker.bit_width() == 0; }
  // Replaces `out` with the matching rows.
  void row_ids_for_codes(uint64_t lo, uint64_t hi, RowRange rows,
                         std::vector<uint32_t>& out) const;
};

struct LinearCodec {
  static constexpr ColumnValuesKind kKind = ColumnValuesKind::Linear;
  ColumnStats stats;
  Line line;
  bitpacker::BitUnpacker unpacker{0};
  OwnedBytes data;

  uint64_t get(uint32_t row) const { return line.eval(row) + unpacker.get(row, data.as_slice()); }
  bool is_constant() const { return false; }
  void row_ids_for_codes(uint64_t lo, uint64_t hi, RowRange rows,
                         std::vector<uint32_t>& out) const {
    scan_rows_for_codes(*this, lo, hi, rows, out);
  }
};

struct BlockwiseBlock {
  Line line;
  bitpacker::BitUnpacker unpacker{0};
  uint64_t data_start = 0;  // byte offset of the block's residuals
};

struct BlockwiseLinearCodec {
  static constexpr ColumnValuesKind kKind = ColumnValuesKind::BlockwiseLinear;
  ColumnStats stats;
  std::shared_ptr<const std::vector<BlockwiseBlock>> blocks;
  OwnedBytes data;

  uint64_t get(uint32_t row) const {
    const uint32_t b = row >> 9;
    if (b >= blocks->size()) return stats.min_value;  // a row past num_vals
    const BlockwiseBlock& blk = (*blocks)[b];
    const uint32_t j = row & 511;
    const uint64_t r = blk.unpacker.get(j, data.as_slice().subspan(blk.data_start));
    return stats.min_value + stats.gcd * (blk.line.eval(j) + r);
  }
  bool is_constant() const { return false; }
  void row_ids_for_codes(uint64_t lo, uint64_t hi, RowRange rows,
                         std::vector<uint32_t>& out) const {
    scan_rows_for_codes(*this, lo, hi, rows, out);
  }
};

// Body parsers (the bytes after the codec byte); all checks happen here.
IoResult<BitpackedCodec> parse_bitpacked(OwnedBytes body);
IoResult<LinearCodec> parse_linear(OwnedBytes body);
IoResult<BlockwiseLinearCodec> parse_blockwise_linear(OwnedBytes body);

template <class Codec, class T>
class TypedColumn final : public ColumnValues<T> {
 public:
  explicit TypedColumn(Codec c) : c_(std::move(c)) {}

  ColumnValuesKind kind() const override { return Codec::kKind; }
  T get_val(uint32_t row) const override { return from_ordered_u64<T>(c_.get(row)); }

  void get_vals(std::span<const uint32_t> idx, std::span<T> out) const override {
    FX_ASSERT(idx.size() == out.size(), "as many indexes as outputs");
    gather_rows(idx, out, [this](uint32_t row) { return from_ordered_u64<T>(c_.get(row)); });
  }

  void get_vals_opt(std::span<const uint32_t> idx,
                    std::span<std::optional<T>> out) const override {
    FX_ASSERT(idx.size() == out.size(), "as many indexes as outputs");
    gather_rows(idx, out, [this](uint32_t row) { return from_ordered_u64<T>(c_.get(row)); });
  }

  void get_range(uint64_t start, std::span<T> out) const override {
    if (c_.is_constant()) {
      std::fill(out.begin(), out.end(), from_ordered_u64<T>(c_.stats.min_value));
      return;
    }
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = from_ordered_u64<T>(c_.get(static_cast<uint32_t>(start + i)));
  }

  void get_row_ids_for_value_range(ValueRange<T> range, RowRange rows,
                                   std::vector<uint32_t>& out) const override {
    const uint64_t lo = to_ordered_u64<T>(range.low);
    const uint64_t hi = to_ordered_u64<T>(range.high);
    if (lo > hi) {
      out.clear();
      return;
    }
    c_.row_ids_for_codes(lo, hi, rows, out);
  }

  T min_value() const override { return from_ordered_u64<T>(c_.stats.min_value); }
  T max_value() const override { return from_ordered_u64<T>(c_.stats.max_value); }
  uint32_t num_vals() const override { return c_.stats.num_rows; }

  std::unique_ptr<ValueIter<T>> iter() const override { return std::make_unique<Iter>(this); }

  const Codec& codec() const { return c_; }

 private:
  class Iter final : public ValueIter<T> {
   public:
    explicit Iter(const TypedColumn* col) : col_(col), end_(col->c_.stats.num_rows) {}
    std::optional<T> next() override {
      if (cur_ >= end_) return std::nullopt;
      return from_ordered_u64<T>(col_->c_.get(cur_++));
    }
    size_t remaining() const override { return end_ - cur_; }
    void skip(size_t n) override {
      cur_ = static_cast<uint32_t>(std::min<uint64_t>(end_, uint64_t{cur_} + n));
    }

   private:
    const TypedColumn* col_;
    uint32_t cur_ = 0;
    uint32_t end_;
  };

  Codec c_;
};

// Shared reading steps of the parsers.
IoResult<uint8_t> read_width_byte(std::span<const uint8_t>& cursor);

}  // namespace sorvane::columnar::detail
