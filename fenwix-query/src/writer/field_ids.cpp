#include "fenwix/query/writer/field_ids.h"

#include <algorithm>

#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include "fenwix/catalog/new_table.h"
#include "fenwix/parquet/writer.h"
#include "fenwix/query/writer/schema.h"

namespace fenwix::query {
namespace {

using common::json::Value;

const Value* member(const Value& v, std::string_view key) {
  const auto* o = v.as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

std::optional<std::int32_t> id_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (!m) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(&m->data); u && *u > 0 && *u <= INT32_MAX)
    return static_cast<std::int32_t>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&m->data); i && *i > 0 && *i <= INT32_MAX)
    return static_cast<std::int32_t>(*i);
  return std::nullopt;
}

bool has_kind(const Value& type, std::string_view kind) {
  const Value* k = member(type, "type");
  return k && k->as_string() && *k->as_string() == kind;
}

// The highest id a type object uses (0 for a type name).
std::int32_t max_nested_id(const Value& type) {
  std::int32_t best = 0;
  for (const char* key : {"element-id", "key-id", "value-id", "id"})
    if (auto id = id_member(type, key)) best = std::max(best, *id);
  for (const char* key : {"element", "key", "value", "type"})
    if (const Value* t = member(type, key)) best = std::max(best, max_nested_id(*t));
  if (const Value* fields = member(type, "fields"); fields && fields->as_array())
    for (const auto& f : *fields->as_array()) best = std::max(best, max_nested_id(f));
  return best;
}

// The field with its id and its nested fields' ids where the Iceberg type
// has the same shape; a mismatched part keeps no nested ids.
std::shared_ptr<arrow::Field> annotate_field(const std::shared_ptr<arrow::Field>& field,
                                             std::int32_t id, const Value& type);

std::shared_ptr<arrow::Field> annotate_child(const std::shared_ptr<arrow::Field>& child,
                                             const Value& type, std::string_view id_key,
                                             std::string_view type_key) {
  auto id = id_member(type, id_key);
  const Value* t = member(type, type_key);
  if (!id || !t) return child;
  return annotate_field(child, *id, *t);
}

std::shared_ptr<arrow::DataType> annotate_type(const std::shared_ptr<arrow::DataType>& dt,
                                               const Value& type) {
  using T = arrow::Type;
  switch (dt->id()) {
    case T::LIST:
      if (!has_kind(type, "list")) return dt;
      return arrow::list(annotate_child(dt->field(0), type, "element-id", "element"));
    case T::LARGE_LIST:
      if (!has_kind(type, "list")) return dt;
      return arrow::large_list(annotate_child(dt->field(0), type, "element-id", "element"));
    case T::FIXED_SIZE_LIST:
      if (!has_kind(type, "list")) return dt;
      return arrow::fixed_size_list(annotate_child(dt->field(0), type, "element-id", "element"),
                                    static_cast<const arrow::FixedSizeListType&>(*dt).list_size());
    case T::STRUCT: {
      const Value* fields = member(type, "fields");
      if (!has_kind(type, "struct") || !fields || !fields->as_array()) return dt;
      arrow::FieldVector children;
      for (const auto& c : dt->fields()) {
        std::shared_ptr<arrow::Field> out = c;
        for (const auto& f : *fields->as_array()) {
          const Value* n = member(f, "name");
          if (!n || !n->as_string() || *n->as_string() != c->name()) continue;
          if (auto cid = id_member(f, "id"); cid && member(f, "type"))
            out = annotate_field(c, *cid, *member(f, "type"));
          break;
        }
        children.push_back(std::move(out));
      }
      return arrow::struct_(std::move(children));
    }
    case T::MAP: {
      if (!has_kind(type, "map")) return dt;
      const auto& m = static_cast<const arrow::MapType&>(*dt);
      return std::make_shared<arrow::MapType>(annotate_child(m.key_field(), type, "key-id", "key"),
                                              annotate_child(m.item_field(), type, "value-id", "value"),
                                              m.keys_sorted());
    }
    default:
      return dt;
  }
}

std::shared_ptr<arrow::Field> annotate_field(const std::shared_ptr<arrow::Field>& field,
                                             std::int32_t id, const Value& type) {
  auto out = parquet::with_parquet_field_id(field, static_cast<std::uint64_t>(id));
  if (type.as_object()) out = out->WithType(annotate_type(field->type(), type));
  return out;
}

Value field_object(std::int32_t id, const std::string& name, const Value& type) {
  Value::Object o;
  o.emplace("id", Value(static_cast<std::int64_t>(id)));
  o.emplace("name", Value(name));
  o.emplace("required", Value(false));
  o.emplace("type", type);
  return Value(std::move(o));
}

