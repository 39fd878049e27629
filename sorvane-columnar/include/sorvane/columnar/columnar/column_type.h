#pragma once
// Column types of a columnar file, their categories, numerical values and
// the column key (name bytes with 0x00 mapped to '0', a 0x00 separator, the
// type code).
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sorvane::columnar {

enum class ColumnType : uint8_t {
  I64 = 0,
  U64 = 1,
  F64 = 2,
  Bytes = 3,
  Str = 4,
  Bool = 5,
  IpAddr = 6,
  DateTime = 7,
};

enum class NumericalType : uint8_t { I64 = 0, U64 = 1, F64 = 2 };

enum class ColumnTypeCategory : uint8_t {
  Numerical = 0,
  Bytes = 1,
  Str = 2,
  Bool = 3,
  IpAddr = 4,
  DateTime = 5,
};

// The type's name ("I64", "Str", ...), also its debug text.
std::string_view column_type_name(ColumnType t);
std::optional<ColumnType> column_type_from_code(uint8_t code);
ColumnTypeCategory column_type_category(ColumnType t);
std::optional<NumericalType> numerical_type_of(ColumnType t);
inline ColumnType to_column_type(NumericalType t) { return static_cast<ColumnType>(t); }

// One recorded number.
struct NumericalValue {
  NumericalType type = NumericalType::U64;
  uint64_t bits = 0;  // I64: two's complement; F64: the IEEE 754 pattern

  static NumericalValue i64(int64_t v) { return {NumericalType::I64, static_cast<uint64_t>(v)}; }
  static NumericalValue u64(uint64_t v) { return {NumericalType::U64, v}; }
  static NumericalValue f64(double v) { return {NumericalType::F64, std::bit_cast<uint64_t>(v)}; }
  int64_t as_i64() const { return static_cast<int64_t>(bits); }
  double as_f64() const { return std::bit_cast<double>(bits); }
  // Converted to `t` (the coercion table of the file format; an F64 value
  // never meets an integer column) and mapped to its ordered u64 code.
  uint64_t to_code(NumericalType t) const;
  // The value as a double (I64 signed, U64 unsigned, F64 as is).
  double to_f64() const;
  bool operator==(const NumericalValue&) const = default;
};

// Clears `key` and writes the key of column (name, type).
void write_column_key(std::span<const uint8_t> name, ColumnType type, std::vector<uint8_t>& key);

}  // namespace sorvane::columnar
