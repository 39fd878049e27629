#include "sorvane/columnar/columnar/column_type.h"

#include "common/panic.h"
#include "sorvane/columnar/column_values/monotonic.h"

namespace sorvane::columnar {

std::string_view column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::I64: return "I64";
    case ColumnType::U64: return "U64";
    case ColumnType::F64: return "F64";
    case ColumnType::Bytes: return "Bytes";
    case ColumnType::Str: return "Str";
    case ColumnType::Bool: return "Bool";
    case ColumnType::IpAddr: return "IpAddr";
    case ColumnType::DateTime: return "DateTime";
  }
  FX_PANIC("unknown column type");
}

std::optional<ColumnType> column_type_from_code(uint8_t code) {
  if (code > 7) return std::nullopt;
  return static_cast<ColumnType>(code);
}

ColumnTypeCategory column_type_category(ColumnType t) {
  switch (t) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: return ColumnTypeCategory::Numerical;
    case ColumnType::Bytes: return ColumnTypeCategory::Bytes;
    case ColumnType::Str: return ColumnTypeCategory::Str;
    case ColumnType::Bool: return ColumnTypeCategory::Bool;
    case ColumnType::IpAddr: return ColumnTypeCategory::IpAddr;
    case ColumnType::DateTime: return ColumnTypeCategory::DateTime;
  }
  FX_PANIC("unknown column type");
}

std::optional<NumericalType> numerical_type_of(ColumnType t) {
  if (static_cast<uint8_t>(t) <= 2) return static_cast<NumericalType>(t);
  return std::nullopt;
}

uint64_t NumericalValue::to_code(NumericalType t) const {
  switch (t) {
    case NumericalType::I64:
      FX_ASSERT(type != NumericalType::F64, "no f64 value in an integer column");
      return to_ordered_u64<int64_t>(static_cast<int64_t>(bits));
    case NumericalType::U64:
      FX_ASSERT(type != NumericalType::F64, "no f64 value in an integer column");
      return bits;
    case NumericalType::F64: return to_ordered_u64<double>(to_f64());
  }
  FX_PANIC("unknown numerical type");
}

double NumericalValue::to_f64() const {
  switch (type) {
    case NumericalType::I64: return static_cast<double>(as_i64());
    case NumericalType::U64: return static_cast<double>(bits);
    case NumericalType::F64: return as_f64();
  }
  FX_PANIC("unknown numerical type");
}

void write_column_key(std::span<const uint8_t> name, ColumnType type, std::vector<uint8_t>& key) {
  key.clear();
  key.reserve(name.size() + 2);
  for (uint8_t b : name) key.push_back(b == 0 ? uint8_t{'0'} : b);
  key.push_back(0);
  key.push_back(static_cast<uint8_t>(type));
}

}  // namespace sorvane::columnar
