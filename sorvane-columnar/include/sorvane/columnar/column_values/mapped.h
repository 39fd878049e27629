#pragma once
// Views that present one column under another value type. A view holds a
// shared reference to its inner column and keeps it alive; reads go row by
// row through the inner column and convert; value-range filters convert the
// bounds and ask the inner column.
//
// Code views (the merge reads every numerical, boolean and date column as
// its ordered u64 codes): bool, i64, DateTime, f64 -> u64.
//
// Coercion views (a numerical column seen as another numerical type):
//   i64 -> f64, u64 -> f64   nearest double of the value;
//   u64 -> i64, i64 -> u64   the same 64 bits. The caller only makes these
//                            when every value fits the target type (u64
//                            max_value at most 2^63 - 1; i64 min_value not
//                            negative).
// Bounds are mapped so that exactly the rows whose value lies in the asked
// range match: a low bound is rounded up and a high bound down to the inner
// type, bounds beyond the inner type's values are clamped or empty the
// range, and a NaN bound matches nothing.
#include <cstdint>
#include <memory>

#include "sorvane/columnar/column_values/column_values.h"
#include "sorvane/common/values.h"

namespace sorvane::columnar {

std::shared_ptr<const ColumnValues<uint64_t>> to_u64_code_view(
    std::shared_ptr<const ColumnValues<bool>> inner);
std::shared_ptr<const ColumnValues<uint64_t>> to_u64_code_view(
    std::shared_ptr<const ColumnValues<int64_t>> inner);
std::shared_ptr<const ColumnValues<uint64_t>> to_u64_code_view(
    std::shared_ptr<const ColumnValues<DateTime>> inner);
std::shared_ptr<const ColumnValues<uint64_t>> to_u64_code_view(
    std::shared_ptr<const ColumnValues<double>> inner);
// u64 columns are their own codes: the same column comes back.
std::shared_ptr<const ColumnValues<uint64_t>> to_u64_code_view(
    std::shared_ptr<const ColumnValues<uint64_t>> inner);

std::shared_ptr<const ColumnValues<double>> coerce_i64_to_f64(
    std::shared_ptr<const ColumnValues<int64_t>> inner);
std::shared_ptr<const ColumnValues<double>> coerce_u64_to_f64(
    std::shared_ptr<const ColumnValues<uint64_t>> inner);
std::shared_ptr<const ColumnValues<int64_t>> coerce_u64_to_i64(
    std::shared_ptr<const ColumnValues<uint64_t>> inner);
std::shared_ptr<const ColumnValues<uint64_t>> coerce_i64_to_u64(
    std::shared_ptr<const ColumnValues<int64_t>> inner);

}  // namespace sorvane::columnar
