// Integers given as text (partition values, equality-delete values): an
// optional '+', decimal digits, nothing else, within the type's range.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace fenwix::catalog::detail {

template <class T>
std::optional<T> parse_integer(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace fenwix::catalog::detail
