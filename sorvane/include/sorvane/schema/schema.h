#pragma once
// The schema of an index: which fields a document may have, their types and
// how each is kept (indexed, with field norms, stored, as a fast-field
// column). A field's id is its position in the schema; the order is part of
// the index format and never changes for an existing index.
//
// A Schema is a shared handle on an immutable record; copies share it and
// any number of threads read it without locks. It is built once through a
// SchemaBuilder (by the caller, or by the meta.json reader).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "sorvane/error.h"

namespace sorvane {

// A field id: the position of its entry in the schema.
using Field = uint32_t;

// Name maps looked up by string_view without a copy.
struct FieldNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};
using FieldNameMap = std::unordered_map<std::string, Field, FieldNameHash, std::equal_to<>>;

// How much the postings of an indexed text field record per term.
enum class RecordOption : uint8_t { Basic, Freq, Position };
const char* record_option_name(RecordOption r);  // "basic", "freq", "position"

struct TextFieldIndexing {
  RecordOption record = RecordOption::Basic;
  bool fieldnorms = true;
  std::string tokenizer = "default";
  bool operator==(const TextFieldIndexing&) const = default;
};

// Either a plain on/off flag, or on with the named tokenizer (written as
// {"with_tokenizer": name}).
struct FastFieldTextOptions {
  bool enabled = false;
  std::optional<std::string> with_tokenizer;  // set: enabled with that tokenizer

  static FastFieldTextOptions flag(bool on) { return {on, std::nullopt}; }
  static FastFieldTextOptions tokenized(std::string name) { return {true, std::move(name)}; }
  bool is_enabled() const { return enabled || with_tokenizer.has_value(); }
  bool operator==(const FastFieldTextOptions&) const = default;
};

struct TextOptions {
  std::optional<TextFieldIndexing> indexing;  // absent: not in the inverted index
  bool stored = false;
  FastFieldTextOptions fast;
  bool coerce = false;
  bool operator==(const TextOptions&) const = default;
};

// u64, i64, f64 and bool fields.
struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool coerce = false;
  bool operator==(const NumericOptions&) const = default;
};

// Governs the fast-field column only; indexed date terms are always cut to
// whole seconds.
enum class DatePrecision : uint8_t { Seconds, Milliseconds, Microseconds, Nanoseconds };
const char* date_precision_name(DatePrecision p);  // "seconds" ... "nanoseconds"

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  DatePrecision precision = DatePrecision::Seconds;
  bool operator==(const DateOptions&) const = default;
};

struct FacetOptions {
  bool stored = false;
  bool operator==(const FacetOptions&) const = default;
};

struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool operator==(const BytesOptions&) const = default;
};

struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing;  // for the string leaves
  FastFieldTextOptions fast;
  // A dot inside an object key separates path segments in terms.
  bool expand_dots_enabled = false;
  bool operator==(const JsonObjectOptions&) const = default;
};

struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;
  bool operator==(const IpAddrOptions&) const = default;
};

// The ten kinds, numbered in this order.
enum class FieldKind : uint8_t { Text, U64, I64, F64, Bool, Date, Facet, Bytes, JsonObject, IpAddr };
// The JSON "type" name: "text", "u64", ..., "json_object", "ip_addr".
const char* field_kind_name(FieldKind k);

class FieldType {
 public:
  using Options = std::variant<TextOptions, NumericOptions, DateOptions, FacetOptions, BytesOptions,
                               JsonObjectOptions, IpAddrOptions>;

  static FieldType text(TextOptions o) { return {FieldKind::Text, std::move(o)}; }
  static FieldType u64(NumericOptions o) { return {FieldKind::U64, o}; }
  static FieldType i64(NumericOptions o) { return {FieldKind::I64, o}; }
  static FieldType f64(NumericOptions o) { return {FieldKind::F64, o}; }
  static FieldType boolean(NumericOptions o) { return {FieldKind::Bool, o}; }
  static FieldType date(DateOptions o) { return {FieldKind::Date, o}; }
  static FieldType facet(FacetOptions o) { return {FieldKind::Facet, o}; }
  static FieldType bytes(BytesOptions o) { return {FieldKind::Bytes, o}; }
  static FieldType json_object(JsonObjectOptions o) { return {FieldKind::JsonObject, std::move(o)}; }
  static FieldType ip_addr(IpAddrOptions o) { return {FieldKind::IpAddr, o}; }

