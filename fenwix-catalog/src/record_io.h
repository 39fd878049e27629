// Reading Iceberg metadata records on the shared JSON pull reader: object
// form with exact keys (a repeated known key fails before its value is read,
// unknown members are captured so they can be written back, required keys
// are checked after the closing brace) and positional array form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/json.h"
#include "fenwix/catalog/snapshot.h"

namespace fenwix::catalog::detail {

namespace json = common::json;

struct RecordDef {
  std::string_view name;                  // type name, for messages
  std::span<const std::string_view> keys;  // declaration order
  std::uint64_t required = 0;             // bit i: key i is required in the object form
};

// `read_field(i)` reads key i's value at the reader's position.
// `short_array(n)` is called when the array form ends after n values; it
// returns an error to refuse, or success to leave the rest at defaults.
template <class ReadField, class ShortArray>
json::JsonStatus read_record(json::Reader& r, const RecordDef& def, ExtraMembers& extra,
                             ReadField&& read_field, ShortArray&& short_array) {
  std::string expected = fmt::format("struct {}", def.name);
  auto kind = r.peek();
  if (kind == json::Kind::Array) {
    FX_JSON_TRY(r.begin_array(expected));
    std::size_t n = 0;
    for (; n < def.keys.size(); ++n) {
      auto more = r.next_element();
      if (!more) return json::fail(more.error());
      if (!*more) return short_array(n);
      FX_JSON_TRY(read_field(n));
    }
    auto more = r.next_element();
    if (!more) return json::fail(more.error());
    if (*more) return json::fail(r.error("trailing characters"));
    return {};
  }
  FX_JSON_TRY(r.begin_object(expected));
  std::uint64_t seen = 0;
  std::string_view key;
  while (true) {
    auto more = r.next_member(key);
    if (!more) return json::fail(more.error());
    if (!*more) break;
    std::size_t i = 0;
    while (i < def.keys.size() && def.keys[i] != key) ++i;
    if (i == def.keys.size()) {
      std::string k(key);
      auto v = r.read_value();
      if (!v) return json::fail(v.error());
      extra.insert_or_assign(std::move(k), std::move(*v));
      continue;
    }
    if (seen & (std::uint64_t{1} << i))
      return json::fail(r.error(fmt::format("duplicate field `{}`", def.keys[i])));
    seen |= std::uint64_t{1} << i;
    FX_JSON_TRY(read_field(i));
  }
  std::size_t close = r.offset() > 0 ? r.offset() - 1 : 0;
  for (std::size_t i = 0; i < def.keys.size(); ++i)
    if ((def.required >> i & 1u) && !(seen >> i & 1u))
      return json::fail(r.error_at(close, fmt::format("missing field `{}`", def.keys[i])));
  return {};
}

// The usual short-array rule: shorter than `required` values fails with
// "invalid length n, expected struct X with K elements".
inline auto short_array_rule(json::Reader& r, const RecordDef& def, std::size_t required) {
  return [&r, &def, required](std::size_t n) -> json::JsonStatus {
    if (n >= required) return {};
    return json::fail(r.invalid_length(
        n, fmt::format("struct {} with {} elements", def.name, def.keys.size())));
  };
}

// Value helpers: assign a read result or return its error.
template <class T, class R>
json::JsonStatus assign(T& dst, R&& result) {
  if (!result) return json::fail(std::move(result).error());
  dst = std::move(*result);
  return {};
}

// Integer readers as plain callables, for json::read_nullable.
inline constexpr auto read_i32 = [](json::Reader& r) { return r.read_i32(); };
inline constexpr auto read_i64 = [](json::Reader& r) { return r.read_i64(); };
inline constexpr auto read_u32 = [](json::Reader& r) { return r.read_u32(); };
inline constexpr auto read_u64 = [](json::Reader& r) { return r.read_u64(); };

// An object read into `out`, each member's value with `read(reader)` (a
// repeated key keeps the last value).
template <class Map, class F>
json::JsonStatus read_map(json::Reader& r, Map& out, F&& read) {
  FX_JSON_TRY(r.begin_object());
  std::string_view key;
  while (true) {
    auto more = r.next_member(key);
    if (!more) return json::fail(more.error());
    if (!*more) return {};
    std::string k(key);
    auto v = read(r);
    if (!v) return json::fail(v.error());
    out.insert_or_assign(std::move(k), std::move(*v));
  }
}

// A text -> text object.
inline json::JsonStatus read_string_map(json::Reader& r, StringMap& out) {
  return read_map(r, out, [](json::Reader& rr) { return rr.read_string(); });
}

// Writes the captured unknown members (after the known ones).
inline void write_extra(json::Writer& w, const ExtraMembers& extra) {
  for (const auto& [k, v] : extra) {
    w.key(k);
    w.value(v);
  }
}

}  // namespace fenwix::catalog::detail
