#pragma once
// ByteCount: a number of bytes shown in decimal units (powers of 1000) with
// two decimals: 512 B, 1.50 KB, 1000.00 KB (999999: the unit is chosen
// before rounding), 18446.74 PB.
#include <cstdint>
#include <string>

namespace sorvane {

struct ByteCount {
  uint64_t bytes = 0;
  std::string to_string() const;
  bool operator==(const ByteCount&) const = default;
};

}  // namespace sorvane
