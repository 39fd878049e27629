// The "schema" value of meta.json: writing in the fixed key order and
// reading with the lenient record rules.
#include <array>
#include <fmt/format.h>

#include "sorvane/schema/schema.h"

namespace sorvane {

namespace json = common::json;
using json::JsonResult;
using json::JsonStatus;
using json::Reader;
using json::RecordShape;
using json::ShortArray;

namespace {

// ---------------------------------------------------------------- writing

void write_indexing(json::Writer& w, const TextFieldIndexing& ix) {
  w.begin_object();
  w.key("record");
  w.string(record_option_name(ix.record));
  w.key("fieldnorms");
  w.boolean(ix.fieldnorms);
  w.key("tokenizer");
  w.string(ix.tokenizer);
  w.end_object();
}

void write_fast_text(json::Writer& w, const FastFieldTextOptions& f) {
  if (f.with_tokenizer) {
    w.begin_object();
    w.key("with_tokenizer");
    w.string(*f.with_tokenizer);
    w.end_object();
  } else {
    w.boolean(f.enabled);
  }
}

void flag(json::Writer& w, std::string_view key, bool v) {
  w.key(key);
  w.boolean(v);
}

void write_options(json::Writer& w, const FieldType& t) {
  w.begin_object();
  if (const auto* o = t.options_as<TextOptions>()) {
    if (o->indexing) {
      w.key("indexing");
      write_indexing(w, *o->indexing);
    }
    flag(w, "stored", o->stored);
    w.key("fast");
    write_fast_text(w, o->fast);
    if (o->coerce) flag(w, "coerce", true);
  } else if (const auto* o = t.options_as<NumericOptions>()) {
    flag(w, "indexed", o->indexed);
    flag(w, "fieldnorms", o->fieldnorms);
    flag(w, "fast", o->fast);
    flag(w, "stored", o->stored);
    if (o->coerce) flag(w, "coerce", true);
  } else if (const auto* o = t.options_as<DateOptions>()) {
    flag(w, "indexed", o->indexed);
    flag(w, "fieldnorms", o->fieldnorms);
    flag(w, "fast", o->fast);
    flag(w, "stored", o->stored);
    w.key("precision");
    w.string(date_precision_name(o->precision));
  } else if (const auto* o = t.options_as<FacetOptions>()) {
    flag(w, "stored", o->stored);
  } else if (const auto* o = t.options_as<BytesOptions>()) {
    flag(w, "indexed", o->indexed);
    flag(w, "fieldnorms", o->fieldnorms);
    flag(w, "fast", o->fast);
    flag(w, "stored", o->stored);
  } else if (const auto* o = t.options_as<JsonObjectOptions>()) {
    flag(w, "stored", o->stored);
    w.key("indexing");
    if (o->indexing) {
      write_indexing(w, *o->indexing);
    } else {
      w.null();
    }
    w.key("fast");
    write_fast_text(w, o->fast);
    flag(w, "expand_dots_enabled", o->expand_dots_enabled);
  } else if (const auto* o = t.options_as<IpAddrOptions>()) {
    flag(w, "fast", o->fast);
    flag(w, "stored", o->stored);
    flag(w, "indexed", o->indexed);
    flag(w, "fieldnorms", o->fieldnorms);
  }
  w.end_object();
}

// ---------------------------------------------------------------- reading

// An enumeration held inside an options record: its name, its number, or
// the one-member object form.
JsonResult<size_t> read_variant(Reader& r, std::span<const std::string_view> names) {
  const json::Kind k = r.peek();
  if (k == json::Kind::Number) {
    auto n = r.read_number("string or map");
    if (!n) return json::fail(std::move(n).error());
    if (n->type != json::Number::Type::U64) {
      return json::fail(r.error(fmt::format("invalid type: {}, expected string or map",
                                            n->type == json::Number::Type::I64
                                                ? fmt::format("integer `{}`", n->text)
                                                : fmt::format("floating point `{}`", n->text))));
    }
    if (n->u >= names.size()) {
      return json::fail(r.error(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}",
                                            n->u, names.size())));
    }
    return static_cast<size_t>(n->u);
  }
  return json::read_enum(r, names, "string or map");
}

constexpr std::array<std::string_view, 3> kRecordNames = {"basic", "freq", "position"};
constexpr std::array<std::string_view, 4> kPrecisionNames = {"seconds", "milliseconds",
                                                             "microseconds", "nanoseconds"};
constexpr std::array<std::string_view, 10> kKindNames = {
    "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"};

