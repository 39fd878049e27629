// Equality-delete files and delete manifests.
#include "fenwix/catalog/equality_delete.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>

#include "common/json.h"
#include "common/utf8.h"
#include "integer_text.h"

namespace fenwix::catalog {
namespace {

namespace json = common::json;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Sign, digits with an optional fraction, an optional exponent; or the
// words inf, infinity and nan in any case. Nearest value; out of range
// does not parse.
template <class T>
std::optional<T> parse_real(std::string_view t) {
  bool negative = false;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  if (iequals(body, "nan")) return std::numeric_limits<T>::quiet_NaN();
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc{} || p != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

// Positional rendering of the shortest round-trip digits.
template <class T>
std::string render_real(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // value = 0.d1d2d3... * 10^(exp + 1)
  int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string render_equality_double(double v) { return render_real(v); }
std::string render_equality_float(float v) { return render_real(v); }

std::string_view equality_delete_avro_type(std::string_view type_name) {
  if (type_name == "int" || type_name == "integer") return "int";
  if (type_name == "long") return "long";
  if (type_name == "float") return "float";
  if (type_name == "double") return "double";
  return "string";
}

Result<Bytes> write_equality_delete_avro(std::string_view column, std::int32_t field_id,
                                         std::string_view type_name,
                                         std::span<const std::string> values) {
  auto avro_type = equality_delete_avro_type(type_name);
  // The schema is built through the JSON writer and the name made a valid
  // Avro name, so no column name can change the schema's shape.
  std::string schema;
  json::Writer w(schema);
  w.begin_object();
  w.key("type");
  w.string("record");
  w.key("name");
  w.string("eq_delete_entry");
  w.key("fields");
  w.begin_array();
  w.begin_object();
  w.key("name");
  w.string(make_avro_name(column));
  w.key("type");
  w.string(avro_type);
  w.key("field-id");
  w.integer(field_id);
  w.end_object();
  w.end_array();
  w.end_object();
  FX_TRY(AvroSchema::parse(schema));

  std::vector<Bytes> records;
  records.reserve(values.size());
  for (const auto& v : values) {
    Bytes r;
    bool ok = true;
    if (avro_type == "int") {
      auto i = detail::parse_integer<std::int32_t>(v);
      if ((ok = i.has_value())) avro_write_long(*i, r);
    } else if (avro_type == "long") {
      auto i = detail::parse_integer<std::int64_t>(v);
      if ((ok = i.has_value())) avro_write_long(*i, r);
    } else if (avro_type == "float") {
      auto f = parse_real<float>(v);
      if ((ok = f.has_value())) avro_write_float(*f, r);
    } else if (avro_type == "double") {
      auto d = parse_real<double>(v);
      if ((ok = d.has_value())) avro_write_double(*d, r);
    } else {
      avro_write_string(v, r);
    }
    if (!ok)
      return fail(CoreError::catalog(fmt::format(
          "avro: value '{}' of column {} is not a valid {}", v, column, avro_type)));
    records.push_back(std::move(r));
  }
  auto sync = random_sync_marker();
  return write_avro_container_with_sync(schema, {}, records, sync);
}

namespace {

CoreError arrow_failure(const arrow::Status& st) {
  return CoreError::catalog(fmt::format("equality delete: {}", st.ToString()));
}

#define FX_EQ_ARROW_OK(expr)                        \
  do {                                              \
    ::arrow::Status _st = (expr);                   \
    if (!_st.ok()) return fail(arrow_failure(_st)); \
  } while (0)

template <class Builder, class T>
Status append_parsed(Builder& b, std::optional<T> v, const std::string& text,
                     std::string_view column, std::string_view type) {
  if (!v)
    return fail(CoreError::catalog(fmt::format(
        "equality delete: value '{}' of column {} is not a valid {}", text, column, type)));
  FX_EQ_ARROW_OK(b.Append(*v));
  return {};
}

// Invalid UTF-8 sequences become U+FFFD (bytes columns of other engines).
std::string lossy_utf8(std::string_view text) {
  std::string fixed;
  std::size_t k = 0;
  while (k < text.size()) {
    if (const std::size_t n = common::utf8::sequence_length(text, k)) {
      fixed.append(text, k, n);
      k += n;
    } else {
      fixed += "\xEF\xBF\xBD";
      ++k;
    }
  }
  return fixed;
}

Result<std::vector<std::pair<std::string, std::string>>> read_parquet_deletes(
    std::span<const std::uint8_t> bytes) {
  auto buffer = std::make_shared<arrow::Buffer>(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  std::shared_ptr<arrow::Table> table;
  try {
    auto reader = parquet::arrow::OpenFile(input, arrow::default_memory_pool());
    if (!reader.ok()) return fail(arrow_failure(reader.status()));
    auto read = (*reader)->ReadTable();
    if (!read.ok()) return fail(arrow_failure(read.status()));
    table = *read;
  } catch (const std::exception& e) {
    // The Parquet decoder reports some damage by throwing.
    return fail(CoreError::catalog(fmt::format("equality delete: {}", e.what())));
  }
  std::vector<std::pair<std::string, std::string>> out;
  const auto rows = table->num_rows();
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (int c = 0; c < table->num_columns(); ++c) {
    auto combined = table->column(c)->num_chunks() == 1
                        ? arrow::Result<std::shared_ptr<arrow::Array>>(table->column(c)->chunk(0))
                        : arrow::Concatenate(table->column(c)->chunks());
    if (!combined.ok()) return fail(arrow_failure(combined.status()));
    columns.push_back(*combined);
  }
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const auto& a = *columns[c];
      if (a.IsNull(r)) continue;
      std::string text;
      switch (a.type_id()) {
        case arrow::Type::INT32: text = std::to_string(static_cast<const arrow::Int32Array&>(a).Value(r)); break;
        case arrow::Type::INT64: text = std::to_string(static_cast<const arrow::Int64Array&>(a).Value(r)); break;
        case arrow::Type::FLOAT: text = render_real(static_cast<const arrow::FloatArray&>(a).Value(r)); break;
        case arrow::Type::DOUBLE: text = render_real(static_cast<const arrow::DoubleArray&>(a).Value(r)); break;
        case arrow::Type::STRING: text = std::string(static_cast<const arrow::StringArray&>(a).GetView(r)); break;
        case arrow::Type::LARGE_STRING:
          text = std::string(static_cast<const arrow::LargeStringArray&>(a).GetView(r));
          break;
        case arrow::Type::BINARY:
          text = lossy_utf8(static_cast<const arrow::BinaryArray&>(a).GetView(r));
          break;
        default: continue;
      }
      out.emplace_back(table->schema()->field(static_cast<int>(c))->name(), std::move(text));
    }
  }
  return out;
}

}  // namespace

Result<Bytes> write_equality_delete_file(std::string_view column, std::int32_t field_id,
                                         std::string_view type_name,
                                         std::span<const std::string> values) {
  const std::string_view type = equality_delete_avro_type(type_name);
  std::shared_ptr<arrow::Array> array;
  std::shared_ptr<arrow::DataType> arrow_type;
  if (type == "int") {
    arrow::Int32Builder b;
    for (const auto& v : values) FX_TRY(append_parsed(b, detail::parse_integer<std::int32_t>(v), v, column, type));
    FX_EQ_ARROW_OK(b.Finish(&array));
    arrow_type = arrow::int32();
  } else if (type == "long") {
    arrow::Int64Builder b;
    for (const auto& v : values) FX_TRY(append_parsed(b, detail::parse_integer<std::int64_t>(v), v, column, type));
    FX_EQ_ARROW_OK(b.Finish(&array));
    arrow_type = arrow::int64();
  } else if (type == "float") {
    arrow::FloatBuilder b;
    for (const auto& v : values) FX_TRY(append_parsed(b, parse_real<float>(v), v, column, type));
    FX_EQ_ARROW_OK(b.Finish(&array));
    arrow_type = arrow::float32();
  } else if (type == "double") {
    arrow::DoubleBuilder b;
    for (const auto& v : values) FX_TRY(append_parsed(b, parse_real<double>(v), v, column, type));
    FX_EQ_ARROW_OK(b.Finish(&array));
    arrow_type = arrow::float64();
  } else {
    arrow::StringBuilder b;
    for (const auto& v : values) FX_EQ_ARROW_OK(b.Append(v));
    FX_EQ_ARROW_OK(b.Finish(&array));
    arrow_type = arrow::utf8();
  }
  // The field id is how Iceberg readers match the column to the table's.
  auto field = arrow::field(std::string(column), arrow_type, /*nullable=*/false,
                            arrow::key_value_metadata({"PARQUET:field_id"}, {std::to_string(field_id)}));
  auto table = arrow::Table::Make(arrow::schema({field}), {array}, static_cast<std::int64_t>(values.size()));
  auto sink_res = arrow::io::BufferOutputStream::Create();
  if (!sink_res.ok()) return fail(arrow_failure(sink_res.status()));
  auto sink = *sink_res;
  FX_EQ_ARROW_OK(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink,
                                            parquet::DEFAULT_MAX_ROW_GROUP_LENGTH));
  auto buf_res = sink->Finish();
  if (!buf_res.ok()) return fail(arrow_failure(buf_res.status()));
  const auto& buf = *buf_res;
  return Bytes(buf->data(), buf->data() + buf->size());
}

Result<std::vector<std::pair<std::string, std::string>>> read_equality_delete_file(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, "PAR1"))
    return read_parquet_deletes(bytes);
  FX_ASSIGN_OR_RETURN(auto container, read_avro_container(bytes));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& rec : container.records) {
    if (!rec.is_record()) continue;
    for (std::size_t i = 0; i < rec.children.size(); ++i) {
      // An optional column (written by other engines as a union with null)
      // counts by its value.
      const auto& v = rec.children[i].resolved();
      std::string text;
      switch (v.type) {
        case AvroType::Int:
        case AvroType::Long: text = std::to_string(v.integer); break;
        case AvroType::Float: text = render_real(static_cast<float>(v.real)); break;
        case AvroType::Double: text = render_real(v.real); break;
        case AvroType::Bytes: text = v.text; break;  // made valid UTF-8 below
        case AvroType::String: text = v.text; break;
        default: continue;
      }
      if (v.type == AvroType::Bytes) {
        // Invalid UTF-8 sequences become U+FFFD.
        std::string fixed;
        std::size_t k = 0;
        const auto* s = reinterpret_cast<const unsigned char*>(text.data());
        while (k < text.size()) {
          unsigned char c = s[k];
          std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
          bool valid = n > 0 && k + n <= text.size();
          for (std::size_t j = 1; valid && j < n; ++j) valid = (s[k + j] & 0xC0) == 0x80;
          if (valid && n > 1) {
            std::uint32_t cp = c & (0x7F >> n);
            for (std::size_t j = 1; j < n; ++j) cp = (cp << 6) | (s[k + j] & 0x3F);
            static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
          }
          if (valid) {
            fixed.append(text, k, n);
            k += n;
          } else {
            fixed += "\xEF\xBF\xBD";
            ++k;
          }
        }
        text = std::move(fixed);
      }
      out.emplace_back(decode_avro_name(rec.names[i]), std::move(text));
    }
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::int32_t>>> equality_delete_field_ids(
    std::span<const std::uint8_t> bytes) {
  std::vector<std::pair<std::string, std::int32_t>> out;
  const auto keep = [&](std::string name, std::optional<std::int64_t> id) {
    if (id && *id > 0 && *id <= INT32_MAX) out.emplace_back(std::move(name), static_cast<std::int32_t>(*id));
  };
  if (bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, "PAR1")) {
    auto buffer = std::make_shared<arrow::Buffer>(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    std::shared_ptr<arrow::Schema> schema;
    try {
      auto reader = parquet::arrow::OpenFile(std::make_shared<arrow::io::BufferReader>(buffer),
                                             arrow::default_memory_pool());
      if (!reader.ok()) return fail(arrow_failure(reader.status()));
      FX_EQ_ARROW_OK((*reader)->GetSchema(&schema));
    } catch (const std::exception& e) {
      return fail(CoreError::catalog(fmt::format("equality delete: {}", e.what())));
    }
    for (const auto& f : schema->fields()) {
      if (!f->metadata()) continue;
      auto text = f->metadata()->Get("PARQUET:field_id");
      if (!text.ok()) continue;
      keep(f->name(), detail::parse_integer<std::int64_t>(*text));
    }
    return out;
  }
  FX_ASSIGN_OR_RETURN(auto container, read_avro_container(bytes));
  auto schema = json::parse(container.schema_text);
  if (!schema) return out;
  const auto* o = schema->as_object();
  const json::Value* fields = nullptr;
  if (o)
    if (auto it = o->find("fields"); it != o->end()) fields = &it->second;
  if (!fields || !fields->as_array()) return out;
  for (const auto& f : *fields->as_array()) {
    const auto* fo = f.as_object();
    if (!fo) continue;
    auto name = fo->find("name");
    auto id = fo->find("field-id");
    if (name == fo->end() || !name->second.as_string() || id == fo->end()) continue;
    std::optional<std::int64_t> v;
    if (const auto* u = std::get_if<std::uint64_t>(&id->second.data); u && *u <= INT32_MAX)
      v = static_cast<std::int64_t>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&id->second.data)) v = *i;
    keep(decode_avro_name(*name->second.as_string()), v);
  }
  return out;
}

