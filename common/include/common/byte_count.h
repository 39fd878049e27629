// A byte count given in an environment variable, such as a cache budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

// Decimal digits only; nullopt for an empty text, any other character or a
// value past 2^64 - 1, so each caller decides what a bad setting falls back to.
inline std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace common