constexpr std::array<std::string_view, 3> kIndexingFields = {"record", "fieldnorms", "tokenizer"};
const RecordShape kIndexingShape{"TextFieldIndexing", kIndexingFields, 0, 0};

JsonResult<TextFieldIndexing> read_indexing(Reader& r) {
  return json::read_record<TextFieldIndexing>(
      r, kIndexingShape, [&](TextFieldIndexing& ix, size_t i) -> JsonStatus {
        if (i == 0) {
          auto v = read_variant(r, kRecordNames);
          if (!v) return json::fail(std::move(v).error());
          ix.record = static_cast<RecordOption>(*v);
        } else if (i == 1) {
          FX_JSON_ASSIGN(ix.fieldnorms, r.read_bool());
        } else {
          FX_JSON_ASSIGN(ix.tokenizer, r.read_string());
        }
        return {};
      });
}

JsonResult<std::optional<TextFieldIndexing>> read_optional_indexing(Reader& r) {
  return json::read_nullable(r, [](Reader& rr) { return read_indexing(rr); });
}

constexpr std::array<std::string_view, 1> kTokenizerFields = {"with_tokenizer"};
const RecordShape kTokenizerShape{"EnabledWithTokenizer", kTokenizerFields, 0b1, 1};

// A boolean, or a record naming the tokenizer; whatever else fails as the
// untagged enumeration does.
JsonResult<FastFieldTextOptions> read_fast_text(Reader& r) {
  auto captured = r.capture_value();
  if (!captured) return json::fail(std::move(captured).error());
  const std::string_view text = *captured;
  if (text == "true" || text == "false") return FastFieldTextOptions::flag(text == "true");
  Reader sub(text);
  auto rec = json::read_record<FastFieldTextOptions>(
      sub, kTokenizerShape, [&](FastFieldTextOptions& f, size_t) -> JsonStatus {
        FX_JSON_ASSIGN(f.with_tokenizer, sub.read_string());
        f.enabled = true;
        return {};
      });
  if (!rec) return json::fail(r.error("data did not match any variant of untagged enum FastFieldTextOptions"));
  return *rec;
}

constexpr std::array<std::string_view, 4> kTextFields = {"indexing", "stored", "fast", "coerce"};
const RecordShape kTextShape{"TextOptions", kTextFields, 0, 0};

JsonResult<TextOptions> read_text_options(Reader& r) {
  return json::read_record<TextOptions>(r, kTextShape, [&](TextOptions& o, size_t i) -> JsonStatus {
    switch (i) {
      case 0: FX_JSON_ASSIGN(o.indexing, read_optional_indexing(r)); break;
      case 1: FX_JSON_ASSIGN(o.stored, r.read_bool()); break;
      case 2: FX_JSON_ASSIGN(o.fast, read_fast_text(r)); break;
      default: FX_JSON_ASSIGN(o.coerce, r.read_bool()); break;
    }
    return {};
  });
}

JsonResult<std::optional<bool>> read_optional_bool(Reader& r) {
  return json::read_nullable(r, [](Reader& rr) { return rr.read_bool(); });
}

constexpr std::array<std::string_view, 5> kNumericFields = {"indexed", "fieldnorms", "fast",
                                                            "stored", "coerce"};
const RecordShape kNumericShape{"NumericOptionsDeser", kNumericFields, 0b01001, 4,
                                ShortArray::FirstWithoutDefault, 0b10110};

JsonResult<NumericOptions> read_numeric_options(Reader& r) {
  std::optional<bool> fieldnorms;
  auto o = json::read_record<NumericOptions>(r, kNumericShape, [&](NumericOptions& o, size_t i) -> JsonStatus {
    switch (i) {
      case 0: FX_JSON_ASSIGN(o.indexed, r.read_bool()); break;
      case 1: FX_JSON_ASSIGN(fieldnorms, read_optional_bool(r)); break;
      case 2: FX_JSON_ASSIGN(o.fast, r.read_bool()); break;
      case 3: FX_JSON_ASSIGN(o.stored, r.read_bool()); break;
      default: FX_JSON_ASSIGN(o.coerce, r.read_bool()); break;
    }
    return {};
  });
  if (o) o->fieldnorms = fieldnorms.value_or(o->indexed);
  return o;
}

constexpr std::array<std::string_view, 5> kDateFields = {"indexed", "fieldnorms", "fast", "stored",
                                                         "precision"};
const RecordShape kDateShape{"DateOptions", kDateFields, 0b01011, 4,
                             ShortArray::FirstWithoutDefault, 0b10100};

