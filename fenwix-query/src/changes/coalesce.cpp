// Update coalescing: a delete and an insert of equal primary keys become an
// update_before / update_after pair.
#include <unordered_map>

#include <arrow/api.h>
#include <fmt/format.h>

#include "fenwix/catalog/equality_delete.h"
#include "fenwix/query/changes/changes.h"
#include "fenwix/vec/distance.h"

namespace fenwix::query::changes {
namespace {

void escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\' || c == '|') out += '\\';
    out += c;
  }
}

std::string tagged(char tag, std::string_view value) {
  std::string out{tag, ':'};
  escaped(out, value);
  return out;
}

template <class A>
std::string integer(const arrow::Array& a, std::int64_t row) {
  return fmt::format("i:{}", static_cast<const A&>(a).Value(row));
}

// A count of `unit`s as a decimal count of nanoseconds, exactly: the
// count with the unit's zeros appended (no 64-bit overflow far from 1970).
std::string nanos(std::int64_t v, arrow::TimeUnit::type unit) {
  if (v == 0) return "0";
  std::size_t zeros = 0;
  switch (unit) {
    case arrow::TimeUnit::SECOND: zeros = 9; break;
    case arrow::TimeUnit::MILLI: zeros = 6; break;
    case arrow::TimeUnit::MICRO: zeros = 3; break;
    case arrow::TimeUnit::NANO: break;
  }
  return fmt::format("{}", v) + std::string(zeros, '0');
}

}  // namespace

std::string key_cell(const arrow::Array& column, std::int64_t row) {
  // A null part is "\N": every other part starts with a letter tag.
  if (column.IsNull(row)) return "\\N";
  switch (column.type_id()) {
    case arrow::Type::INT8: return integer<arrow::Int8Array>(column, row);
    case arrow::Type::INT16: return integer<arrow::Int16Array>(column, row);
    case arrow::Type::INT32: return integer<arrow::Int32Array>(column, row);
    case arrow::Type::INT64: return integer<arrow::Int64Array>(column, row);
    case arrow::Type::UINT8: return integer<arrow::UInt8Array>(column, row);
    case arrow::Type::UINT16: return integer<arrow::UInt16Array>(column, row);
    case arrow::Type::UINT32: return integer<arrow::UInt32Array>(column, row);
    case arrow::Type::UINT64: return integer<arrow::UInt64Array>(column, row);
    case arrow::Type::HALF_FLOAT:
      return "f:" + catalog::render_equality_float(
                        vec::f16_to_f32(static_cast<const arrow::HalfFloatArray&>(column).Value(row)));
    case arrow::Type::FLOAT:
      return "f:" + catalog::render_equality_float(static_cast<const arrow::FloatArray&>(column).Value(row));
    case arrow::Type::DOUBLE:
      return "f:" + catalog::render_equality_double(static_cast<const arrow::DoubleArray&>(column).Value(row));
    case arrow::Type::BOOL:
      return static_cast<const arrow::BooleanArray&>(column).Value(row) ? "b:true" : "b:false";
    case arrow::Type::STRING:
      return tagged('s', static_cast<const arrow::StringArray&>(column).GetView(row));
    case arrow::Type::LARGE_STRING:
      return tagged('s', static_cast<const arrow::LargeStringArray&>(column).GetView(row));
    case arrow::Type::BINARY:
      return tagged('x', static_cast<const arrow::BinaryArray&>(column).GetView(row));
    case arrow::Type::LARGE_BINARY:
      return tagged('x', static_cast<const arrow::LargeBinaryArray&>(column).GetView(row));
    case arrow::Type::FIXED_SIZE_BINARY:
      return tagged('x', static_cast<const arrow::FixedSizeBinaryArray&>(column).GetView(row));
    case arrow::Type::DATE32:
      return fmt::format("d:{}", static_cast<const arrow::Date32Array&>(column).Value(row));
    case arrow::Type::DATE64: {
      // Milliseconds of a day's start; the day is what a date says.
      const std::int64_t ms = static_cast<const arrow::Date64Array&>(column).Value(row);
      const std::int64_t day = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
      return fmt::format("d:{}", day);
    }
    case arrow::Type::TIMESTAMP: {
      const auto& type = static_cast<const arrow::TimestampType&>(*column.type());
      // An instant (with a zone) and a wall-clock time (without) differ.
      const char tag = type.timezone().empty() ? 't' : 'T';
      return fmt::format("{}:{}", tag,
                         nanos(static_cast<const arrow::TimestampArray&>(column).Value(row), type.unit()));
    }
    case arrow::Type::TIME32: {
      const auto& type = static_cast<const arrow::Time32Type&>(*column.type());
      return "h:" + nanos(static_cast<const arrow::Time32Array&>(column).Value(row), type.unit());
    }
    case arrow::Type::TIME64: {
      const auto& type = static_cast<const arrow::Time64Type&>(*column.type());
      return "h:" + nanos(static_cast<const arrow::Time64Array&>(column).Value(row), type.unit());
    }
    case arrow::Type::DICTIONARY: {
      const auto& dict = static_cast<const arrow::DictionaryArray&>(column);
      return key_cell(*dict.dictionary(), dict.GetValueIndex(row));
    }
    default: {
      // Other types by their type and the cell's own rendering.
      auto scalar = column.GetScalar(row);
      const std::string text = scalar.ok() ? (*scalar)->ToString() : scalar.status().ToString();
      return tagged('o', column.type()->ToString() + ":" + text);
    }
  }
}

