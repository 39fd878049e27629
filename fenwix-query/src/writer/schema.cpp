#include "fenwix/query/writer/schema.h"

#include <fmt/format.h>


namespace fenwix::query {
namespace {

using common::json::Value;

Value id_value(std::int32_t id) { return Value(static_cast<std::int64_t>(id)); }

Value field_object(std::int32_t id, const std::string& name, bool required, Value type) {
  Value::Object o;
  o["id"] = id_value(id);
  o["name"] = Value(name);
  o["required"] = Value(required);
  o["type"] = std::move(type);
  return Value(std::move(o));
}

const arrow::Field* find_child(const arrow::FieldVector& children, std::string_view a,
                               std::string_view b) {
  for (const auto& c : children)
    if (c->name() == a || c->name() == b) return c.get();
  return nullptr;
}

Value list_object(const arrow::Field& element, std::int32_t& next_id) {
  const std::int32_t element_id = ++next_id;
  Value element_type = arrow_type_to_iceberg_type(*element.type(), next_id);
  Value::Object o;
  o["type"] = Value(std::string("list"));
  o["element-id"] = id_value(element_id);
  o["element"] = std::move(element_type);
  o["element-required"] = Value(!element.nullable());
  return Value(std::move(o));
}

}  // namespace

const arrow::Field* find_arrow_child_keys_field(const arrow::FieldVector& children) {
  return find_child(children, "key", "keys");
}

const arrow::Field* find_arrow_child_value_field(const arrow::FieldVector& children) {
  return find_child(children, "value", "values");
}

Value::Array arrow_fields_to_schema_json(const arrow::FieldVector& fields, std::int32_t& next_id) {
  Value::Array out;
  for (const auto& f : fields) {
    const std::int32_t id = ++next_id;
    Value type = arrow_type_to_iceberg_type(*f->type(), next_id);
    out.push_back(field_object(id, f->name(), !f->nullable(), std::move(type)));
  }
  return out;
}

Value arrow_type_to_iceberg_type(const arrow::DataType& type, std::int32_t& next_id) {
  using T = arrow::Type;
  const auto name = [](const char* s) { return Value(std::string(s)); };
  switch (type.id()) {
    case T::BOOL: return name("boolean");
    case T::INT8:
    case T::INT16:
    case T::INT32:
    case T::UINT8:
    case T::UINT16: return name("int");
    case T::INT64:
    case T::UINT32:
    case T::UINT64: return name("long");
    case T::HALF_FLOAT:
    case T::FLOAT: return name("float");
    case T::DOUBLE: return name("double");
    case T::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      return name(ts.timezone().empty() ? "timestamp" : "timestamptz");
    }
    case T::DATE32:
    case T::DATE64: return name("date");
    case T::TIME32:
    case T::TIME64: return name("time");
    case T::FIXED_SIZE_BINARY:
      return Value(fmt::format("fixed[{}]",
                               static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width()));
    case T::STRING:
    case T::LARGE_STRING:
    case T::STRING_VIEW: return name("string");
    case T::LIST:
    case T::LIST_VIEW:
    case T::FIXED_SIZE_LIST:
    case T::LARGE_LIST: return list_object(*type.field(0), next_id);
    case T::STRUCT: {
      Value::Object o;
      o["type"] = name("struct");
      o["fields"] = Value(arrow_fields_to_schema_json(type.fields(), next_id));
      return Value(std::move(o));
    }
    case T::DECIMAL128:
    case T::DECIMAL256: {
      const auto& d = static_cast<const arrow::DecimalType&>(type);
      return Value(fmt::format("decimal({}, {})", d.precision(), d.scale()));
    }
    case T::MAP: {
      const auto& entries = type.field(0);
      if (!entries || entries->type()->id() != T::STRUCT) return name("binary");
      const auto& children = entries->type()->fields();
      const arrow::Field* key = find_arrow_child_keys_field(children);
      const arrow::Field* value = find_arrow_child_value_field(children);
      const std::int32_t key_id = ++next_id;
      const std::int32_t value_id = ++next_id;
      Value key_type = key ? arrow_type_to_iceberg_type(*key->type(), next_id) : name("binary");
      Value value_type =
          value ? arrow_type_to_iceberg_type(*value->type(), next_id) : name("binary");
      Value::Object o;
      o["type"] = name("map");
      o["key-id"] = id_value(key_id);
      o["key"] = std::move(key_type);
      o["value-id"] = id_value(value_id);
      o["value"] = std::move(value_type);
      o["value-required"] = Value(value ? !value->nullable() : false);
      return Value(std::move(o));
    }
    default: return name("binary");
  }
}

catalog::SchemaUpdate arrow_schema_to_iceberg_json(const arrow::Schema& schema,
                                                   const core::VectorStoragePolicy& primary,
                                                   std::span<const core::VectorStoragePolicy> extra) {
  struct Missing {
    std::string name;
    std::uint64_t width;
  };
  std::vector<Missing> missing;
  const auto note = [&](const core::VectorStoragePolicy& p) {
    if (schema.GetFieldIndex(p.column_name) >= 0) return;
    for (const auto& m : missing)
      if (m.name == p.column_name) return;
    std::uint64_t element = 0;  // the reserved precision has no width
    switch (p.precision) {
      case core::Precision::F32: element = 4; break;
      case core::Precision::F16: element = 2; break;
      case core::Precision::I8: element = 1; break;
    }
    missing.push_back({p.column_name, std::uint64_t{p.dim} * element});
  };
  note(primary);
  for (const auto& p : extra) note(p);

  const auto n = static_cast<std::int32_t>(schema.num_fields());
  const auto k = static_cast<std::int32_t>(missing.size());
  std::int32_t next_id = n + k;

  catalog::SchemaUpdate out;
  std::string mapping;
  common::json::Writer w(mapping);
  w.begin_array();
  const auto map_entry = [&](std::int32_t id, const std::string& name) {
    w.begin_object();
    w.key("field-id");
    w.integer(id);
    w.key("names");
    w.begin_array();
    w.string(name);
    w.end_array();
    w.end_object();
  };
  for (std::int32_t i = 0; i < n; ++i) {
    const auto& f = schema.field(i);
    Value type = arrow_type_to_iceberg_type(*f->type(), next_id);
    out.fields.push_back(field_object(i + 1, f->name(), false, std::move(type)));
    map_entry(i + 1, f->name());
  }
  for (std::int32_t j = 0; j < k; ++j) {
    const std::int32_t id = n + 1 + j;
    out.fields.push_back(field_object(id, missing[j].name, false,
                                      Value(fmt::format("fixed[{}]", missing[j].width))));
    map_entry(id, missing[j].name);
  }
  w.end_array();
  out.name_mapping = std::move(mapping);
  out.last_column_id = next_id;
  return out;
}

std::optional<std::string> transform_partition_value(const core::VectorStoragePolicy& policy,
                                                     const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  if (policy.partition_fields.empty()) return value;
  std::vector<std::string_view> parts;
  std::string_view rest = *value;
  for (;;) {
    const auto cut = rest.find('\x1f');
    parts.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < policy.partition_fields.size(); ++i) {
    if (i > 0) out.push_back('\x1f');
    const std::string_view part = i < parts.size() ? parts[i] : std::string_view();
    out += policy.partition_fields[i].apply_transform(part);
  }
  return out;
}

}  // namespace fenwix::query
