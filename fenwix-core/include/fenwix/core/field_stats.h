// FieldStats: statistics of one column of one data file, and the JSON text
// of a file's map from Iceberg field id to FieldStats:
//   {"2":{"value_count":..,"null_count":..,"column_size":..[,"lower_bound_b64":".."][,"upper_bound_b64":".."]},"10":{...}}
// ids ascending numerically, absent bounds left out (never null or "").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace fenwix::core {

struct FieldStats {
  std::int64_t value_count = 0;  // nulls included
  std::int64_t null_count = 0;
  std::int64_t column_size = 0;  // bytes in the file
  // Bound bytes in standard base64 with padding (common/base64.h); absent
  // when no bound is known.
  std::optional<std::string> lower_bound_b64;
  std::optional<std::string> upper_bound_b64;
  bool operator==(const FieldStats&) const = default;
};

// Ordered by numeric field id, one entry per id.
using FieldStatsMap = std::map<std::int32_t, FieldStats>;

std::string write_field_stats_map_json(const FieldStatsMap& map);
// An absent map gives absent text.
std::optional<std::string> write_opt_field_stats_map_json(const std::optional<FieldStatsMap>& map);

// One record, object or array form: the three counts required (signed
// 64-bit integers), bounds missing or null read as absent, unknown members
// skipped, a repeated member rejected.
common::json::JsonResult<FieldStats> read_field_stats_json(common::json::Reader& r);
// The map at the reader's position: an object whose keys are decimal i32
// field ids ("-1", "0", "10"; no sign '+', no leading zeros) and whose values
// are records. A repeated id fails with "duplicate field id `{}`", a key that
// is no field id with "invalid field id `{}`".
common::json::JsonResult<FieldStatsMap> read_field_stats_map(common::json::Reader& r);
// The whole text is one map and nothing after it but blanks.
common::json::JsonResult<FieldStatsMap> read_field_stats_map_json(std::string_view text);

}  // namespace fenwix::core

namespace fenwix {
using core::FieldStats;
using core::FieldStatsMap;
}  // namespace fenwix