Result<RowOrder> coalesce_update_pairs(std::span<const ChangeRun> runs,
                                       std::span<const std::string> pk_columns) {
  std::int64_t total = 0;
  for (const auto& r : runs) total += r.rows->num_rows();
  std::vector<ChangeType> types;
  types.reserve(static_cast<std::size_t>(total));
  std::unordered_map<std::string, std::vector<std::int64_t>> deletes_by_key, inserts_by_key;

  std::int64_t index = 0;
  std::string key;
  std::vector<const arrow::Array*> columns(pk_columns.size());
  for (const auto& run : runs) {
    const auto& schema = *run.rows->schema();
    for (std::size_t k = 0; k < pk_columns.size(); ++k) {
      int at = -1;
      for (int i = 0; i < schema.num_fields() && at < 0; ++i)
        if (schema.field(i)->name() == pk_columns[k]) at = i;
      if (at < 0) {
        auto found = arrow::FieldRef(pk_columns[k]).FindOne(schema);
        return fail(CoreError::arrow(
            fmt::format("pk column {} not found: {}", pk_columns[k], found.status().message())));
      }
      columns[k] = run.rows->column(at).get();
    }
    auto& by_key = run.type == ChangeType::Delete ? deletes_by_key : inserts_by_key;
    const bool grouped = run.type == ChangeType::Delete || run.type == ChangeType::Insert;
    for (std::int64_t r = 0; r < run.rows->num_rows(); ++r, ++index) {
      types.push_back(run.type);
      if (!grouped) continue;
      key.clear();
      for (std::size_t k = 0; k < columns.size(); ++k) {
        if (k > 0) key += '|';
        key += key_cell(*columns[k], r);
      }
      by_key[key].push_back(index);
    }
  }

  // Within a key the k-th delete pairs with the k-th insert.
  std::vector<std::int64_t> partner(static_cast<std::size_t>(total), -1);
  for (const auto& [k, dels] : deletes_by_key) {
    auto ins = inserts_by_key.find(k);
    if (ins == inserts_by_key.end()) continue;
    for (std::size_t i = 0; i < dels.size() && i < ins->second.size(); ++i) {
      partner[static_cast<std::size_t>(dels[i])] = ins->second[i];
      partner[static_cast<std::size_t>(ins->second[i])] = dels[i];
    }
  }

  RowOrder order;
  order.rows.reserve(static_cast<std::size_t>(total));
  order.types.reserve(static_cast<std::size_t>(total));
  for (std::int64_t j = 0; j < total; ++j) {
    const auto p = partner[static_cast<std::size_t>(j)];
    const ChangeType t = types[static_cast<std::size_t>(j)];
    if (p < 0) {
      order.rows.push_back(j);
      order.types.push_back(t);
    } else if (t == ChangeType::Delete) {
      order.rows.push_back(j);
      order.types.push_back(ChangeType::UpdateBefore);
      order.rows.push_back(p);
      order.types.push_back(ChangeType::UpdateAfter);
    }
  }
  return order;
}

}  // namespace fenwix::query::changes
