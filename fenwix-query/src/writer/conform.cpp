#include "fenwix/query/writer/conform.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <arrow/api.h>
#include <arrow/compute/cast.h>
#include <arrow/compute/initialize.h>
#include <fmt/format.h>

namespace fenwix::query {
namespace {

using common::json::Value;

std::optional<std::int64_t> json_int(const Value& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
    if (*u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&v.data)) return *i;
  return std::nullopt;
}

std::optional<double> json_number(const Value& v) {
  if (auto i = json_int(v)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v.data)) return static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&v.data)) return *d;
  return std::nullopt;
}

std::optional<std::string> unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out(s.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, v, 16);
    if (ec != std::errc() || p != s.data() + 2 * i + 2) return std::nullopt;
    out[i] = static_cast<char>(v);
  }
  return out;
}

void init_compute() {
  static std::once_flag once;
  std::call_once(once, [] { (void)arrow::compute::Initialize(); });
}

arrow::Result<arrow::Datum> cast(const arrow::Datum& in, const std::shared_ptr<arrow::DataType>& to,
                                 bool truncate_time = false) {
  init_compute();
  auto opts = arrow::compute::CastOptions::Safe(to);
  opts.allow_time_truncate = truncate_time;
  return arrow::compute::Cast(in, opts);
}

bool integral(const arrow::DataType& t) { return arrow::is_integer(t.id()); }
bool is_text(const arrow::DataType& t) {
  return t.id() == arrow::Type::STRING || t.id() == arrow::Type::LARGE_STRING;
}

std::string type_text(const Value& type) {
  return type.as_string() ? *type.as_string() : common::json::to_string(type);
}

// The batch's values in the column's stored type, or the reason they do not fit.
arrow::Result<std::shared_ptr<arrow::Array>> convert(const std::shared_ptr<arrow::Array>& in,
                                                    const std::shared_ptr<arrow::DataType>& to) {
  const arrow::DataType& from = *in->type();
  if (from.Equals(*to)) return in;
  if (in->null_count() == in->length()) return arrow::MakeArrayOfNull(to, in->length());
  using T = arrow::Type;
  bool allowed = false;
  bool truncate_time = false;
  std::shared_ptr<arrow::Array> src = in;
  switch (to->id()) {
    case T::INT32:
    case T::INT64: allowed = integral(from); break;
    case T::FLOAT:
    case T::DOUBLE: allowed = integral(from) || arrow::is_floating(from.id()); break;
    case T::DECIMAL128:
    case T::DECIMAL256: allowed = integral(from) || arrow::is_floating(from.id()); break;
    case T::DATE32:
      allowed = from.id() == T::DATE64 || is_text(from);
      if (integral(from)) {  // days since the epoch
        ARROW_ASSIGN_OR_RAISE(auto days, cast(arrow::Datum(in), arrow::int32()));
        return days.make_array()->View(to);
      }
      break;
    case T::TIME64:
      allowed = from.id() == T::TIME32 || from.id() == T::TIME64;
      if (integral(from)) {  // microseconds since midnight
        ARROW_ASSIGN_OR_RAISE(auto us, cast(arrow::Datum(in), arrow::int64()));
        return us.make_array()->View(to);
      }
      break;
    case T::TIMESTAMP:
      // The column's unit is its precision: finer instants are truncated to it.
      allowed = from.id() == T::TIMESTAMP || from.id() == T::DATE32 || from.id() == T::DATE64;
      truncate_time = true;
      break;
    case T::BINARY:
    case T::LARGE_BINARY:
      allowed = is_text(from) || from.id() == T::BINARY || from.id() == T::LARGE_BINARY ||
                from.id() == T::FIXED_SIZE_BINARY;
      break;
    case T::FIXED_SIZE_BINARY:
      allowed = from.id() == T::BINARY || from.id() == T::LARGE_BINARY || is_text(from);
      break;
    case T::STRING:
    case T::LARGE_STRING: allowed = is_text(from); break;
    default: allowed = false;
  }
  if (!allowed) return arrow::Status::TypeError("its values are ", from.ToString());
  ARROW_ASSIGN_OR_RAISE(auto out, cast(arrow::Datum(src), to, truncate_time));
  return out.make_array();
}

}  // namespace

