#include "fenwix/core/field_stats.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace fenwix::core {

namespace json = common::json;

std::string write_field_stats_map_json(const FieldStatsMap& map) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [id, s] : map) {
    w.key(std::to_string(id));
    w.begin_object();
    w.key("value_count");
    w.integer(s.value_count);
    w.key("null_count");
    w.integer(s.null_count);
    w.key("column_size");
    w.integer(s.column_size);
    if (s.lower_bound_b64) {
      w.key("lower_bound_b64");
      w.string(*s.lower_bound_b64);
    }
    if (s.upper_bound_b64) {
      w.key("upper_bound_b64");
      w.string(*s.upper_bound_b64);
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

std::optional<std::string> write_opt_field_stats_map_json(const std::optional<FieldStatsMap>& map) {
  if (!map) return std::nullopt;
  return write_field_stats_map_json(*map);
}

namespace {

constexpr std::array<std::string_view, 5> kFields = {"value_count", "null_count", "column_size",
                                                     "lower_bound_b64", "upper_bound_b64"};
const json::RecordShape kShape{"FieldStats", kFields, 0b111, 3};

// Decimal i32 text as the writer produces it: optional '-', no '+', no
// leading zeros ("0" itself excepted), no "-0".
std::optional<std::int32_t> parse_field_id(std::string_view t) {
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0') || t == "-0") return std::nullopt;
  std::int32_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

json::JsonResult<FieldStats> read_field_stats_json(json::Reader& r) {
  const auto field = [&r](FieldStats& s, std::size_t f) -> json::JsonStatus {
    switch (f) {
      case 0: FX_JSON_ASSIGN(s.value_count, r.read_i64()); break;
      case 1: FX_JSON_ASSIGN(s.null_count, r.read_i64()); break;
      case 2: FX_JSON_ASSIGN(s.column_size, r.read_i64()); break;
      case 3: FX_JSON_ASSIGN(s.lower_bound_b64, json::read_nullable_string(r)); break;
      case 4: FX_JSON_ASSIGN(s.upper_bound_b64, json::read_nullable_string(r)); break;
    }
    return {};
  };
  return json::read_record<FieldStats>(r, kShape, field);
}

json::JsonResult<FieldStatsMap> read_field_stats_map(json::Reader& r) {
  FieldStatsMap map;
  FX_JSON_TRY(r.begin_object("a map of field ids to FieldStats"));
  std::string_view key;
  while (true) {
    auto more = r.next_member(key);
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return map;
    const auto id = parse_field_id(key);
    if (!id) return std::unexpected(r.error(fmt::format("invalid field id `{}`", key)));
    if (map.contains(*id)) return std::unexpected(r.error(fmt::format("duplicate field id `{}`", *id)));
    auto s = read_field_stats_json(r);
    if (!s) return std::unexpected(std::move(s).error());
    map.emplace(*id, std::move(*s));
  }
}

json::JsonResult<FieldStatsMap> read_field_stats_map_json(std::string_view text) {
  return json::read_document(text, read_field_stats_map);
}

}  // namespace fenwix::core
