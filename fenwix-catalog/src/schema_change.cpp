#include "fenwix/catalog/schema_change.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "value_util.h"

namespace fenwix::catalog {

using common::json::Value;

using detail::int_value;

namespace {

bool all_digits(std::string_view t) {
  return !t.empty() && t.size() <= 9 &&
         std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trim_blanks(std::string_view t) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

// The type texts an Iceberg reader accepts for a field: the primitive names,
// "fixed[L]", "decimal(P, S)", and the geospatial types with or without their
// parameters. Anything else would make the table's schema unreadable.
bool is_iceberg_type_text(std::string_view t) {
  static constexpr std::string_view kNames[] = {
      "boolean", "int",          "long",           "float",   "double", "date",
      "time",    "timestamp",    "timestamptz",    "timestamp_ns",      "timestamptz_ns",
      "string",  "uuid",         "binary",         "unknown", "variant", "geometry",
      "geography"};
  if (std::find(std::begin(kNames), std::end(kNames), t) != std::end(kNames)) return true;
  auto inside = [&](std::string_view head, char open, char close) -> std::optional<std::string_view> {
    if (t.size() < head.size() + 2 || !t.starts_with(head) || t[head.size()] != open || t.back() != close)
      return std::nullopt;
    return t.substr(head.size() + 1, t.size() - head.size() - 2);
  };
  if (auto len = inside("fixed", '[', ']')) return all_digits(*len) && *len != std::string_view("0");
  if (auto ps = inside("decimal", '(', ')')) {
    const auto comma = ps->find(',');
    if (comma == std::string_view::npos) return false;
    const auto p = trim_blanks(ps->substr(0, comma));
    const auto sc = trim_blanks(ps->substr(comma + 1));
    return all_digits(p) && all_digits(sc) && std::stoi(std::string(p)) >= 1 &&
           std::stoi(std::string(p)) <= 38 && std::stoi(std::string(sc)) <= std::stoi(std::string(p));
  }
  for (std::string_view geo : {"geometry", "geography"})
    if (auto args = inside(geo, '(', ')')) return !trim_blanks(*args).empty();
  return false;
}

}  // namespace

EvolvedSchema build_evolved_schema(const Value::Array& current_fields,
                                   std::int32_t current_schema_id, std::int32_t last_column_id,
                                   const SchemaChange& change) {
  Value::Array fields = current_fields;
  for (const auto& [from, to] : change.renames) {
    for (auto& f : fields) {
      auto* obj = std::get_if<Value::Object>(&f.data);
      if (!obj) continue;
      auto it = obj->find("name");
      if (it == obj->end()) continue;
      const auto* name = it->second.as_string();
      if (name && *name == from) it->second = Value(to);
    }
  }
  std::int32_t next_id = last_column_id;
  for (const auto& c : change.new_columns) {
    ++next_id;
    Value::Object f;
    f.emplace("id", int_value(next_id));
    f.emplace("name", Value(c.name));
    f.emplace("required", Value(c.required));
    f.emplace("type", Value(c.iceberg_type));
    if (c.initial_default) f.emplace("initial-default", *c.initial_default);
    else if (c.write_default) f.emplace("initial-default", *c.write_default);
    if (c.write_default) f.emplace("write-default", *c.write_default);
    if (c.doc) f.emplace("doc", Value(*c.doc));
    fields.emplace_back(std::move(f));
  }
  EvolvedSchema out;
  out.schema_id = current_schema_id + 1;
  out.last_column_id = next_id;
  Value::Object schema;
  schema.emplace("schema-id", int_value(out.schema_id));
  schema.emplace("type", Value(std::string("struct")));
  schema.emplace("fields", Value(std::move(fields)));
  out.schema = Value(std::move(schema));
  return out;
}

std::vector<std::string> vector_columns_of(
    const std::map<std::string, std::string, std::less<>>& properties) {
  std::vector<std::string> out;
  if (auto it = properties.find("fenwix.vector-column"); it != properties.end())
    out.push_back(it->second);
  for (const auto& [k, v] : properties)
    if (k.starts_with("fenwix.dim-") && k.size() > 11) out.push_back(k.substr(11));
  return out;
}

Status validate_column_name(std::string_view name) {
  if (name.empty()) return fail(CoreError::invalid_argument("a column name must not be empty"));
  if (name.find('\0') != std::string_view::npos)
    return fail(CoreError::invalid_argument(
        fmt::format("column name {:?} holds a NUL character", std::string(name))));
  if (name == "_distance")
    return fail(CoreError::invalid_argument(
        "the column name _distance is reserved: search_with_data returns each row's distance "
        "under it"));
  return {};
}

bool default_fits_type(const Value& literal, std::string_view type) {
  if (literal.is_null()) return true;
  const auto* text = literal.as_string();
  const bool is_bool = std::holds_alternative<bool>(literal.data);
  const auto* u = std::get_if<std::uint64_t>(&literal.data);
  const auto* i = std::get_if<std::int64_t>(&literal.data);
  const bool is_double = std::holds_alternative<double>(literal.data);
  const bool integral = u || i;
  auto matches = [&](const char* pattern) {
    return text && std::regex_match(*text, std::regex(pattern));
  };
  const char* date = "[0-9]{4}-[0-9]{2}-[0-9]{2}";
  const std::string time = "[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,6})?";
  const std::string time_ns = "[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,9})?";
  const std::string zone = "(\\+00:00|Z)";
  if (type == "boolean") return is_bool;
  if (type == "int")
    return (u && *u <= static_cast<std::uint64_t>(INT32_MAX)) || (i && *i >= INT32_MIN && *i <= INT32_MAX);
  if (type == "long") return (u && *u <= static_cast<std::uint64_t>(INT64_MAX)) || i;
  if (type == "float" || type == "double") return integral || is_double;
  if (type == "string") return text != nullptr;
  if (type == "date") return matches(date);
  if (type == "time") return matches(time.c_str());
  if (type == "timestamp") return matches((std::string(date) + "T" + time).c_str());
  if (type == "timestamptz") return matches((std::string(date) + "T" + time + zone).c_str());
  if (type == "timestamp_ns") return matches((std::string(date) + "T" + time_ns).c_str());
  if (type == "timestamptz_ns") return matches((std::string(date) + "T" + time_ns + zone).c_str());
  if (type == "uuid")
    return matches("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  if (type == "binary") return matches("([0-9a-fA-F]{2})*");
  if (type.starts_with("fixed[") && type.ends_with("]")) {
    const auto len = type.substr(6, type.size() - 7);
    return text && matches("([0-9a-fA-F]{2})*") && std::to_string(text->size() / 2) == len;
  }
  if (type.starts_with("decimal(")) return matches("[-+]?[0-9]+(\\.[0-9]+)?");
  return false;  // nested and special types take no default but null here
}

Status validate_schema_change(const Value::Array& current_fields, const SchemaChange& change,
                              const SchemaRules& rules) {
  std::vector<std::string> names;
  for (const auto& f : current_fields) {
    const auto* o = f.as_object();
    if (!o) continue;
    auto it = o->find("name");
    if (it != o->end() && it->second.as_string()) names.push_back(*it->second.as_string());
  }
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  for (const auto& [from, to] : change.renames) {
    if (!has(from))
      return fail(CoreError::invalid_argument(
          fmt::format("cannot rename column {}: the table has no such column", from)));
    if (std::find(rules.fixed_names.begin(), rules.fixed_names.end(), from) != rules.fixed_names.end())
      return fail(CoreError::invalid_argument(fmt::format(
          "cannot rename column {}: it is a vector column, which the table's properties name",
          from)));
    if (from == to) continue;
    FX_TRY(validate_column_name(to));
    if (has(to))
      return fail(CoreError::invalid_argument(
          fmt::format("cannot rename column {} to {}: a column of that name exists", from, to)));
    std::replace(names.begin(), names.end(), from, to);
  }
  static constexpr std::string_view kV3Types[] = {"timestamp_ns", "timestamptz_ns", "unknown",
                                                  "variant", "geometry", "geography"};
  for (const auto& c : change.new_columns) {
    FX_TRY(validate_column_name(c.name));
    if (has(c.name))
      return fail(CoreError::invalid_argument(fmt::format("column {} already exists", c.name)));
    if (!is_iceberg_type_text(c.iceberg_type))
      return fail(CoreError::invalid_argument(fmt::format(
          "column {} has type {:?}, which is not an Iceberg type (for example int, long, float, "
          "double, boolean, string, date, timestamp, timestamptz, binary, fixed[16], "
          "decimal(10, 2))",
          c.name, c.iceberg_type)));
    if (rules.format_version < 3) {
      const std::string_view t = c.iceberg_type;
      const bool v3_type = std::any_of(std::begin(kV3Types), std::end(kV3Types), [&](std::string_view v) {
        return t == v || (t.starts_with(v) && t.size() > v.size() && t[v.size()] == '(');
      });
      if (v3_type)
        return fail(CoreError::invalid_argument(fmt::format(
            "column {} has type {}, which needs a format version 3 table (this one is version {})",
            c.name, c.iceberg_type, rules.format_version)));
      if (c.initial_default || c.write_default)
        return fail(CoreError::invalid_argument(fmt::format(
            "column {}: defaults need a format version 3 table (this one is version {})", c.name,
            rules.format_version)));
    }
    for (const auto* d : {&c.initial_default, &c.write_default})
      if (*d && !default_fits_type(**d, c.iceberg_type))
        return fail(CoreError::invalid_argument(fmt::format(
            "column {}: the default {} is not a value of type {}", c.name,
            common::json::to_string(**d), c.iceberg_type)));
    if (c.required && !c.initial_default && !c.write_default)
      return fail(CoreError::invalid_argument(fmt::format(
          "required column {} needs an initial or write default for existing rows", c.name)));
    names.push_back(c.name);
  }
  return {};
}

Result<EvolvedSchema> evolve_current_schema(const IcebergMetadata& m, const SchemaChange& change) {
  const Value* schema = detail::current_schema_of(m);
  if (!schema) return fail(CoreError::catalog("current schema not found in metadata"));
  Value::Array fields;
  if (auto it = schema->as_object()->find("fields"); it != schema->as_object()->end())
    if (const auto* a = it->second.as_array()) fields = *a;
  SchemaRules rules;
  rules.format_version = m.format_version;
  rules.fixed_names = vector_columns_of(m.properties);
  FX_TRY(validate_schema_change(fields, change, rules));
  return build_evolved_schema(fields, static_cast<std::int32_t>(detail::top_schema_id(m)),
                              m.last_column_id, change);
}

namespace {

const std::string* name_of(const Value& field) {
  const auto* o = field.as_object();
  if (!o) return nullptr;
  auto it = o->find("name");
  return it == o->end() ? nullptr : it->second.as_string();
}

// Gives every id nested in `type` a fresh number, depth-first, each id
// claimed before the type below it.
void renumber_type(Value& type, std::int32_t& counter) {
  auto* o = std::get_if<Value::Object>(&type.data);
  if (!o) return;
  auto kind = o->find("type");
  if (kind == o->end() || !kind->second.as_string()) return;
  const std::string& k = *kind->second.as_string();
  if (k == "list") {
    (*o)["element-id"] = int_value(++counter);
    if (auto e = o->find("element"); e != o->end()) renumber_type(e->second, counter);
  } else if (k == "map") {
    (*o)["key-id"] = int_value(++counter);
    (*o)["value-id"] = int_value(++counter);
    if (auto e = o->find("key"); e != o->end()) renumber_type(e->second, counter);
    if (auto e = o->find("value"); e != o->end()) renumber_type(e->second, counter);
  } else if (k == "struct") {
    if (auto f = o->find("fields"); f != o->end())
      if (auto* arr = std::get_if<Value::Array>(&f->second.data))
        for (auto& child : *arr)
          if (auto* co = std::get_if<Value::Object>(&child.data)) {
            (*co)["id"] = int_value(++counter);
            if (auto t = co->find("type"); t != co->end()) renumber_type(t->second, counter);
          }
  }
}

Value mapping_entry(const Value& field) {
  Value::Object e;
  if (const auto* o = field.as_object())
    if (auto it = o->find("id"); it != o->end()) e.emplace("field-id", it->second);
  const std::string* n = name_of(field);
  e.emplace("names", Value(Value::Array{Value(n ? *n : std::string())}));
  return Value(std::move(e));
}

}  // namespace

MergedSchema merge_writer_schema(const Value::Array& current_fields, std::int32_t last_column_id,
                                 const Value::Array& writer_fields,
                                 const std::string* current_name_mapping) {
  MergedSchema out;
  out.fields = current_fields;
  std::int32_t counter = last_column_id;
  std::vector<std::string_view> present;
  for (const auto& f : current_fields)
    if (const std::string* n = name_of(f)) present.push_back(*n);
  Value::Array added;
  for (const auto& f : writer_fields) {
    const std::string* n = name_of(f);
    if (!n || std::find(present.begin(), present.end(), *n) != present.end()) continue;
    present.push_back(*n);
    Value field = f;
    auto& o = std::get<Value::Object>(field.data);
    o["id"] = int_value(++counter);
    if (auto t = o.find("type"); t != o.end()) renumber_type(t->second, counter);
    added.push_back(field);
    out.fields.push_back(std::move(field));
  }
  out.added = !added.empty();
  out.last_column_id = counter;

  std::optional<Value::Array> mapping;
  if (current_name_mapping)
    if (auto parsed = common::json::parse(*current_name_mapping); parsed && parsed->as_array())
      mapping = *parsed->as_array();
  if (mapping) {
    for (const auto& f : added) mapping->push_back(mapping_entry(f));
  } else {
    mapping.emplace();
    for (const auto& f : out.fields) mapping->push_back(mapping_entry(f));
  }
  out.name_mapping = common::json::to_string(Value(std::move(*mapping)));
  return out;
}

}  // namespace fenwix::catalog
