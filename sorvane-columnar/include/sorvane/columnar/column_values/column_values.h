#pragma once
// ColumnValues<T>: the read interface of every column's values.
//
// Implementations are immutable after construction and shared by
// std::shared_ptr; all operations are read-only and may run on any number of
// threads at once. Rows are u32 positions 0 .. num_vals()-1; reading a row at
// or past num_vals() is the caller's error (it never reads outside the
// column's bytes, but the value is unspecified).
//
// Value ranges are inclusive and compared in the order of the value's
// ordered u64 code (see monotonic.h): for f64 that is the total order on bit
// patterns (-0.0 just below +0.0). A range with low above high matches
// nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/panic.h"

namespace sorvane::columnar {

// An inclusive range of values.
template <class T>
struct ValueRange {
  T low;
  T high;
};

// A half-open range of rows.
struct RowRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

namespace detail {

// out[i] = get(indexes[i]), four rows a step so that the reads can overlap.
// The caller has checked that the spans have equal lengths.
template <class Out, class Get>
inline void gather_rows(std::span<const uint32_t> indexes, std::span<Out> out, const Get& get) {
  size_t i = 0;
  for (; i + 4 <= indexes.size(); i += 4) {
    out[i] = get(indexes[i]);
    out[i + 1] = get(indexes[i + 1]);
    out[i + 2] = get(indexes[i + 2]);
    out[i + 3] = get(indexes[i + 3]);
  }
  for (; i < indexes.size(); ++i) out[i] = get(indexes[i]);
}

}  // namespace detail

// What concrete object stands behind a ColumnValues (the type identity used
// to get back to a reader's own type).
enum class ColumnValuesKind : uint8_t {
  Bitpacked,
  Linear,
  BlockwiseLinear,
  CompactSpace,
  CompactSpaceU64Accessor,
  Mapped,
  Other,
};

// A heap-allocated iterator over a column's values, owned by the caller;
// it borrows the column it reads, which must outlive it.
template <class T>
class ValueIter {
 public:
  virtual ~ValueIter() = default;
  virtual std::optional<T> next() = 0;
  // The exact number of values still to come.
  virtual size_t remaining() const = 0;
  // Drops the next n values (fewer when fewer remain).
  virtual void skip(size_t n) = 0;
};

template <class T>
class ColumnValues {
 public:
  virtual ~ColumnValues() = default;

  virtual ColumnValuesKind kind() const = 0;

  virtual T get_val(uint32_t row) const = 0;

  // output[i] = get_val(indexes[i]). The spans must have equal lengths
  // (a panic "as many indexes as outputs" otherwise, nothing written).
  virtual void get_vals(std::span<const uint32_t> indexes, std::span<T> output) const {
    FX_ASSERT(indexes.size() == output.size(), "as many indexes as outputs");
    detail::gather_rows(indexes, output, [this](uint32_t row) { return get_val(row); });
  }

  // As get_vals, every slot written as present: which rows have no value
  // is the column index's business.
  virtual void get_vals_opt(std::span<const uint32_t> indexes,
                            std::span<std::optional<T>> output) const {
    FX_ASSERT(indexes.size() == output.size(), "as many indexes as outputs");
    detail::gather_rows(indexes, output, [this](uint32_t row) { return get_val(row); });
  }

  // output[i] = get_val(start + i), the row computed in 32 bits.
  virtual void get_range(uint64_t start, std::span<T> output) const {
    for (size_t i = 0; i < output.size(); ++i)
      output[i] = get_val(static_cast<uint32_t>(start + i));
  }

  // Leaves in `row_ids_out` exactly the rows r of `row_range` (clamped to
  // num_vals()), ascending, whose value lies in `value_range`. Callers clear
  // the vector first; implementations may append to it or replace it.
  virtual void get_row_ids_for_value_range(ValueRange<T> value_range, RowRange row_range,
                                           std::vector<uint32_t>& row_ids_out) const = 0;

  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual uint32_t num_vals() const = 0;

  virtual std::unique_ptr<ValueIter<T>> iter() const;
};

// The iterator of a column that reads row by row through get_val.
template <class T>
class RowValueIter final : public ValueIter<T> {
 public:
  explicit RowValueIter(const ColumnValues<T>* col) : col_(col), end_(col->num_vals()) {}
  std::optional<T> next() override {
    if (cur_ >= end_) return std::nullopt;
    return col_->get_val(cur_++);
  }
  size_t remaining() const override { return end_ - cur_; }
  void skip(size_t n) override {
    cur_ = static_cast<uint32_t>(std::min<size_t>(end_, static_cast<size_t>(cur_) + n));
  }

 private:
  const ColumnValues<T>* col_;
  uint32_t cur_ = 0;
  uint32_t end_;
};

template <class T>
std::unique_ptr<ValueIter<T>> ColumnValues<T>::iter() const {
  return std::make_unique<RowValueIter<T>>(this);
}

// All values of a column, in row order (tests and small columns).
template <class T>
std::vector<T> collect_values(const ColumnValues<T>& col) {
  std::vector<T> out;
  out.reserve(col.num_vals());
  auto it = col.iter();
  while (auto v = it->next()) out.push_back(*v);
  return out;
}

}  // namespace sorvane::columnar