std::shared_ptr<arrow::DataType> stored_arrow_type(std::string_view t) {
  if (t == "boolean") return arrow::boolean();
  if (t == "int") return arrow::int32();
  if (t == "long") return arrow::int64();
  if (t == "float") return arrow::float32();
  if (t == "double") return arrow::float64();
  if (t == "date") return arrow::date32();
  if (t == "time") return arrow::time64(arrow::TimeUnit::MICRO);
  if (t == "timestamp") return arrow::timestamp(arrow::TimeUnit::MICRO);
  if (t == "timestamptz") return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  if (t == "timestamp_ns") return arrow::timestamp(arrow::TimeUnit::NANO);
  if (t == "timestamptz_ns") return arrow::timestamp(arrow::TimeUnit::NANO, "UTC");
  if (t == "string") return arrow::utf8();
  if (t == "binary") return arrow::binary();
  if (t == "uuid") return arrow::fixed_size_binary(16);
  if (t.starts_with("fixed[") && t.ends_with("]")) {
    int len = 0;
    auto digits = t.substr(6, t.size() - 7);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), len);
    if (ec == std::errc() && p == digits.data() + digits.size() && len > 0)
      return arrow::fixed_size_binary(len);
    return nullptr;
  }
  if (t.starts_with("decimal(") && t.ends_with(")")) {
    int precision = 0, scale = 0;
    auto body = t.substr(8, t.size() - 9);
    auto comma = body.find(',');
    if (comma == std::string_view::npos) return nullptr;
    auto a = body.substr(0, comma), b = body.substr(comma + 1);
    while (!b.empty() && b.front() == ' ') b.remove_prefix(1);
    while (!a.empty() && a.back() == ' ') a.remove_suffix(1);
    if (std::from_chars(a.data(), a.data() + a.size(), precision).ec != std::errc() ||
        std::from_chars(b.data(), b.data() + b.size(), scale).ec != std::errc())
      return nullptr;
    auto d = arrow::Decimal128Type::Make(precision, scale);
    return d.ok() ? *d : nullptr;
  }
  return nullptr;
}

std::shared_ptr<arrow::Scalar> default_scalar(const std::shared_ptr<arrow::DataType>& type,
                                              const Value& literal) {
  using T = arrow::Type;
  if (!type || literal.is_null()) return nullptr;
  std::shared_ptr<arrow::Array> one;
  if (const auto* b = std::get_if<bool>(&literal.data)) {
    if (type->id() != T::BOOL) return nullptr;
    return arrow::MakeScalar(*b);
  }
  if (const auto* s = literal.as_string()) {
    std::shared_ptr<arrow::Scalar> text;
    switch (type->id()) {
      case T::STRING: return std::make_shared<arrow::StringScalar>(*s);
      case T::BINARY:
      case T::FIXED_SIZE_BINARY: {
        auto bytes = unhex(*s);
        if (!bytes) return nullptr;
        if (type->id() == T::BINARY) return std::make_shared<arrow::BinaryScalar>(*bytes);
        if (static_cast<int>(bytes->size()) !=
            static_cast<const arrow::FixedSizeBinaryType&>(*type).byte_width())
          return nullptr;
        return std::make_shared<arrow::FixedSizeBinaryScalar>(
            arrow::Buffer::FromString(std::move(*bytes)), type);
      }
      case T::DATE32:
      case T::TIME64:
      case T::TIMESTAMP:
      case T::DECIMAL128: {
        // Arrow parses the ISO forms; a timestamptz text carries its offset.
        auto r = cast(arrow::Datum(std::make_shared<arrow::StringScalar>(*s)), type);
        if (!r.ok() || !r->is_scalar() || !r->scalar()->is_valid) return nullptr;
        return r->scalar();
      }
      default: return nullptr;
    }
  }
  if (auto i = json_int(literal)) {
    switch (type->id()) {
      case T::INT32:
        if (*i < INT32_MIN || *i > INT32_MAX) return nullptr;
        return std::make_shared<arrow::Int32Scalar>(static_cast<std::int32_t>(*i));
      case T::DATE32:
        if (*i < INT32_MIN || *i > INT32_MAX) return nullptr;
        return std::make_shared<arrow::Date32Scalar>(static_cast<std::int32_t>(*i));
      case T::INT64: return std::make_shared<arrow::Int64Scalar>(*i);
      case T::TIME64: return std::make_shared<arrow::Time64Scalar>(*i, type);
      case T::TIMESTAMP: return std::make_shared<arrow::TimestampScalar>(*i, type);
      default: break;
    }
  }
  if (auto d = json_number(literal)) {
    if (type->id() == T::FLOAT) return std::make_shared<arrow::FloatScalar>(static_cast<float>(*d));
    if (type->id() == T::DOUBLE) return std::make_shared<arrow::DoubleScalar>(*d);
    if (type->id() == T::DECIMAL128) {
      auto r = cast(arrow::Datum(std::make_shared<arrow::DoubleScalar>(*d)), type);
      if (r.ok() && r->is_scalar()) return r->scalar();
    }
  }
  return nullptr;
}

