#include "sorvane/common/datetime.h"

namespace sorvane {

namespace {
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
}  // namespace

int64_t datetime_to_unix_nanos(int32_t year, uint32_t day_of_year, uint32_t hour, uint32_t minute,
                               uint32_t second, uint32_t nanosecond, int32_t offset_hours,
                               int32_t offset_minutes, int32_t offset_seconds) {
  // Days from 0001-01-01 to 1 January of `year`; floor division keeps the
  // leap-year count right for years before 1.
  const int64_t y = static_cast<int64_t>(year) - 1;
  const int64_t days_before_year = y * 365 + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400);
  const int64_t days = days_before_year + static_cast<int64_t>(day_of_year) - 1 - 719162;
  // The rest in wrapping 64-bit arithmetic.
  const auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
  uint64_t secs = u(days) * 86400u + u(static_cast<int64_t>(hour) - offset_hours) * 3600u +
                  u(static_cast<int64_t>(minute) - offset_minutes) * 60u +
                  u(static_cast<int64_t>(second) - offset_seconds);
  return static_cast<int64_t>(secs * 1000000000u + nanosecond);
}

}  // namespace sorvane
