// The table metadata document: strict reader and exact pretty writer.
#include "fenwix/catalog/metadata.h"

#include <algorithm>

#include "record_io.h"
#include "value_util.h"

namespace fenwix::catalog {

namespace json = common::json;
using detail::assign;

namespace {

constexpr std::string_view kKeys[] = {
    "format-version",  "table-uuid",         "location",       "last-sequence-number",
    "next-row-id",     "last-updated-ms",    "last-column-id", "schemas",
    "current-schema-id", "partition-specs",  "default-spec-id", "last-partition-id",
    "properties",      "current-snapshot-id", "snapshots",     "snapshot-log",
    "metadata-log",    "sort-orders",        "default-sort-order-id", "refs",
    "statistics",      "partition-statistics"};
// format-version, table-uuid, location, last-updated-ms.
constexpr detail::RecordDef kDef{"IcebergMetadata", kKeys, 0b100111};

json::JsonStatus read_value_list(json::Reader& r, std::vector<json::Value>& out) {
  out.clear();
  return json::read_array(r, "a sequence", [&](json::Reader& rr) -> json::JsonStatus {
    auto v = rr.read_value();
    if (!v) return json::fail(v.error());
    out.push_back(std::move(*v));
    return {};
  });
}

}  // namespace

json::JsonResult<IcebergMetadata> IcebergMetadata::deserialize(json::Reader& r) {
  IcebergMetadata m;
  auto field = [&](std::size_t i) -> json::JsonStatus {
    switch (i) {
      case 0: return assign(m.format_version, r.read_i32());
      case 1: return assign(m.table_uuid, r.read_string());
      case 2: return assign(m.location, r.read_string());
      case 3: return assign(m.last_sequence_number, r.read_i64());
      case 4: return assign(m.next_row_id, r.read_i64());
      case 5: return assign(m.last_updated_ms, r.read_i64());
      case 6: return assign(m.last_column_id, r.read_i32());
      case 7: return read_value_list(r, m.schemas);
      case 8: return assign(m.current_schema_id, r.read_i32());
      case 9: return read_value_list(r, m.partition_specs);
      case 10: return assign(m.default_spec_id, r.read_i32());
      case 11: return assign(m.last_partition_id, r.read_i32());
      case 12: m.properties.clear(); return detail::read_string_map(r, m.properties);
      case 13: return assign(m.current_snapshot_id, json::read_nullable(r, detail::read_i64));
      case 14: return assign(m.snapshots, read_snapshot_list(r));
      case 15: return read_value_list(r, m.snapshot_log);
      case 16: return read_value_list(r, m.metadata_log);
      case 17: return read_value_list(r, m.sort_orders);
      case 18: return assign(m.default_sort_order_id, r.read_i32());
      case 19:
        m.refs.clear();
        return detail::read_map(r, m.refs, [](json::Reader& rr) { return rr.read_value(); });
      case 20: return assign(m.statistics, read_statistics_ref_list(r));
      default: return assign(m.partition_statistics, read_partition_stats_ref_list(r));
    }
  };
  // Positional form: the first, second, third and sixth values are required;
  // the error names the position of the first one missing.
  auto short_array = [&](std::size_t n) -> json::JsonStatus {
    if (n >= 6) return {};
    return json::fail(r.invalid_length(n < 3 ? n : 5, "struct IcebergMetadata with 22 elements"));
  };
  FX_JSON_TRY(detail::read_record(r, kDef, m.extra, field, short_array));
  return m;
}

const IcebergSnapshot* IcebergMetadata::find_snapshot(std::int64_t snapshot_id) const {
  for (const auto& s : snapshots)
    if (s.snapshot_id == snapshot_id) return &s;
  return nullptr;
}

Result<IcebergMetadata> parse_metadata_json(std::string_view text) {
  auto m = json::read_document(text, IcebergMetadata::deserialize);
  if (!m) return fail(CoreError::json(std::move(m).error()));
  return std::move(*m);
}

Status check_loaded_metadata(const IcebergMetadata& m) {
  if (m.format_version > 3 || m.format_version < 1)
    return fail(CoreError::unsupported_format_version(
        static_cast<std::uint16_t>(std::clamp(m.format_version, 0, 65535))));
  if (!detail::current_schema_of(m))
    return fail(CoreError::catalog("current schema not found in metadata"));
  return {};
}

Result<IcebergMetadata> parse_metadata_json(std::span<const std::uint8_t> bytes) {
  return parse_metadata_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> write_metadata_json(const IcebergMetadata& m) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  auto value_list = [&](std::string_view key, const std::vector<json::Value>& list) {
    w.key(key);
    w.begin_array();
    for (const auto& v : list) w.value(v);
    w.end_array();
  };
  w.begin_object();
  w.key("format-version");
  w.integer(m.format_version);
  w.key("table-uuid");
  w.string(m.table_uuid);
  w.key("location");
  w.string(m.location);
  w.key("last-sequence-number");
  w.integer(m.last_sequence_number);
  // Row lineage is a version 3 field; version 2 readers refuse no member,
  // but the format leaves it out there.
  if (m.format_version >= 3) {
    w.key("next-row-id");
    w.integer(m.next_row_id);
  }
  w.key("last-updated-ms");
  w.integer(m.last_updated_ms);
  w.key("last-column-id");
  w.integer(m.last_column_id);
  value_list("schemas", m.schemas);
  w.key("current-schema-id");
  w.integer(m.current_schema_id);
  value_list("partition-specs", m.partition_specs);
  w.key("default-spec-id");
  w.integer(m.default_spec_id);
  w.key("last-partition-id");
  w.integer(m.last_partition_id);
  w.key("properties");
  w.begin_object();
  for (const auto& [k, v] : m.properties) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  w.key("current-snapshot-id");
  if (m.current_snapshot_id) w.integer(*m.current_snapshot_id);
  else w.null();
  w.key("snapshots");
  w.begin_array();
  for (const auto& s : m.snapshots) write_snapshot(w, s);
  w.end_array();
  value_list("snapshot-log", m.snapshot_log);
  value_list("metadata-log", m.metadata_log);
  value_list("sort-orders", m.sort_orders);
  w.key("default-sort-order-id");
  w.integer(m.default_sort_order_id);
  w.key("refs");
  w.begin_object();
  for (const auto& [k, v] : m.refs) {
    w.key(k);
    w.value(v);
  }
  w.end_object();
  if (!m.statistics.empty()) {
    w.key("statistics");
    w.begin_array();
    for (const auto& s : m.statistics) write_statistics_ref(w, s);
    w.end_array();
  }
  if (!m.partition_statistics.empty()) {
    w.key("partition-statistics");
    w.begin_array();
    for (const auto& s : m.partition_statistics) write_partition_stats_ref(w, s);
    w.end_array();
  }
  detail::write_extra(w, m.extra);
  w.end_object();
  return out;
}

}  // namespace fenwix::catalog
