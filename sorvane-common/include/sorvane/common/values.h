#pragma once
// Two of the engine's value types that several components store and compare:
// DateTime (a signed 64-bit nanosecond timestamp, UTC) and Ipv6Addr (an
// IPv6 address; IPv4 addresses in their IPv6-mapped form). Both order like
// the numbers they stand for.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>

namespace sorvane {

struct DateTime {
  int64_t timestamp_nanos = 0;

  static constexpr DateTime from_timestamp_nanos(int64_t ns) { return DateTime{ns}; }
  constexpr int64_t into_timestamp_nanos() const { return timestamp_nanos; }
  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;
};

// The 16 bytes in network order; as a number, the unsigned 128-bit integer
// they spell most significant byte first, so byte order and numeric order
// agree.
struct Ipv6Addr {
  __extension__ typedef unsigned __int128 U128;

  std::array<uint8_t, 16> octets{};

  static constexpr Ipv6Addr from_u128(U128 v) {
    Ipv6Addr a;
    for (int i = 15; i >= 0; --i) {
      a.octets[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
      v >>= 8;
    }
    return a;
  }
  constexpr U128 to_u128() const {
    U128 v = 0;
    for (uint8_t b : octets) v = (v << 8) | b;
    return v;
  }
  friend constexpr auto operator<=>(const Ipv6Addr&, const Ipv6Addr&) = default;
};

}  // namespace sorvane
