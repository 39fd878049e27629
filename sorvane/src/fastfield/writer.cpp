#include "sorvane/fastfield/writer.h"

#include <fmt/format.h>

#include "sorvane/common/debug_text.h"

namespace sorvane {

namespace {

using columnar::ColumnType;
using columnar::NumericalValue;

}  // namespace

std::optional<ColumnType> registered_column_type(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return ColumnType::Str;
    case FieldKind::U64: return ColumnType::U64;
    case FieldKind::I64: return ColumnType::I64;
    case FieldKind::F64: return ColumnType::F64;
    case FieldKind::Bool: return ColumnType::Bool;
    case FieldKind::Date: return ColumnType::DateTime;
    case FieldKind::Facet: return ColumnType::Str;
    case FieldKind::Bytes: return ColumnType::Bytes;
    case FieldKind::IpAddr: return ColumnType::IpAddr;
    case FieldKind::JsonObject: return std::nullopt;
  }
  return std::nullopt;
}

namespace {

const FastFieldTextOptions* fast_text_options(const FieldType& t) {
  if (const auto* o = t.options_as<TextOptions>()) return &o->fast;
  if (const auto* o = t.options_as<JsonObjectOptions>()) return &o->fast;
  return nullptr;
}

int64_t truncate_to_precision(int64_t nanos, DatePrecision p) {
  switch (p) {
    case DatePrecision::Seconds: return nanos / 1'000'000'000 * 1'000'000'000;
    case DatePrecision::Milliseconds: return nanos / 1'000'000 * 1'000'000;
    case DatePrecision::Microseconds: return nanos / 1'000 * 1'000;
    case DatePrecision::Nanoseconds: return nanos;
  }
  return nanos;
}

Result<void> io(IoResult<void> r) {
  if (!r) return fail(SorvaneError(std::move(r).error()));
  return {};
}

}  // namespace

SorvaneError unsupported_json_leaf_error(OwnedValue::Kind kind) {
  const char* what = kind == OwnedValue::Kind::Facet    ? "Facet"
                     : kind == OwnedValue::Kind::Bytes  ? "Bytes"
                     : kind == OwnedValue::Kind::IpAddr ? "IP address"
                                                        : "Pre-tokenized string";
  return SorvaneError::schema_error(
      fmt::format("not implemented: {} support in dynamic fields is not yet implemented", what));
}

Result<FastFieldsWriter> FastFieldsWriter::from_schema(const Schema& schema,
                                                       const TokenizerManager& tokenizers) {
  FastFieldsWriter w;
  const size_t n = schema.num_fields();
  w.fast_field_names_.resize(n);
  w.per_field_tokenizer_.resize(n);
  w.date_precisions_.assign(n, DatePrecision::Seconds);
  w.expand_dots_.assign(n, 0);
  for (Field f = 0; f < n; ++f) {
    const FieldEntry& e = schema.get_field_entry(f);
    if (!e.is_fast()) continue;
    const FieldType& t = e.field_type;
    w.fast_field_names_[f] = e.name;
    if (const auto* d = t.options_as<DateOptions>()) w.date_precisions_[f] = d->precision;
    if (const auto* fast = fast_text_options(t); fast && fast->with_tokenizer) {
      auto analyzer = tokenizers.get(*fast->with_tokenizer);
      if (!analyzer) {
        return fail(SorvaneError::invalid_argument(
            fmt::format("Tokenizer {} not found", debug_quote(*fast->with_tokenizer))));
      }
      w.per_field_tokenizer_[f] = std::move(*analyzer);
    }
    if (const auto* j = t.options_as<JsonObjectOptions>()) w.expand_dots_[f] = j->expand_dots_enabled;
    if (auto type = registered_column_type(t.kind())) {
      auto r = w.columnar_.record_column_type(e.name, *type, t.kind() == FieldKind::Facet);
      if (!r) return fail(SorvaneError(std::move(r).error()));
    }
  }
  return w;
}

Result<void> FastFieldsWriter::add_document(const Document& doc) {
  Result<void> r;
  for (const auto& [field, value] : doc.field_values) {
    r = add_doc_value(num_docs_, field, value);
    if (!r) break;
  }
  ++num_docs_;
  return r;
}

