#include "fenwix/core/partition.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

namespace fenwix::core {

namespace {

// Digits, nothing else, within u64.
std::optional<std::uint64_t> parse_digits(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// "+"? digits, nothing else, within u64.
std::optional<std::uint64_t> parse_width(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  return parse_digits(t);
}

// [+-]? digits, nothing else, within i64.
std::optional<std::int64_t> parse_i64(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  const auto digits = parse_digits(t);
  if (!digits) return std::nullopt;
  const std::uint64_t mag = *digits;
  constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
  if (negative) {
    if (mag > kMinMag) return std::nullopt;
    return mag == kMinMag ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  }
  if (mag >= kMinMag) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

// The first `w` Unicode scalar values of `value` (counted by UTF-8 lead bytes).
std::string first_chars(std::string_view value, std::uint64_t w) {
  std::uint64_t chars = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto b = static_cast<unsigned char>(value[i]);
    if ((b & 0xC0) != 0x80) {
      if (chars == w) return std::string(value.substr(0, i));
      ++chars;
    }
  }
  return std::string(value);
}

bool is_integer_type(std::string_view t) { return t == "int" || t == "long" || t == "integer"; }

// The width of a truncation text, or none when `t` is no truncation.
std::optional<std::uint64_t> truncate_width(std::string_view t) {
  if (t.size() < 11 || !t.starts_with("truncate[") || t.back() != ']') return std::nullopt;
  return parse_width(t.substr(9, t.size() - 10));
}

}  // namespace

std::optional<std::string> unsupported_partition_transform(const PartitionDef& def) {
  const bool known_type = def.column_type == "string" || is_integer_type(def.column_type);
  const auto width = truncate_width(def.transform);
  const bool known_transform = def.transform == "identity" || (width && *width > 0);
  if (known_type && known_transform) return std::nullopt;
  return "partition transform '" + def.transform + "' of " + def.column_type + " column '" +
         def.column + "' is not supported: partition values are computed for identity and " +
         "truncate[W] (W >= 1) of string, int and long columns";
}

std::string PartitionDef::apply_transform(std::string_view value) const {
  const auto width = truncate_width(transform);
  if (!width) return std::string(value);
  const std::uint64_t w = *width;

  if (is_integer_type(column_type)) {
    if (value.empty()) return std::string();
    if (const auto v = parse_i64(value)) {
      // Width 0 has no multiple to round to: the value stays as it is.
      if (w == 0) return std::to_string(*v);
      // Round toward negative infinity in unsigned arithmetic; a result below
      // INT64_MIN (near it, or for widths above 2^63) keeps the text rule.
      if (*v >= 0) {
        const std::uint64_t u = static_cast<std::uint64_t>(*v);
        return std::to_string(u - u % w);
      }
      const std::uint64_t mag = 0 - static_cast<std::uint64_t>(*v);
      const std::uint64_t r = (w - mag % w) % w;
      const std::uint64_t headroom =
          static_cast<std::uint64_t>(*v) - static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
      if (r <= headroom) return std::to_string(*v - static_cast<std::int64_t>(r));
    }
  }
  return first_chars(value, w);
}

std::string EmbeddingModelInfo::qualified_name() const {
  if (!version) return name;
  return name + "@" + *version;
}

EmbeddingModelInfo split_model_qualified_name(std::string_view text) {
  EmbeddingModelInfo m;
  const auto at = text.find('@');
  if (at == std::string_view::npos) {
    m.name = std::string(text);
  } else {
    m.name = std::string(text.substr(0, at));
    m.version = std::string(text.substr(at + 1));
  }
  return m;
}

}  // namespace fenwix::core
