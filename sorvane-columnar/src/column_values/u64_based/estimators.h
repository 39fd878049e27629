#pragma once
// The estimators (and serializers) of the three u64 codecs.
#include <cstdint>
#include <optional>
#include <vector>

#include "sorvane/columnar/column_values/u64_based.h"

namespace sorvane::columnar::detail {

class BitpackedEstimator final : public ColumnCodecEstimator {
 public:
  void collect(uint64_t) override {}
  void finalize() override {}
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override;
  IoResult<void> serialize(const ColumnStats& stats, const ValueSource<uint64_t>& values,
                           ByteWriter& out) const override;
};

// Trains one line on the first 512 values; no estimate for fewer.
class LinearEstimator final : public ColumnCodecEstimator {
 public:
  static constexpr size_t kSampleLen = 512;
  LinearEstimator() { sample_.reserve(kSampleLen); }
  void collect(uint64_t value) override;
  void finalize() override;
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override;
  IoResult<void> serialize(const ColumnStats& stats, const ValueSource<uint64_t>& values,
                           ByteWriter& out) const override;

 private:
  void record(uint64_t value);
  std::vector<uint64_t> sample_;
  std::optional<Line> line_;
  uint32_t row_id_ = 0;
  uint64_t min_deviation_ = ~uint64_t{0};
  uint64_t max_deviation_ = 0;
};

// One line per block of 512 values; the estimate is made on raw values and
// credits the gcd afterwards.
class BlockwiseLinearEstimator final : public ColumnCodecEstimator {
 public:
  static constexpr size_t kBlockLen = 512;
  BlockwiseLinearEstimator() { block_.reserve(kBlockLen); }
  void collect(uint64_t value) override;
  void finalize() override;
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override;
  IoResult<void> serialize(const ColumnStats& stats, const ValueSource<uint64_t>& values,
                           ByteWriter& out) const override;

 private:
  void flush_block_estimate();
  std::vector<uint64_t> block_;
  uint64_t values_num_bytes_ = 0;
  uint64_t meta_num_bytes_ = 0;
};

uint64_t vint_len(uint64_t v);

}  // namespace sorvane::columnar::detail