Result<std::shared_ptr<arrow::RecordBatch>> conform_batch(const arrow::RecordBatch& batch,
                                                          std::span<const SchemaColumn> columns,
                                                          std::span<const std::string> skip,
                                                          const ConformOptions& options) {
  const auto& in_fields = batch.schema()->fields();
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  bool changed = false;
  for (int i = 0; i < batch.num_columns(); ++i) {
    std::shared_ptr<arrow::Field> f = in_fields[static_cast<std::size_t>(i)];
    std::shared_ptr<arrow::Array> a = batch.column(i);
    const auto known = std::find_if(columns.begin(), columns.end(),
                                    [&](const SchemaColumn& c) { return c.name == f->name(); });
    std::shared_ptr<arrow::DataType> to;
    if (known != columns.end()) {
      if (const auto* t = known->type.as_string()) to = stored_arrow_type(*t);
    } else if (f->type()->id() == arrow::Type::TIMESTAMP) {
      const auto& ts = static_cast<const arrow::TimestampType&>(*f->type());
      if (ts.unit() == arrow::TimeUnit::NANO) to = arrow::timestamp(arrow::TimeUnit::MICRO, ts.timezone());
    } else if (options.new_doubles_as_float && f->type()->id() == arrow::Type::DOUBLE) {
      to = arrow::float32();
    }
    if (to && !to->Equals(*f->type())) {
      auto converted = convert(a, to);
      if (!converted.ok())
        return fail(CoreError::invalid_argument(fmt::format(
            "column '{}' is {} in the table, and the batch's values do not fit it ({})",
            f->name(), known != columns.end() ? type_text(known->type) : to->ToString(),
            converted.status().message())));
      a = *converted;
      f = f->WithType(to);
      changed = true;
    }
    if (known != columns.end() && known->required && a->null_count() > 0)
      return fail(CoreError::invalid_argument(
          fmt::format("column '{}' is required, and the batch holds nulls in it", f->name())));
    fields.push_back(std::move(f));
    arrays.push_back(std::move(a));
  }
  for (const auto& c : columns) {
    if (!options.fill_missing) break;
    if (batch.schema()->GetFieldIndex(c.name) >= 0 || !batch.schema()->GetAllFieldIndices(c.name).empty())
      continue;
    if (std::find(skip.begin(), skip.end(), c.name) != skip.end()) continue;
    const auto* t = c.type.as_string();
    auto type = t ? stored_arrow_type(*t) : nullptr;
    // A nested or unknown type cannot be filled here; readers give it null.
    if (!type) continue;
    std::shared_ptr<arrow::Scalar> value;
    if (c.write_default) value = default_scalar(type, *c.write_default);
    auto made = value ? arrow::MakeArrayFromScalar(*value, batch.num_rows())
                      : arrow::MakeArrayOfNull(type, batch.num_rows());
    if (!made.ok()) return fail(CoreError::arrow(made.status().message()));
    if (!value && c.required)
      return fail(CoreError::invalid_argument(fmt::format(
          "column '{}' is required and has no write default; the batch must give it", c.name)));
    fields.push_back(arrow::field(c.name, type, !c.required));
    arrays.push_back(std::move(*made));
    changed = true;
  }
  if (!changed) return arrow::RecordBatch::Make(batch.schema(), batch.num_rows(), batch.columns());
  auto md = batch.schema()->metadata();
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields), md ? md->Copy() : nullptr),
                                  batch.num_rows(), std::move(arrays));
}

}  // namespace fenwix::query
