#pragma once
// The engine's date value: a signed 64-bit count of nanoseconds since
// 1970-01-01T00:00:00 UTC.
#include <cstdint>

namespace sorvane {

// A calendar date-time (proleptic Gregorian year, day of the year 1..366,
// time of day, nanosecond) at a UTC offset given as signed hours, minutes
// and seconds, to the engine's date value. Arithmetic wraps on overflow
// (never undefined); years of any sign are handled.
int64_t datetime_to_unix_nanos(int32_t year, uint32_t day_of_year, uint32_t hour, uint32_t minute,
                               uint32_t second, uint32_t nanosecond, int32_t offset_hours,
                               int32_t offset_minutes, int32_t offset_seconds);

}  // namespace sorvane
