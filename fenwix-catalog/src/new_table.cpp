// New table metadata and the loaded-table view.
#include "fenwix/catalog/new_table.h"

#include <algorithm>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "fenwix/catalog/statistics_file.h"
#include "fenwix/core/partition.h"
#include "fenwix/core/spellings.h"
#include "value_util.h"

namespace fenwix::catalog {

namespace json = common::json;

namespace {

json::Value::Object obj() { return {}; }

json::Value u(std::uint64_t v) { return json::Value(v); }

std::string new_uuid_v4() {
  std::random_device rd;
  std::uint8_t b[16];
  for (int i = 0; i < 16; i += 4) {
    auto v = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

json::Value schema_field(std::uint64_t id, const std::string& name, const std::string& type,
                         bool required) {
  auto o = obj();
  o["id"] = u(id);
  o["name"] = json::Value(name);
  o["required"] = json::Value(required);
  o["type"] = json::Value(type);
  return json::Value(std::move(o));
}

json::Value spec(std::uint64_t id, json::Value::Array fields) {
  auto o = obj();
  o["spec-id"] = u(id);
  o["fields"] = json::Value(std::move(fields));
  return json::Value(std::move(o));
}

// Integer members of generic values that fit a signed 64-bit value.
std::optional<std::int64_t> as_i64(const json::Value* v) {
  if (!v) return std::nullopt;
  return detail::int_of(*v);
}

const json::Value* member(const json::Value::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

}  // namespace

std::string vector_column_type(std::uint32_t dim, Precision precision) {
  std::uint64_t elem = precision == Precision::F32 ? 4 : precision == Precision::F16 ? 2 : 1;
  return fmt::format("fixed[{}]", std::uint64_t{dim} * elem);
}

Result<IcebergMetadata> new_table_metadata(const std::string& location,
                                           const core::VectorStoragePolicy& policy,
                                           std::uint8_t format_version,
                                           const std::optional<std::string>& partition_column_type,
                                           const std::vector<core::PartitionDef>& partition_fields,
                                           std::span<const TableColumn> columns) {
  // No Iceberg reader accepts a version above 3.
  if (format_version > 3) return fail(CoreError::unsupported_format_version(format_version));

  IcebergMetadata m;
  auto& p = m.properties;
  const auto& col = policy.column_name;
  p["fenwix.format-version"] = "1";
  p["fenwix.vector-column"] = col;
  p["fenwix.vector-dim"] = std::to_string(policy.dim);
  p["fenwix.vector-metric"] = std::string(core::property_text(policy.metric));
  p["fenwix.vector-precision"] = std::string(core::property_text(policy.precision));
  if (policy.hnsw_m) p["fenwix.hnsw-m"] = std::to_string(*policy.hnsw_m);
  if (policy.hnsw_ef_construction)
    p["fenwix.hnsw-ef-construction"] = std::to_string(*policy.hnsw_ef_construction);
  if (policy.pre_normalize) p["fenwix.pre-normalize"] = "true";
  if (const auto& model = policy.embedding_model) {
    p["fenwix.embedding-model"] = model->version ? fmt::format("{}@{}", model->name, *model->version) : model->name;
    if (model->dim) p["fenwix.embedding-model-dim"] = std::to_string(*model->dim);
    if (model->metric)
      p["fenwix.embedding-model-metric"] = std::string(core::property_text(*model->metric));
  }
  if (policy.modality)
    p[fmt::format("fenwix.modality-{}", col)] = std::string(core::modality_text(*policy.modality));
  if (policy.partition_by) p["fenwix.partition-by"] = *policy.partition_by;

  // The partition columns: (column, transform, type).
  struct Part {
    std::string column, transform, type;
  };
  std::vector<Part> parts;
  if (!partition_fields.empty()) {
    for (const auto& d : partition_fields) parts.push_back({d.column, d.transform, d.column_type});
  } else if (policy.partition_by) {
    parts.push_back({*policy.partition_by, "identity", partition_column_type.value_or("string")});
  }

  json::Value::Array fields;
  std::vector<std::pair<std::string, std::uint64_t>> ids;  // column name -> field id
  auto id_of = [&](const std::string& name) -> std::optional<std::uint64_t> {
    for (const auto& [n, id] : ids)
      if (n == name) return id;
    return std::nullopt;
  };
  json::Value::Array spec_fields;
  if (!columns.empty()) {
    // Field ids equal the data files' Parquet field ids (1-based positions).
    for (const auto& c : columns) {
      ids.emplace_back(c.name, ids.size() + 1);
      fields.push_back(schema_field(ids.size(), c.name, c.type, c.required));
    }
    if (policy.keep_raw_for_reranking && !id_of(col)) {
      ids.emplace_back(col, ids.size() + 1);
      fields.push_back(schema_field(ids.size(), col, vector_column_type(policy.dim, policy.precision),
                                    false));
    }
  }
  // Two partition fields may share a source column (day(ts) and bucket(ts)):
  // the column is listed once and the later field gets a name of its own, as
  // a schema or spec with repeated names is invalid for every reader.
  std::vector<std::string> names;
  auto unique_name = [&](const Part& part) {
    std::string name = part.column;
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      std::string suffix;
      for (char ch : part.transform) {
        bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (alnum) suffix.push_back(ch);
        else if (!suffix.empty() && suffix.back() != '_') suffix.push_back('_');
      }
      while (!suffix.empty() && suffix.back() == '_') suffix.pop_back();
      std::string base = fmt::format("{}_{}", part.column, suffix.empty() ? "part" : suffix);
      name = base;
      for (int n = 2; std::find(names.begin(), names.end(), name) != names.end(); ++n)
        name = fmt::format("{}_{}", base, n);
    }
    names.push_back(name);
    return name;
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A transform the writer cannot compute would file rows under values
    // other readers compute differently: the table is not created.
    std::string source_type = parts[i].type;
    for (const auto& c : columns)
      if (c.name == parts[i].column) source_type = c.type;
    if (auto why = core::unsupported_partition_transform(
            core::PartitionDef{parts[i].column, parts[i].transform, source_type}))
      return fail(CoreError::invalid_argument(std::move(*why)));
    std::uint64_t source_id;
    if (auto id = id_of(parts[i].column)) {
      source_id = *id;
    } else {
      ids.emplace_back(parts[i].column, ids.size() + 1);
      source_id = ids.size();
      fields.push_back(schema_field(source_id, parts[i].column, parts[i].type, false));
    }
    auto f = obj();
    f["name"] = json::Value(unique_name(parts[i]));
    f["transform"] = json::Value(parts[i].transform);
    f["source-id"] = u(source_id);
    f["field-id"] = u(1000 + i);
    spec_fields.push_back(json::Value(std::move(f)));
  }

  auto schema = obj();
  schema["schema-id"] = u(0);
  schema["type"] = json::Value(std::string("struct"));
  auto field_count = static_cast<std::int32_t>(fields.size());
  schema["fields"] = json::Value(std::move(fields));
  m.schemas.push_back(json::Value(std::move(schema)));
  m.partition_specs.push_back(spec(0, {}));
  if (!parts.empty()) {
    m.partition_specs.push_back(spec(1, std::move(spec_fields)));
    m.default_spec_id = 1;
    m.last_partition_id = 999 + static_cast<std::int32_t>(parts.size());
  } else {
    m.default_spec_id = 0;
    m.last_partition_id = 999;
  }
  m.last_column_id = field_count;

  m.format_version = format_version > 2 ? format_version : 2;
  m.table_uuid = new_uuid_v4();
  m.location = location;
  m.last_updated_ms = now_ms();
  m.current_schema_id = 0;
  auto order = obj();
  order["order-id"] = u(0);
  order["fields"] = json::Value(json::Value::Array{});
  m.sort_orders.push_back(json::Value(std::move(order)));
  m.default_sort_order_id = 0;
  return m;
}

LoadedTable current_schema_and_spec(const IcebergMetadata& m) {
  LoadedTable t;
  t.current_snapshot_id = m.current_snapshot_id;
  t.table_uuid = m.table_uuid;
  t.location = m.location;
  t.properties = m.properties;
  t.format_version = m.format_version;
  t.last_column_id = m.last_column_id;

  if (const auto* snap = m.current_snapshot_id ? m.find_snapshot(*m.current_snapshot_id) : nullptr) {
    if (auto it = snap->summary.find(kStatisticsPathSummaryKey); it != snap->summary.end())
      t.statistics_path = it->second;
  }
  // Tables written before the summary named the file list it here.
  if (m.current_snapshot_id && !t.statistics_path)
    for (auto it = m.statistics.rbegin(); it != m.statistics.rend(); ++it)
      if (it->snapshot_id == *m.current_snapshot_id) {
        t.statistics_path = it->statistics_path;
        break;
      }

  for (const auto& s : m.schemas) {
    const auto* o = s.as_object();
    if (!o || as_i64(member(*o, "schema-id")) != std::optional<std::int64_t>(m.current_schema_id))
      continue;
    if (const auto* fv = member(*o, "fields"); fv && fv->as_array()) {
      for (const auto& f : *fv->as_array()) {
        const auto* fo = f.as_object();
        if (!fo) continue;
        auto id = as_i64(member(*fo, "id"));
        const auto* name = member(*fo, "name");
        if (!id || !name || !name->as_string()) continue;
        IcebergField field;
        field.id = static_cast<std::int32_t>(static_cast<std::uint32_t>(*id));
        field.name = *name->as_string();
        if (const auto* req = member(*fo, "required"))
          if (const auto* b = std::get_if<bool>(&req->data)) field.required = *b;
        if (const auto* type = member(*fo, "type"))
          field.type = type->as_string() ? *type->as_string() : json::to_string(*type);
        else
          field.type = "null";
        if (const auto* d = member(*fo, "initial-default"); d && !d->is_null())
          field.initial_default = *d;
        if (const auto* d = member(*fo, "write-default"); d && !d->is_null())
          field.write_default = *d;
        t.schema_fields.push_back(std::move(field));
      }
    }
    break;
  }

  for (const auto& s : m.partition_specs) {
    const auto* o = s.as_object();
    if (!o) continue;
    auto id = as_i64(member(*o, "spec-id"));
    if (id != std::optional<std::int64_t>(m.default_spec_id)) continue;
    const auto* fv = member(*o, "fields");
    if (!fv || !fv->as_array()) break;
    PartitionSpec ps;
    ps.spec_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(*id));
    for (const auto& f : *fv->as_array()) {
      const auto* fo = f.as_object();
      if (!fo) continue;
      auto source = as_i64(member(*fo, "source-id"));
      auto field_id = as_i64(member(*fo, "field-id"));
      const auto* name = member(*fo, "name");
      if (!source || !field_id || !name || !name->as_string()) continue;
      PartitionField pf;
      pf.name = *name->as_string();
      const auto* tr = member(*fo, "transform");
      pf.transform = tr && tr->as_string() ? *tr->as_string() : "identity";
      pf.source_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(*source));
      pf.field_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(*field_id));
      pf.source_type = "string";
      for (const auto& sf : t.schema_fields)
        if (sf.id == pf.source_id) {
          pf.source_type = sf.type;
          break;
        }
      ps.fields.push_back(std::move(pf));
    }
    if (!ps.fields.empty()) t.partition_spec = std::move(ps);
    break;
  }
  return t;
}

}  // namespace fenwix::catalog
