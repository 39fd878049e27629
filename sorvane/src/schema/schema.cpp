#include "sorvane/schema/schema.h"

#include <fmt/format.h>

#include "common/panic.h"
#include "sorvane/common/debug_text.h"
#include "sorvane/schema/json_term.h"

namespace sorvane {

const char* record_option_name(RecordOption r) {
  switch (r) {
    case RecordOption::Basic: return "basic";
    case RecordOption::Freq: return "freq";
    case RecordOption::Position: return "position";
  }
  return "basic";
}

const char* date_precision_name(DatePrecision p) {
  switch (p) {
    case DatePrecision::Seconds: return "seconds";
    case DatePrecision::Milliseconds: return "milliseconds";
    case DatePrecision::Microseconds: return "microseconds";
    case DatePrecision::Nanoseconds: return "nanoseconds";
  }
  return "seconds";
}

const char* field_kind_name(FieldKind k) {
  static constexpr const char* kNames[] = {"text", "u64",   "i64",   "f64",         "bool",
                                           "date", "facet", "bytes", "json_object", "ip_addr"};
  return kNames[static_cast<size_t>(k)];
}

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

bool FieldType::is_indexed() const {
  return std::visit(Overload{
                        [](const TextOptions& o) { return o.indexing.has_value(); },
                        [](const JsonObjectOptions& o) { return o.indexing.has_value(); },
                        [](const FacetOptions&) { return true; },
                        [](const auto& o) { return o.indexed; },
                    },
                    options_);
}

std::optional<RecordOption> FieldType::index_record_option() const {
  if (const auto* t = options_as<TextOptions>()) {
    if (t->indexing) return t->indexing->record;
    return std::nullopt;
  }
  if (const auto* j = options_as<JsonObjectOptions>()) {
    if (j->indexing) return j->indexing->record;
    return std::nullopt;
  }
  if (is_indexed()) return RecordOption::Basic;
  return std::nullopt;
}

bool FieldType::has_fieldnorms() const {
  return std::visit(Overload{
                        [](const TextOptions& o) { return o.indexing && o.indexing->fieldnorms; },
                        [](const JsonObjectOptions& o) { return o.indexing && o.indexing->fieldnorms; },
                        [](const FacetOptions&) { return false; },
                        [](const auto& o) { return o.indexed && o.fieldnorms; },
                    },
                    options_);
}

bool FieldType::is_stored() const {
  return std::visit([](const auto& o) { return o.stored; }, options_);
}

bool FieldType::is_fast() const {
  return std::visit(Overload{
                        [](const TextOptions& o) { return o.fast.is_enabled(); },
                        [](const JsonObjectOptions& o) { return o.fast.is_enabled(); },
                        [](const FacetOptions&) { return true; },
                        [](const auto& o) { return o.fast; },
                    },
                    options_);
}

Schema::Schema() : inner_(std::make_shared<const Inner>()) {}

const Field* Schema::lookup(std::string_view name) const {
  auto it = inner_->fields_map.find(name);
  return it == inner_->fields_map.end() ? nullptr : &it->second;
}

Result<Field> Schema::get_field(std::string_view name) const {
  if (const Field* f = lookup(name)) return *f;
  return fail(SorvaneError::field_not_found(std::string(name)));
}

const FieldEntry& Schema::get_field_entry(Field field) const {
  FX_ASSERT(field < inner_->fields.size(), "field {} outside a schema of {} fields", field,
            inner_->fields.size());
  return inner_->fields[field];
}

std::optional<std::pair<Field, std::string_view>> Schema::find_field_with_path(
    std::string_view path) const {
  if (const Field* f = lookup(path)) return std::pair{*f, std::string_view()};
  if (path.empty()) return std::nullopt;
  std::vector<size_t> dots;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      ++i;  // the next character is literal
    } else if (path[i] == '.') {
      dots.push_back(i);
    }
  }
  for (auto it = dots.rbegin(); it != dots.rend(); ++it) {
    const std::string_view candidate = path.substr(0, *it);
    const std::string_view rest = path.substr(*it + 1);
    if (const Field* f = lookup(candidate)) return std::pair{*f, rest};
    std::string unescaped;
    const auto segments = split_json_path(candidate);
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i) unescaped += '.';
      unescaped += segments[i];
    }
    if (const Field* f = lookup(unescaped)) return std::pair{*f, rest};
  }
  return std::nullopt;
}

Result<Field> SchemaBuilder::add_field(FieldEntry entry) {
  if (entry.name.find('\0') != std::string::npos) {
    return fail(SorvaneError::schema_error(
        fmt::format("Field name {} contains the byte 0x00", debug_quote(entry.name))));
  }
  if (fields_map_.contains(entry.name)) {
    return fail(SorvaneError::schema_error(fmt::format("Field already exists in schema {}", entry.name)));
  }
  const auto id = static_cast<Field>(fields_.size());
  fields_map_.emplace(entry.name, id);
  fields_.push_back(std::move(entry));
  return id;
}

Schema SchemaBuilder::build() && {
  auto inner = std::make_shared<Schema::Inner>();
  inner->fields = std::move(fields_);
  inner->fields_map = std::move(fields_map_);
  return Schema(std::move(inner));
}

}  // namespace sorvane
