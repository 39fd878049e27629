// Data and delete manifests.
#include "fenwix/catalog/manifest.h"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/json.h"
#include "common/log.h"
#include "common/panic.h"
#include "fenwix/catalog/deletion_vectors.h"
#include "fenwix/core/field_stats.h"
#include "integer_text.h"
#include "value_util.h"

namespace fenwix::catalog {
namespace {

#include "manifest_schemas.inc"

namespace json = common::json;

constexpr std::string_view kPartitionPlaceholder =
    R"({"type": "record", "name": "r102", "fields": []})";

std::string_view partition_avro_type(std::string_view source_type) {
  if (source_type == "int" || source_type == "integer") return "int";
  if (source_type == "long") return "long";
  return "string";
}

using core::FieldStats;
using StatsMap = core::FieldStatsMap;

// The statistics map keyed by field id (ascending), or none when the text
// does not parse: statistics are optional for readers, so bad ones are left
// out rather than failing the commit.
std::optional<StatsMap> parse_stats(std::string_view text) {
  auto m = core::read_field_stats_map_json(text);
  if (!m) return std::nullopt;
  return std::move(*m);
}

void write_count_map(const std::optional<StatsMap>& stats,
                     std::int64_t FieldStats::*member, Bytes& out) {
  if (!stats || stats->empty()) {
    out.push_back(0x00);
    return;
  }
  out.push_back(0x02);
  avro_write_long(static_cast<std::int64_t>(stats->size()), out);
  for (const auto& [id, s] : *stats) {
    avro_write_long(id, out);
    avro_write_long(s.*member, out);
  }
  out.push_back(0x00);
}

void write_bound_map(const std::optional<StatsMap>& stats,
                     std::optional<std::string> FieldStats::*member, Bytes& out) {
  std::vector<std::pair<std::int32_t, std::string>> items;
  if (stats)
    for (const auto& [id, s] : *stats)
      if (const auto& text = s.*member)
        if (auto bytes = common::base64_decode(*text)) items.emplace_back(id, std::move(*bytes));
  if (items.empty()) {
    out.push_back(0x00);
    return;
  }
  out.push_back(0x02);
  avro_write_long(static_cast<std::int64_t>(items.size()), out);
  for (const auto& [id, bytes] : items) {
    avro_write_long(id, out);
    avro_write_string(bytes, out);
  }
  out.push_back(0x00);
}

std::string format_float(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return fmt::format("{}", v);
}

// A radius JSON can carry, else none with the warning callers rely on.
std::optional<float> finite_radius(const std::optional<float>& r, const std::string& what) {
  if (!r || std::isfinite(*r)) return r;
  FX_LOG_WARN("fenwix_catalog::avro_manifest",
              "dropping non-finite radius ({}) for {}: cannot round-trip through JSON key_metadata",
              format_float(*r), what);
  return std::nullopt;
}

// The fields array of the partition spec the manifest is written with, as the format
// wants it in "partition-spec"; the caller's text when it names no such partition spec.
std::string manifest_spec_fields(std::string_view specs_json, std::int32_t spec_id) {
  auto v = json::parse(specs_json);
  if (!v) return std::string(specs_json);
  const auto* list = v->as_array();
  if (!list) return std::string(specs_json);
  for (const auto& s : *list) {
    const auto* o = s.as_object();
    if (!o) continue;
    auto id = o->find("spec-id");
    auto fields = o->find("fields");
    if (id == o->end() || fields == o->end() || !fields->second.as_array()) continue;
    const auto* u = std::get_if<std::uint64_t>(&id->second.data);
    if (u && static_cast<std::int64_t>(*u) == spec_id) return json::to_string(fields->second);
  }
  return std::string(specs_json);
}

// The fields every manifest entry starts with: status ADDED, the snapshot
// id, the data and file sequence numbers (all written, none inherited), the
// content kind, the file's path and its format.
// status: 0 EXISTING, 1 ADDED (written as zig-zag longs 0x00 and 0x02).
void write_entry_head(std::int64_t snapshot_id, std::int64_t sequence_number,
                      std::uint8_t content, std::string_view path, std::string_view format,
                      Bytes& r, bool existing = false) {
  r.push_back(existing ? 0x00 : 0x02);
  r.push_back(0x02);
  avro_write_long(snapshot_id, r);
  r.push_back(0x02);
  avro_write_long(sequence_number, r);
  r.push_back(0x02);
  avro_write_long(sequence_number, r);
  r.push_back(content);
  avro_write_string(path, r);
  avro_write_string(format, r);
}

}  // namespace

void encode_partition_part(std::optional<std::string_view> part, std::string_view source_type,
                           Bytes& out) {
  auto t = partition_avro_type(source_type);
  if (!part || (part->empty() && t != "string")) {
    out.push_back(0x00);
    return;
  }
  if (t == "string") {
    out.push_back(0x02);
    avro_write_string(*part, out);
    return;
  }
  std::optional<std::int64_t> v;
  if (t == "int") {
    if (auto i = detail::parse_integer<std::int32_t>(*part)) v = *i;
  } else {
    v = detail::parse_integer<std::int64_t>(*part);
  }
  if (!v) {
    out.push_back(0x00);
    return;
  }
  out.push_back(0x02);
  avro_write_long(*v, out);
}

std::string manifest_entry_schema(const std::optional<PartitionSpec>& spec) {
  std::string record;
  json::Writer w(record);
  w.begin_object();
  w.key("type");
  w.string("record");
  w.key("name");
  w.string("r102");
  w.key("fields");
  w.begin_array();
  if (spec) {
    for (const auto& f : spec->fields) {
      w.begin_object();
      w.key("name");
      w.string(make_avro_name(f.name));
      w.key("type");
      w.begin_array();
      w.string("null");
      w.string(partition_avro_type(f.source_type));
      w.end_array();
      w.key("default");
      w.null();
      w.key("field-id");
      w.integer(f.field_id);
      w.end_object();
    }
  }
  w.end_array();
  w.end_object();
  std::string schema(kManifestEntrySchema);
  schema.replace(schema.find(kPartitionPlaceholder), kPartitionPlaceholder.size(), record);
  return schema;
}

namespace {

// The "schema-id" of a schema's JSON text, as the manifest metadata names it
// ("0" when the text has none).
std::string schema_id_of(std::string_view schema_json) {
  if (auto v = common::json::parse(schema_json); v && v->as_object()) {
    auto it = v->as_object()->find("schema-id");
    if (it != v->as_object()->end())
      if (auto id = detail::int_of(it->second)) return std::to_string(*id);
  }
  return "0";
}

}  // namespace

Bytes write_data_manifest(std::span<const DataFileEntry> entries, std::int64_t snapshot_id,
                          std::int64_t sequence_number, std::string_view schema_json,
                          std::string_view partition_specs_json, std::uint8_t format_version,
                          const std::optional<PartitionSpec>& spec) {
  std::vector<Bytes> records;
  records.reserve(entries.size());
  for (const auto& e : entries) {
    std::optional<StatsMap> stats;
    if (e.column_stats) stats = parse_stats(*e.column_stats);

    Bytes r;
    // A file an earlier snapshot committed (an Overwrite or Replace that
    // keeps it) stays EXISTING with its own snapshot id and sequence number:
    // renumbering it would stop older equality deletes from applying to it.
    const bool existing = is_committed_entry(e);
    write_entry_head(existing ? *e.snapshot_id : snapshot_id,
                     existing ? e.sequence_number : sequence_number, 0x00 /* content DATA */,
                     e.file_path, "PARQUET", r, existing);
    if (spec && !spec->fields.empty()) {
      for (std::size_t i = 0; i < spec->fields.size(); ++i) {
        const auto part = e.partition_part(i);
        auto before = r.size();
        encode_partition_part(part, spec->fields[i].source_type, r);
        // A value the field's integer type cannot hold is written as null,
        // which files the rows under the null partition for other readers.
        if (part && !part->empty() && r.size() == before + 1 && r.back() == 0x00)
          FX_LOG_WARN("fenwix_catalog::avro_manifest",
                      "fenwix: partition value '{}' of {} is not a valid {} for field {}; "
                      "written as null",
                      *part, e.file_path, spec->fields[i].source_type, spec->fields[i].name);
      }
    }
    avro_write_long(static_cast<std::int64_t>(e.record_count), r);
    avro_write_long(static_cast<std::int64_t>(e.file_size_in_bytes), r);
    write_count_map(stats, &FieldStats::column_size, r);
    write_count_map(stats, &FieldStats::value_count, r);
    write_count_map(stats, &FieldStats::null_count, r);
    r.push_back(0x00);  // nan_value_counts
    write_bound_map(stats, &FieldStats::lower_bound_b64, r);
    write_bound_map(stats, &FieldStats::upper_bound_b64, r);

    FenwixEntryExt ext = e.extension();
    ext.radius = finite_radius(ext.radius, e.file_path);
    for (auto& x : ext.extra_vector_indexes)
      x.radius = finite_radius(x.radius, fmt::format("{} col={}", e.file_path, x.column));
    r.push_back(0x02);
    avro_write_string(encode_ext(ext), r);

    r.push_back(0x00);  // split_offsets
    r.push_back(0x00);  // equality_ids
    r.push_back(0x00);  // sort_order_id
    if (e.first_row_id) {
      r.push_back(0x02);
      avro_write_long(*e.first_row_id, r);
    } else {
      r.push_back(0x00);
    }
    records.push_back(std::move(r));
  }
  return write_data_manifest_records(records, schema_json, partition_specs_json, format_version,
                                     spec);
}

Bytes write_data_manifest_records(std::span<const Bytes> records, std::string_view schema_json,
                                  std::string_view partition_specs_json, std::uint8_t format_version,
                                  const std::optional<PartitionSpec>& spec) {
  std::int32_t spec_id = spec ? spec->spec_id : 0;
  auto str = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  AvroMetaPair pairs[] = {
      {"schema", str(schema_json)},
      {"schema-id", str(schema_id_of(schema_json))},
      {"partition-spec", str(manifest_spec_fields(partition_specs_json, spec_id))},
      {"partition-spec-id", str(std::to_string(spec_id))},
      {"format-version", str(format_version > 2 ? "3" : "2")},
      {"content", str("data")},
  };
  return write_avro_container(manifest_entry_schema(spec), pairs, records);
}

Result<std::optional<std::vector<Bytes>>> existing_entry_records(
    std::span<const std::uint8_t> manifest, const ManifestInheritance& inherit,
    const std::optional<PartitionSpec>& spec) {
  using None = std::optional<std::vector<Bytes>>;
  FX_ASSIGN_OR_RETURN(AvroContainer c, read_avro_container(manifest));
  // Only a manifest written with the entry schema this table's writer uses
  // now, under the same partition spec: its records then mean the same in
  // the merged manifest.
  if (c.schema_text != manifest_entry_schema(spec)) return None{};
  const Bytes* spec_id = c.meta("partition-spec-id");
  const std::string want = std::to_string(spec ? spec->spec_id : 0);
  if (!spec_id || std::string_view(reinterpret_cast<const char*>(spec_id->data()), spec_id->size()) != want)
    return None{};
  FX_ASSIGN_OR_RETURN(AvroSchema schema, AvroSchema::parse(c.schema_text));
  const AvroNode& root = schema.root();
  std::vector<Bytes> out;
  out.reserve(c.records.size());
  for (auto& rec : c.records) {
    if (!rec.is_record() || rec.children.size() < 5 || rec.names[0] != "status" ||
        rec.names[1] != "snapshot_id" || rec.names[2] != "sequence_number" ||
        rec.names[3] != "file_sequence_number")
      return None{};
    AvroValue& status = rec.children[0];
    if (status.type != AvroType::Int) return None{};
    if (status.integer == 2) continue;  // DELETED: not part of the snapshot
    status.integer = 0;                 // EXISTING
    // Values the entry inherited become its own: the merged manifest's list
    // record says something else.
    auto own = [](AvroValue& u, std::optional<std::int64_t> inherited) {
      if (u.type != AvroType::Union || u.children.size() != 1) return false;
      if (u.children[0].type == AvroType::Long) return true;
      if (!inherited) return false;
      u.branch = 1;
      u.children[0] = AvroValue{};
      u.children[0].type = AvroType::Long;
      u.children[0].integer = *inherited;
      return true;
    };
    const auto seq = rec.children[2].type == AvroType::Union && !rec.children[2].children.empty() &&
                             rec.children[2].children[0].type == AvroType::Long
                         ? std::optional(rec.children[2].children[0].integer)
                         : inherit.sequence_number;
    if (!own(rec.children[1], inherit.snapshot_id) || !own(rec.children[2], inherit.sequence_number) ||
        !own(rec.children[3], seq) || rec.children[2].children[0].integer <= 0)
      return None{};
    Bytes r;
    FX_TRY(avro_encode_value(root, rec, r));
    out.push_back(std::move(r));
  }
  return std::optional(std::move(out));
}

std::vector<PartitionFieldSummary> summarize_partitions(std::span<const DataFileEntry> entries,
                                                        const std::optional<PartitionSpec>& spec) {
  std::vector<PartitionFieldSummary> out;
  if (!spec) return out;
  for (std::size_t i = 0; i < spec->fields.size(); ++i) {
    const std::string_view type = partition_avro_type(spec->fields[i].source_type);
    PartitionFieldSummary sum;
    sum.contains_nan = false;
    std::optional<std::int64_t> lo_i, hi_i;
    std::optional<std::string_view> lo_s, hi_s;
    for (const auto& e : entries) {
      const auto given = e.partition_part(i);
      if (!given || (given->empty() && type != "string")) {
        sum.contains_null = true;
        continue;
      }
      const std::string_view part = *given;
      if (type == "string") {
        if (!lo_s || part < *lo_s) lo_s = part;
        if (!hi_s || part > *hi_s) hi_s = part;
        continue;
      }
      std::optional<std::int64_t> v;
      if (type == "int") {
        if (auto x = detail::parse_integer<std::int32_t>(part)) v = *x;
      } else {
        v = detail::parse_integer<std::int64_t>(part);
      }
      if (!v) {
        sum.contains_null = true;  // written as null
        continue;
      }
      if (!lo_i || *v < *lo_i) lo_i = *v;
      if (!hi_i || *v > *hi_i) hi_i = *v;
    }
    auto le = [&](std::int64_t v) {
      const int width = type == "int" ? 4 : 8;
      Bytes b;
      for (int k = 0; k < width; ++k)
        b.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * k)));
      return b;
    };
    if (lo_s) {
      sum.lower_bound = Bytes(lo_s->begin(), lo_s->end());
      sum.upper_bound = Bytes(hi_s->begin(), hi_s->end());
    } else if (lo_i) {
      sum.lower_bound = le(*lo_i);
      sum.upper_bound = le(*hi_i);
    }
    out.push_back(std::move(sum));
  }
  return out;
}