Result<void> FastFieldsWriter::record_str(uint32_t doc, std::string_view column,
                                          std::string_view text,
                                          std::optional<TextAnalyzer>& tokenizer) {
  if (!tokenizer) return io(columnar_.record_str(doc, column, text));
  auto stream = tokenizer->token_stream(text);
  while (stream->advance()) {
    if (auto r = io(columnar_.record_str(doc, column, stream->token().text)); !r) return r;
  }
  return {};
}

Result<void> FastFieldsWriter::add_doc_value(uint32_t doc, Field field, const OwnedValue& value) {
  if (field >= fast_field_names_.size() || !fast_field_names_[field]) return {};
  const std::string& column = *fast_field_names_[field];
  using K = OwnedValue::Kind;
  switch (value.kind()) {
    case K::Null: return {};
    case K::Str: return record_str(doc, column, *value.as_str(), per_field_tokenizer_[field]);
    case K::U64: return io(columnar_.record_numerical(doc, column, NumericalValue::u64(*value.as_u64())));
    case K::I64: return io(columnar_.record_numerical(doc, column, NumericalValue::i64(*value.as_i64())));
    case K::F64: return io(columnar_.record_numerical(doc, column, NumericalValue::f64(*value.as_f64())));
    case K::Date:
      return io(columnar_.record_datetime(
          doc, column, truncate_to_precision(value.as_date()->timestamp_nanos, date_precisions_[field])));
    case K::Facet: return io(columnar_.record_str(doc, column, value.as_facet()->encoded()));
    case K::Bytes: return io(columnar_.record_bytes(doc, column, *value.as_bytes()));
    case K::IpAddr: return io(columnar_.record_ip_addr(doc, column, *value.as_ip_addr()));
    case K::Bool: return io(columnar_.record_bool(doc, column, *value.as_bool()));
    case K::PreTokStr:
      for (const Token& t : value.as_pre_tok_str()->tokens) {
        if (auto r = io(columnar_.record_str(doc, column, t.text)); !r) return r;
      }
      return {};
    case K::Array:
      for (const OwnedValue& v : *value.as_array()) {
        if (auto r = add_doc_value(doc, field, v); !r) return r;
      }
      return {};
    case K::Object:
      json_path_buffer_.clear();
      json_path_buffer_.set_expand_dots(false);
      json_path_buffer_.push(column);
      json_path_buffer_.set_expand_dots(expand_dots_[field] != 0);
      return record_json_object(doc, *value.as_object(), kJsonFastFieldDepth, per_field_tokenizer_[field]);
  }
  return {};
}

Result<void> FastFieldsWriter::record_json_object(uint32_t doc, const OwnedValue::Object& object,
                                                  uint32_t depth,
                                                  std::optional<TextAnalyzer>& tokenizer) {
  for (const auto& [key, value] : object) {
    json_path_buffer_.push(key);
    auto r = record_json_value(doc, value, depth, tokenizer);
    json_path_buffer_.pop();
    if (!r) return r;
  }
  return {};
}

Result<void> FastFieldsWriter::record_json_value(uint32_t doc, const OwnedValue& value,
                                                 uint32_t depth,
                                                 std::optional<TextAnalyzer>& tokenizer) {
  if (depth == 0) return {};
  using K = OwnedValue::Kind;
  const std::string_view column = json_path_buffer_.as_str();
  switch (value.kind()) {
    case K::Object: return record_json_object(doc, *value.as_object(), depth - 1, tokenizer);
    case K::Array:
      for (const OwnedValue& v : *value.as_array()) {
        if (auto r = record_json_value(doc, v, depth - 1, tokenizer); !r) return r;
      }
      return {};
    case K::Null: return {};
    case K::Str: return record_str(doc, column, *value.as_str(), tokenizer);
    case K::U64: return io(columnar_.record_numerical(doc, column, NumericalValue::u64(*value.as_u64())));
    case K::I64: return io(columnar_.record_numerical(doc, column, NumericalValue::i64(*value.as_i64())));
    case K::F64: return io(columnar_.record_numerical(doc, column, NumericalValue::f64(*value.as_f64())));
    case K::Date: return io(columnar_.record_datetime(doc, column, value.as_date()->timestamp_nanos));
    case K::Bool: return io(columnar_.record_bool(doc, column, *value.as_bool()));
    case K::Facet:
    case K::Bytes:
    case K::IpAddr:
    case K::PreTokStr: return fail(unsupported_json_leaf_error(value.kind()));
  }
  return {};
}

}  // namespace sorvane