Result<std::vector<EqualityDeleteFile>> read_delete_manifest(
    std::span<const std::uint8_t> bytes, std::optional<std::int64_t> inherit_sequence_number) {
  FX_ASSIGN_OR_RETURN(auto container, read_avro_container(bytes));
  std::vector<EqualityDeleteFile> out;
  auto long_of = [](const AvroValue& rec, std::string_view name) -> std::optional<std::int64_t> {
    const auto* f = rec.field(name);
    if (!f) return std::nullopt;
    const auto& v = f->resolved();
    if (v.type == AvroType::Long) return v.integer;
    return std::nullopt;
  };
  for (const auto& rec : container.records) {
    if (!rec.is_record() || rec.children.empty()) continue;
    if (const auto* st = rec.field("status"); st && st->type == AvroType::Int && st->integer == 2)
      continue;  // DELETED
    const auto* df = rec.field("data_file");
    if (!df || !df->is_record() || df->children.empty()) continue;
    const auto* content = df->field("content");
    if (!content || content->type != AvroType::Int || content->integer != 2) continue;
    const auto* path = df->field("file_path");
    if (!path || path->type != AvroType::String) continue;
    EqualityDeleteFile f;
    f.file_path = path->text;
    if (const auto* ff = df->field("file_format"); ff && ff->type == AvroType::String)
      f.file_format = ff->text;
    auto seq = long_of(rec, "sequence_number");
    f.sequence_number = seq ? *seq : inherit_sequence_number.value_or(0);
    for (auto [name, dst] : {std::pair{"record_count", &f.record_count},
                             std::pair{"file_size_in_bytes", &f.file_size_in_bytes}}) {
      auto v = long_of(*df, name);
      if (v && *v < 0)
        return fail(CoreError::catalog(
            fmt::format("manifest entry {} has a negative {} ({})", f.file_path, name, *v)));
      *dst = v ? static_cast<std::uint64_t>(*v) : 0;
    }
    if (const auto* ids = df->field("equality_ids")) {
      const auto& arr = ids->resolved();
      if (arr.type == AvroType::Array)
        for (const auto& item : arr.children)
          if (item.type == AvroType::Int) f.equality_ids.push_back(static_cast<std::int32_t>(item.integer));
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace fenwix::catalog