Bytes write_delete_manifest(std::span<const EqualityDeleteFile> files, std::int64_t snapshot_id,
                            std::int64_t sequence_number, std::int32_t spec_id,
                            std::string_view schema_json, std::uint8_t format_version) {
  std::vector<Bytes> records;
  for (const auto& f : files) {
    Bytes r;
    write_entry_head(snapshot_id, sequence_number, 0x04 /* content EQUALITY_DELETES */,
                     f.file_path, f.file_format, r);
    avro_write_long(static_cast<std::int64_t>(f.record_count), r);
    avro_write_long(static_cast<std::int64_t>(f.file_size_in_bytes), r);
    for (int i = 0; i < 8; ++i) r.push_back(0x00);
    r.push_back(0x02);
    if (!f.equality_ids.empty()) {
      avro_write_long(static_cast<std::int64_t>(f.equality_ids.size()), r);
      for (auto id : f.equality_ids) avro_write_long(id, r);
    }
    r.push_back(0x00);
    r.push_back(0x00);  // sort_order_id
    r.push_back(0x00);  // first_row_id
    records.push_back(std::move(r));
  }
  auto str = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  AvroMetaPair pairs[] = {
      {"schema", str(schema_json)},
      {"schema-id", str(schema_id_of(schema_json))},
      {"partition-spec", str("[]")},
      {"partition-spec-id", str(std::to_string(spec_id))},
      {"format-version", str(format_version > 2 ? "3" : "2")},
      {"content", str("deletes")},
  };
  return write_avro_container(kManifestEntrySchema, pairs, records);
}