JsonResult<DateOptions> read_date_options(Reader& r) {
  return json::read_record<DateOptions>(r, kDateShape, [&](DateOptions& o, size_t i) -> JsonStatus {
    switch (i) {
      case 0: FX_JSON_ASSIGN(o.indexed, r.read_bool()); break;
      case 1: FX_JSON_ASSIGN(o.fieldnorms, r.read_bool()); break;
      case 2: FX_JSON_ASSIGN(o.fast, r.read_bool()); break;
      case 3: FX_JSON_ASSIGN(o.stored, r.read_bool()); break;
      default: {
        auto v = read_variant(r, kPrecisionNames);
        if (!v) return json::fail(std::move(v).error());
        o.precision = static_cast<DatePrecision>(*v);
      }
    }
    return {};
  });
}

constexpr std::array<std::string_view, 1> kFacetFields = {"stored"};
const RecordShape kFacetShape{"FacetOptions", kFacetFields, 0b1, 1};

JsonResult<FacetOptions> read_facet_options(Reader& r) {
  return json::read_record<FacetOptions>(r, kFacetShape, [&](FacetOptions& o, size_t) -> JsonStatus {
    FX_JSON_ASSIGN(o.stored, r.read_bool());
    return {};
  });
}

constexpr std::array<std::string_view, 4> kBytesFields = {"indexed", "fieldnorms", "fast", "stored"};
const RecordShape kBytesShape{"BytesOptionsDeser", kBytesFields, 0b1101, 4,
                              ShortArray::FirstWithoutDefault, 0b0010};

JsonResult<BytesOptions> read_bytes_options(Reader& r) {
  std::optional<bool> fieldnorms;
  auto o = json::read_record<BytesOptions>(r, kBytesShape, [&](BytesOptions& o, size_t i) -> JsonStatus {
    switch (i) {
      case 0: FX_JSON_ASSIGN(o.indexed, r.read_bool()); break;
      case 1: FX_JSON_ASSIGN(fieldnorms, read_optional_bool(r)); break;
      case 2: FX_JSON_ASSIGN(o.fast, r.read_bool()); break;
      default: FX_JSON_ASSIGN(o.stored, r.read_bool()); break;
    }
    return {};
  });
  if (o) o->fieldnorms = fieldnorms.value_or(o->indexed);
  return o;
}

constexpr std::array<std::string_view, 4> kJsonFields = {"stored", "indexing", "fast",
                                                         "expand_dots_enabled"};
const RecordShape kJsonShape{"JsonObjectOptions", kJsonFields, 0b0101, 3,
                             ShortArray::FirstWithoutDefault, 0b1010};

JsonResult<JsonObjectOptions> read_json_options(Reader& r) {
  return json::read_record<JsonObjectOptions>(
      r, kJsonShape, [&](JsonObjectOptions& o, size_t i) -> JsonStatus {
        switch (i) {
          case 0: FX_JSON_ASSIGN(o.stored, r.read_bool()); break;
          case 1: FX_JSON_ASSIGN(o.indexing, read_optional_indexing(r)); break;
          case 2: FX_JSON_ASSIGN(o.fast, read_fast_text(r)); break;
          default: FX_JSON_ASSIGN(o.expand_dots_enabled, r.read_bool()); break;
        }
        return {};
      });
}

constexpr std::array<std::string_view, 4> kIpFields = {"fast", "stored", "indexed", "fieldnorms"};
const RecordShape kIpShape{"IpAddrOptions", kIpFields, 0b1111, 4};

JsonResult<IpAddrOptions> read_ip_options(Reader& r) {
  return json::read_record<IpAddrOptions>(r, kIpShape, [&](IpAddrOptions& o, size_t i) -> JsonStatus {
    bool* members[] = {&o.fast, &o.stored, &o.indexed, &o.fieldnorms};
    FX_JSON_ASSIGN(*members[i], r.read_bool());
    return {};
  });
}

JsonResult<FieldType> read_field_type(Reader& r, FieldKind kind) {
  auto wrap = [](auto v, auto make) -> JsonResult<FieldType> {
    if (!v) return json::fail(std::move(v).error());
    return make(std::move(*v));
  };
  switch (kind) {
    case FieldKind::Text: return wrap(read_text_options(r), FieldType::text);
    case FieldKind::U64: return wrap(read_numeric_options(r), FieldType::u64);
    case FieldKind::I64: return wrap(read_numeric_options(r), FieldType::i64);
    case FieldKind::F64: return wrap(read_numeric_options(r), FieldType::f64);
    case FieldKind::Bool: return wrap(read_numeric_options(r), FieldType::boolean);
    case FieldKind::Date: return wrap(read_date_options(r), FieldType::date);
    case FieldKind::Facet: return wrap(read_facet_options(r), FieldType::facet);
    case FieldKind::Bytes: return wrap(read_bytes_options(r), FieldType::bytes);
    case FieldKind::JsonObject: return wrap(read_json_options(r), FieldType::json_object);
    case FieldKind::IpAddr: return wrap(read_ip_options(r), FieldType::ip_addr);
  }
  return json::fail(r.error("invalid field kind"));
}

