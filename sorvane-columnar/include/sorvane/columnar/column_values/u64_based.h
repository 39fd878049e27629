#pragma once
// Column values stored as u64 codes: the statistics header, the three codecs
// (bit-packed, linear, blockwise linear), their writer with its size
// estimators, and their loaders.
//
// Stored layout: one codec byte, then the codec body.
//   0 Bitpacked        stats; packed (v - min) / gcd
//   1 Linear           stats; VInt slope; VInt intercept; width byte;
//                      packed v_i - line(i)
//   2 BlockwiseLinear  stats; packed residuals of every block of 512 rows
//                      back to back (a full block is exactly 64*w bytes);
//                      per block VInt slope, VInt intercept, width byte;
//                      u32 LE length of that block metadata
// Stats: VInt min, VInt gcd, VInt (max - min) / gcd, VInt num_rows.
//
// Loaders never trust the bytes: widths, lengths and block metadata are all
// checked at load, so the reads after it cannot leave the buffer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sorvane/bitpacker/bitpacker.h"
#include "sorvane/common/byte_writer.h"
#include "sorvane/common/io_error.h"
#include "sorvane/common/owned_bytes.h"
#include "sorvane/columnar/column_values/column_values.h"

namespace sorvane::columnar {

enum class CodecType : uint8_t {
  Bitpacked = 0,
  Linear = 1,
  BlockwiseLinear = 2,
};

// The candidates of column values and of multivalued start offsets.
inline constexpr CodecType kColumnValuesCodecs[] = {CodecType::Bitpacked,
                                                    CodecType::BlockwiseLinear};
inline constexpr CodecType kStartOffsetCodecs[] = {CodecType::Bitpacked, CodecType::Linear};

struct ColumnStats {
  uint64_t gcd = 1;  // never 0
  uint64_t min_value = 0;
  uint64_t max_value = 0;
  uint32_t num_rows = 0;

  uint64_t amplitude() const { return (max_value - min_value) / gcd; }
  // The serialised size (the four VInt lengths).
  uint64_t num_bytes() const;
  void append_to(std::vector<uint8_t>& out) const;
  // Reads the header off the front of `cursor`. Errors: "Reach end of buffer
  // while reading VInt", "GCD of 0 is forbidden" (both InvalidData).
  static IoResult<ColumnStats> deserialize(std::span<const uint8_t>& cursor);
};

// A line through positions: slope is a signed 32.32 fixed-point number.
// eval(x) = intercept + ((x * slope) as i64 >> 32), all wrapping.
struct Line {
  uint64_t slope = 0;
  uint64_t intercept = 0;

  uint64_t eval(uint32_t x) const {
    const uint64_t p = slope * x;
    return intercept + static_cast<uint64_t>(static_cast<int64_t>(p) >> 32);
  }
  // The line through y_0 .. y_(n-1) (slope from the end points, intercept
  // by the smallest-offset rule); n <= 1 gives the zero line.
  static Line train(std::span<const uint64_t> ys);
};

// Statistics of a sequence in one pass.
class StatsCollector {
 public:
  void collect(uint64_t v);
  ColumnStats stats() const;

 private:
  uint64_t min_ = ~uint64_t{0};
  uint64_t max_ = 0;
  uint64_t first_ = 0;
  uint64_t gcd_ = 0;  // 0: not set yet
  std::optional<bitpacker::InvariantDivider> gcd_divider_;
  uint32_t count_ = 0;
};

// A sequence of values that can be walked from its start as often as
// needed; every walk yields the same values.
template <class T>
class ValueSource {
 public:
  virtual ~ValueSource() = default;
  // Calls `f` with consecutive runs of the values, in order, covering the
  // whole sequence once.
  virtual void for_each_run(const std::function<void(std::span<const T>)>& f) const = 0;
};

template <class T>
class SpanSource final : public ValueSource<T> {
 public:
  explicit SpanSource(std::span<const T> values) : values_(values) {}
  void for_each_run(const std::function<void(std::span<const T>)>& f) const override {
    if (!values_.empty()) f(values_);
  }

 private:
  std::span<const T> values_;
};

// The size estimate and encoder of one codec. Operations in this order:
// collect every value, finalize once, estimate, and serialize (only the
// chosen codec) with the values again.
class ColumnCodecEstimator {
 public:
  virtual ~ColumnCodecEstimator() = default;
  virtual void collect(uint64_t value) = 0;
  virtual void finalize() = 0;
  // The encoded body's size in bytes, or none when the codec cannot be used.
  virtual std::optional<uint64_t> estimate(const ColumnStats& stats) const = 0;
  // Writes the codec body (not the codec byte).
  virtual IoResult<void> serialize(const ColumnStats& stats, const ValueSource<uint64_t>& values,
                                   ByteWriter& out) const = 0;

  static std::unique_ptr<ColumnCodecEstimator> create(CodecType type);
};

// Writes one u64 value block (codec byte and body) with the candidate whose
// estimate is smallest, the earlier on equal estimates. No estimate at all:
// InvalidData "No available applicable codec.". Output errors are returned
// as they come.
IoResult<void> serialize_u64_based_column_values(const ValueSource<uint64_t>& values,
                                                 std::span<const CodecType> candidates,
                                                 ByteWriter& out);
inline IoResult<void> write_u64_values(const ValueSource<uint64_t>& values,
                                       std::span<const CodecType> candidates, ByteWriter& out) {
  return serialize_u64_based_column_values(values, candidates, out);
}

// Readers. T is one of uint64_t (raw codes), int64_t, double, bool,
// DateTime and uint32_t (row offsets); values are decoded from their codes
// (monotonic.h).
//
// A whole u64 value block: a missing codec byte or one above 2 is
// InvalidData "Failed to read codec type".
template <class T>
IoResult<std::shared_ptr<const ColumnValues<T>>> load_u64_based_column_values(OwnedBytes bytes);

// One codec's body (the bytes after the codec byte).
template <class T>
IoResult<std::shared_ptr<const ColumnValues<T>>> open_bitpacked_values(OwnedBytes body);
template <class T>
IoResult<std::shared_ptr<const ColumnValues<T>>> open_linear_values(OwnedBytes body);
template <class T>
IoResult<std::shared_ptr<const ColumnValues<T>>> open_blockwise_linear_values(OwnedBytes body);

}  // namespace sorvane::columnar
