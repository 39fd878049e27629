#pragma once
// The order-preserving u64 codes of the column value types: a < b exactly
// when to_ordered_u64(a) < to_ordered_u64(b). Codecs store and compare codes;
// typed columns convert on the way in and out.
//
//   u64        unchanged
//   i64        bits xor 2^63            (DateTime: its timestamp, as i64)
//   f64        sign clear: bits xor 2^63; sign set: all bits inverted
//   bool       false 0, true 1; read back as code != 0
//   u32        zero-extended; read back as the low 32 bits (row offsets)
#include <bit>
#include <cstdint>

#include "sorvane/common/values.h"

namespace sorvane::columnar {

template <class T>
struct Monotonic;

template <>
struct Monotonic<uint64_t> {
  static constexpr uint64_t to_u64(uint64_t v) { return v; }
  static constexpr uint64_t from_u64(uint64_t c) { return c; }
};

template <>
struct Monotonic<int64_t> {
  static constexpr uint64_t to_u64(int64_t v) {
    return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
  }
  static constexpr int64_t from_u64(uint64_t c) {
    return static_cast<int64_t>(c ^ (uint64_t{1} << 63));
  }
};

template <>
struct Monotonic<double> {
  static constexpr uint64_t to_u64(double v) {
    const uint64_t b = std::bit_cast<uint64_t>(v);
    return (b >> 63) ? ~b : b ^ (uint64_t{1} << 63);
  }
  static constexpr double from_u64(uint64_t c) {
    return std::bit_cast<double>((c >> 63) ? c ^ (uint64_t{1} << 63) : ~c);
  }
};

template <>
struct Monotonic<bool> {
  static constexpr uint64_t to_u64(bool v) { return v ? 1 : 0; }
  static constexpr bool from_u64(uint64_t c) { return c != 0; }
};

template <>
struct Monotonic<DateTime> {
  static constexpr uint64_t to_u64(DateTime v) {
    return Monotonic<int64_t>::to_u64(v.timestamp_nanos);
  }
  static constexpr DateTime from_u64(uint64_t c) {
    return DateTime::from_timestamp_nanos(Monotonic<int64_t>::from_u64(c));
  }
};

template <>
struct Monotonic<uint32_t> {
  static constexpr uint64_t to_u64(uint32_t v) { return v; }
  static constexpr uint32_t from_u64(uint64_t c) { return static_cast<uint32_t>(c); }
};

template <class T>
constexpr uint64_t to_ordered_u64(T v) {
  return Monotonic<T>::to_u64(v);
}
template <class T>
constexpr T from_ordered_u64(uint64_t c) {
  return Monotonic<T>::from_u64(c);
}

}  // namespace sorvane::columnar
