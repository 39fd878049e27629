// Column statistics: collection, header bytes and reading.
#include <algorithm>
#include <numeric>

#include "estimators.h"
#include "sorvane/columnar/column_values/u64_based.h"
#include "sorvane/common/vint.h"

namespace sorvane::columnar {

namespace detail {
uint64_t vint_len(uint64_t v) {
  uint64_t n = 1;
  while (v >= 128) {
    v >>= 7;
    ++n;
  }
  return n;
}
}  // namespace detail

using detail::vint_len;

uint64_t ColumnStats::num_bytes() const {
  return vint_len(min_value) + vint_len(gcd) + vint_len(amplitude()) + vint_len(num_rows);
}

void ColumnStats::append_to(std::vector<uint8_t>& out) const {
  vint_append(min_value, out);
  vint_append(gcd, out);
  vint_append(amplitude(), out);
  vint_append(num_rows, out);
}

IoResult<ColumnStats> ColumnStats::deserialize(std::span<const uint8_t>& cursor) {
  ColumnStats s;
  auto min = vint_read(cursor);
  if (!min) return std::unexpected(min.error());
  auto gcd = vint_read(cursor);
  if (!gcd) return std::unexpected(gcd.error());
  if (*gcd == 0) return io_error(IoErrorKind::InvalidData, "GCD of 0 is forbidden");
  auto amplitude = vint_read(cursor);
  if (!amplitude) return std::unexpected(amplitude.error());
  auto rows = vint_read(cursor);
  if (!rows) return std::unexpected(rows.error());
  s.min_value = *min;
  s.gcd = *gcd;
  s.max_value = *min + *amplitude * *gcd;
  s.num_rows = static_cast<uint32_t>(*rows);
  return s;
}

void StatsCollector::collect(uint64_t v) {
  if (count_ == 0) first_ = v;
  min_ = std::min(min_, v);
  max_ = std::max(max_, v);
  ++count_;
  const uint64_t d = v > first_ ? v - first_ : first_ - v;
  if (d == 0) return;
  if (gcd_ == 0) {
    gcd_ = d;
    gcd_divider_.emplace(d);
  } else if (gcd_ != 1 && gcd_divider_->divide(d) * gcd_ != d) {
    gcd_ = std::gcd(gcd_, d);
    gcd_divider_.emplace(gcd_);
  }
}

ColumnStats StatsCollector::stats() const {
  ColumnStats s;
  s.gcd = gcd_ == 0 ? 1 : gcd_;
  s.min_value = count_ == 0 ? 0 : min_;
  s.max_value = count_ == 0 ? 0 : max_;
  s.num_rows = count_;
  return s;
}

}  // namespace sorvane::columnar