Bytes write_deletion_vector_manifest(std::span<const DeletionVectorFile> files,
                                     std::int64_t snapshot_id, std::int64_t sequence_number,
                                     std::string_view schema_json,
                                     std::string_view partition_specs_json,
                                     const std::optional<PartitionSpec>& spec) {
  // The position-delete column "file_path" (a reserved field id): bounding it
  // to the data file lets readers index the vector by path.
  constexpr std::int64_t kDeletePathFieldId = 2147483546;
  std::vector<Bytes> records;
  for (const auto& f : files) {
    Bytes r;
    const bool existing = f.snapshot_id.has_value();
    write_entry_head(existing ? *f.snapshot_id : snapshot_id,
                     existing ? f.sequence_number : sequence_number, 0x02 /* content POSITION_DELETES */,
                     f.file_path, "PUFFIN", r, existing);
    if (spec && !spec->fields.empty()) {
      DataFileEntry partition;
      partition.partition_value = f.partition_value;
      partition.partition_empty_parts = f.partition_empty_parts;
      for (std::size_t i = 0; i < spec->fields.size(); ++i)
        encode_partition_part(partition.partition_part(i), spec->fields[i].source_type, r);
    }
    avro_write_long(static_cast<std::int64_t>(f.record_count), r);
    avro_write_long(static_cast<std::int64_t>(f.file_size_in_bytes), r);
    for (int i = 0; i < 4; ++i) r.push_back(0x00);  // column, value, null and NaN counts
    for (int bound = 0; bound < 2; ++bound) {       // lower and upper bounds
      r.push_back(0x02);
      avro_write_long(1, r);
      avro_write_long(kDeletePathFieldId, r);
      avro_write_string(f.referenced_data_file, r);
      r.push_back(0x00);
    }
    for (int i = 0; i < 5; ++i) r.push_back(0x00);  // key_metadata .. first_row_id
    r.push_back(0x02);
    avro_write_string(f.referenced_data_file, r);
    r.push_back(0x02);
    avro_write_long(f.content_offset, r);
    r.push_back(0x02);
    avro_write_long(f.content_size_in_bytes, r);
    records.push_back(std::move(r));
  }
  std::string schema = manifest_entry_schema(spec);
  constexpr std::string_view kLast = R"("field-id": 142})";
  const auto last = schema.find(kLast);
  FX_ASSERT(last != std::string::npos, "the manifest entry schema lost its first_row_id field");
  schema.insert(last + kLast.size(),
                R"(,
        {"name": "referenced_data_file", "type": ["null", "string"], "default": null, "field-id": 143},
        {"name": "content_offset", "type": ["null", "long"], "default": null, "field-id": 144},
        {"name": "content_size_in_bytes", "type": ["null", "long"], "default": null, "field-id": 145})");
  const std::int32_t spec_id = spec ? spec->spec_id : 0;
  auto str = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  AvroMetaPair pairs[] = {
      {"schema", str(schema_json)},
      {"schema-id", str(schema_id_of(schema_json))},
      {"partition-spec", str(manifest_spec_fields(partition_specs_json, spec_id))},
      {"partition-spec-id", str(std::to_string(spec_id))},
      {"format-version", str("3")},
      {"content", str("deletes")},
  };
  return write_avro_container(schema, pairs, records);
}

}  // namespace fenwix::catalog