// A member value held unread until its record is complete, with the
// offset of its first byte so errors inside it point into the document.
// The line and column are worked out only for an error: finding them
// scans the document from its start.
struct Held {
  std::string_view text;
  const Reader* document = nullptr;
  size_t offset = 0;
};

json::JsonError relocate(json::JsonError e, const Held& h) {
  const json::JsonError start = h.document->error_at(h.offset, "");
  if (!e.has_position()) {
    e.line = start.line;
    e.column = start.column;
  } else if (e.line == 1) {
    e.column += start.column - 1;
    e.line = start.line;
  } else {
    e.line += start.line - 1;
  }
  return e;
}

template <class F>
auto read_held(const Held& h, F&& read) -> std::invoke_result_t<F&, Reader&> {
  Reader sub(h.text);
  auto v = read(sub);
  if (!v) return json::fail(relocate(std::move(v).error(), h));
  return v;
}

JsonResult<FieldEntry> read_field_entry(Reader& r) {
  if (r.peek() != json::Kind::Object) return json::fail(r.invalid_type("struct FieldEntry"));
  FX_JSON_TRY(r.begin_object());
  std::optional<std::string> name;
  std::vector<std::pair<std::string, Held>> held;
  std::string_view key;
  while (true) {
    auto more = r.next_member(key);
    if (!more) return json::fail(std::move(more).error());
    if (!*more) break;
    if (key == "name") {
      if (name) return json::fail(r.error("duplicate field `name`"));
      FX_JSON_ASSIGN(name, r.read_string());
      continue;
    }
    std::string k(key);
    r.peek();  // to the value's first byte
    const size_t at = r.offset();
    auto v = r.capture_value();
    if (!v) return json::fail(std::move(v).error());
    held.emplace_back(std::move(k), Held{*v, &r, at});
  }
  if (!name) return json::fail(r.error("missing field `name`"));
  const Held* type = nullptr;
  const Held* options = nullptr;
  for (const auto& [k, h] : held) {
    const Held** slot = k == "type" ? &type : k == "options" ? &options : nullptr;
    if (!slot) continue;
    if (*slot) return json::fail(r.error(fmt::format("duplicate field `{}`", k)));
    *slot = &h;
  }
  if (!type) return json::fail(r.error("missing field `type`"));
  if (!options) return json::fail(r.error("missing field `options`"));
  auto kind = read_held(*type, [](Reader& s) { return read_variant(s, kKindNames); });
  if (!kind) return json::fail(std::move(kind).error());
  auto ft = read_held(*options, [&](Reader& s) { return read_field_type(s, static_cast<FieldKind>(*kind)); });
  if (!ft) return json::fail(std::move(ft).error());
  return FieldEntry{std::move(*name), std::move(*ft)};
}

}  // namespace

void write_schema_json(json::Writer& w, const Schema& schema) {
  w.begin_array();
  for (const auto& e : schema.fields()) {
    w.begin_object();
    w.key("name");
    w.string(e.name);
    w.key("type");
    w.string(field_kind_name(e.field_type.kind()));
    w.key("options");
    write_options(w, e.field_type);
    w.end_object();
  }
  w.end_array();
}

JsonResult<Schema> read_schema_json(Reader& r) {
  if (r.peek() != json::Kind::Array) return json::fail(r.invalid_type("struct Schema"));
  SchemaBuilder builder;
  auto s = json::read_array(r, "struct Schema", [&](Reader& rr) -> JsonStatus {
    auto entry = read_field_entry(rr);
    if (!entry) return json::fail(std::move(entry).error());
    auto added = builder.add_field(std::move(*entry));
    if (!added) return json::fail(rr.error(*added.error().text()));
    return {};
  });
  if (!s) return json::fail(std::move(s).error());
  return std::move(builder).build();
}

std::string schema_to_json(const Schema& schema) {
  std::string out;
  json::Writer w(out);
  write_schema_json(w, schema);
  return out;
}

JsonResult<Schema> schema_from_json(std::string_view text) {
  return json::read_document(text, [](Reader& r) { return read_schema_json(r); });
}

}  // namespace sorvane