  FieldKind kind() const { return kind_; }
  const Options& options() const { return options_; }
  // The options record of the kind; null for another record.
  template <class T>
  const T* options_as() const { return std::get_if<T>(&options_); }

  // Whether the segment writer produces terms for the field.
  bool is_indexed() const;
  // What the postings record: text and JSON fields by their indexing,
  // other indexed fields Basic; nothing for a field that is not indexed.
  std::optional<RecordOption> index_record_option() const;
  bool has_fieldnorms() const;
  bool is_stored() const;
  // A facet field counts as fast.
  bool is_fast() const;

  bool operator==(const FieldType&) const = default;

 private:
  FieldType(FieldKind k, Options o) : kind_(k), options_(std::move(o)) {}
  FieldKind kind_;
  Options options_;
};

struct FieldEntry {
  std::string name;
  FieldType field_type;

  bool is_indexed() const { return field_type.is_indexed(); }
  bool is_fast() const { return field_type.is_fast(); }
  bool is_stored() const { return field_type.is_stored(); }
  bool has_fieldnorms() const { return field_type.has_fieldnorms(); }
  bool operator==(const FieldEntry&) const = default;
};

class SchemaBuilder;

class Schema {
 public:
  // A schema with no fields.
  Schema();

  // The field of that exact name, or FieldNotFound with the name.
  Result<Field> get_field(std::string_view name) const;
  // The entry of a field of this schema (another id is a panic).
  const FieldEntry& get_field_entry(Field field) const;
  const std::string& get_field_name(Field field) const { return get_field_entry(field).name; }
  // The entries in id order: entry i is field i.
  const std::vector<FieldEntry>& fields() const { return inner_->fields; }
  size_t num_fields() const { return inner_->fields.size(); }

  // Splits a reference "field.sub.key" into the field whose name is the
  // longest candidate (the whole text, then each prefix ending before an
  // unescaped dot, from the longest, each tried as written and unescaped)
  // and the rest after that dot, which keeps its escapes. Nothing when no
  // candidate names a field.
  std::optional<std::pair<Field, std::string_view>> find_field_with_path(
      std::string_view path) const;

  bool operator==(const Schema& o) const { return inner_ == o.inner_ || fields() == o.fields(); }

 private:
  friend class SchemaBuilder;
  struct Inner {
    std::vector<FieldEntry> fields;
    FieldNameMap fields_map;
  };
  explicit Schema(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  const Field* lookup(std::string_view name) const;
  std::shared_ptr<const Inner> inner_;
};

class SchemaBuilder {
 public:
  // Appends the entry; its id is the number of entries added before it. A
  // name already present fails with SchemaError "Field already exists in
  // schema {name}", a name holding the byte 0x00 (which would break column
  // keys) with SchemaError "Field name {quoted} contains the byte 0x00";
  // nothing is appended then.
  Result<Field> add_field(FieldEntry entry);
  size_t num_fields() const { return fields_.size(); }
  // The entries become the schema.
  Schema build() &&;

 private:
  std::vector<FieldEntry> fields_;
  FieldNameMap fields_map_;
};

// The "schema" value of meta.json: an array of {"name", "type", "options"}
// objects in id order, option keys in their fixed order (see schema_json.cpp).
void write_schema_json(common::json::Writer& w, const Schema& schema);
// Reads the "schema" value at the reader's position with the lenient record
// rules (members in any order, unknown ones skipped, repeated ones refused,
// option records also as arrays). Errors carry the reader's position.
common::json::JsonResult<Schema> read_schema_json(common::json::Reader& r);
// A whole document holding only a schema value (compact writing).
std::string schema_to_json(const Schema& schema);
common::json::JsonResult<Schema> schema_from_json(std::string_view text);

}  // namespace sorvane
