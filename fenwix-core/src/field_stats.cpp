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

json::JsonResult<std::optional<std::string>> read_opt_string(json::Reader& r) {
  auto isnull = r.try_null();
  if (!isnull) return std::unexpected(std::move(isnull).error());
  if (*isnull) return std::optional<std::string>();
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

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
  FieldStats s;
  auto rec = json::RecordReader::begin(r, kShape);
  if (!rec) return std::unexpected(std::move(rec).error());
  while (true) {
    auto f = rec->next();
    if (!f) return std::unexpected(std::move(f).error());
    switch (*f) {
      case json::RecordReader::kEnd: return s;
      case 0: FX_JSON_ASSIGN(s.value_count, r.read_i64()); break;
      case 1: FX_JSON_ASSIGN(s.null_count, r.read_i64()); break;
      case 2: FX_JSON_ASSIGN(s.column_size, r.read_i64()); break;
      case 3: FX_JSON_ASSIGN(s.lower_bound_b64, read_opt_string(r)); break;
      case 4: FX_JSON_ASSIGN(s.upper_bound_b64, read_opt_string(r)); break;
    }
  }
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
  json::Reader r(text);
  auto m = read_field_stats_map(r);
  if (!m) return m;
  FX_JSON_TRY(r.finish());
  return m;
}

}  // namespace fenwix::core