Value type_of(const catalog::IcebergField& f) {
  // Nested types are kept as their compact JSON text.
  if (!f.type.empty() && f.type.front() == '{')
    if (auto parsed = common::json::parse(f.type); parsed && parsed->as_object()) return *parsed;
  return Value(f.type);
}

}  // namespace

FieldIdPlan::FieldIdPlan(std::span<const catalog::IcebergField> fields, std::int32_t last_column_id)
    : last_id_(std::max(last_column_id, 0)) {
  for (const auto& f : fields) {
    Column c{f.name, f.id, type_of(f), false, f.required, f.write_default};
    last_id_ = std::max({last_id_, f.id, max_nested_id(c.type)});
    columns_.push_back(std::move(c));
  }
  table_columns_ = columns_.size();
}

bool FieldIdPlan::knows(const std::string& name) const {
  return std::any_of(columns_.begin(), columns_.end(), [&](const Column& c) { return c.name == name; });
}

bool FieldIdPlan::lacks(const arrow::Schema& schema, const std::string& vector_column) const {
  if (!knows(vector_column)) return true;
  return std::any_of(schema.fields().begin(), schema.fields().end(),
                     [&](const auto& f) { return !knows(f->name()); });
}

bool FieldIdPlan::rebase(std::span<const catalog::IcebergField> fields, std::int32_t last_column_id) {
  if (numbered_new()) return false;
  FieldIdPlan fresh(fields, last_column_id);
  for (std::size_t i : order_) {
    const Column& was = columns_[i];
    std::size_t j = 0;
    while (j < fresh.columns_.size() && fresh.columns_[j].name != was.name) ++j;
    if (j == fresh.columns_.size() || fresh.columns_[j].id != was.id) return false;
    fresh.columns_[j].used = true;
    fresh.order_.push_back(j);
  }
  *this = std::move(fresh);
  return true;
}

FieldIdPlan::Column& FieldIdPlan::column(const std::string& name, const arrow::DataType& type) {
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].name == name) {
      if (!columns_[i].used) {
        columns_[i].used = true;
        order_.push_back(i);
      }
      return columns_[i];
    }
  Column c;
  c.name = name;
  c.id = ++last_id_;
  c.type = arrow_type_to_iceberg_type(type, last_id_);  // claims the nested ids
  c.used = true;
  columns_.push_back(std::move(c));
  order_.push_back(columns_.size() - 1);
  return columns_.back();
}

void FieldIdPlan::assign(const arrow::Schema& schema) {
  for (const auto& f : schema.fields()) (void)column(f->name(), *f->type());
}

std::int32_t FieldIdPlan::vector_id(const core::VectorStoragePolicy& policy) {
  const arrow::FixedSizeBinaryType type(static_cast<std::int32_t>(
      std::uint64_t{policy.dim} * parquet::element_size(policy.precision)));
  return column(policy.column_name, type).id;
}

std::shared_ptr<arrow::RecordBatch> FieldIdPlan::annotate(const arrow::RecordBatch& batch) {
  arrow::FieldVector fields;
  for (const auto& f : batch.schema()->fields()) {
    const Column& c = column(f->name(), *f->type());
    fields.push_back(annotate_field(f, c.id, c.type));
  }
  auto md = batch.schema()->metadata();
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields), md ? md->Copy() : nullptr),
                                  batch.num_rows(), batch.columns());
}

std::vector<SchemaColumn> FieldIdPlan::schema_columns() const {
  std::vector<SchemaColumn> out;
  for (const Column& c : columns_) out.push_back({c.name, c.type, c.required, c.write_default});
  return out;
}

std::vector<std::pair<std::string, std::int32_t>> FieldIdPlan::used() const {
  std::vector<std::pair<std::string, std::int32_t>> out;
  for (std::size_t i : order_) out.emplace_back(columns_[i].name, columns_[i].id);
  return out;
}

catalog::SchemaUpdate FieldIdPlan::schema_update() const {
  catalog::SchemaUpdate out;
  std::string mapping;
  common::json::Writer w(mapping);
  w.begin_array();
  for (std::size_t i : order_) {
    const Column& c = columns_[i];
    out.fields.push_back(field_object(c.id, c.name, c.type));
    w.begin_object();
    w.key("field-id");
    w.integer(c.id);
    w.key("names");
    w.begin_array();
    w.string(c.name);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  out.name_mapping = std::move(mapping);
  out.last_column_id = last_id_;
  return out;
}

}  // namespace fenwix::query
