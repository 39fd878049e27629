#pragma once
// ColumnarReader: opens a columnar file (column data, key dictionary, 20-byte
// footer), lists its columns by name and opens them. Opening reads only the
// footer and the key dictionary's index; a column's bytes are read when its
// handle is opened. Everything opened is immutable and shared freely.
//
// Nothing read is trusted: a file under 20 bytes, a dictionary longer than
// the body, a key range outside the column data, a column under 4 bytes, an
// index length beyond its column, a value count that disagrees with the
// index, or a column whose row count is not the file's are all InvalidData.
// A dictionary block that cannot be read while listing is an error, not the
// end of the listing.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sorvane/columnar/column_index/column_index.h"
#include "sorvane/columnar/column_values/column_values.h"
#include "sorvane/columnar/columnar/column_type.h"
#include "sorvane/common/file_slice.h"
#include "sorvane/common/io_error.h"
#include "sorvane/common/values.h"
#include "sorvane/sstable/sstable.h"

namespace sorvane::columnar {

template <class T>
struct Column {
  ColumnIndex index;
  std::shared_ptr<const ColumnValues<T>> values;
};

// A Bytes or Str column: its term dictionary and the term ordinals.
struct BytesColumn {
  std::shared_ptr<const sstable::VoidDictionary> dictionary;
  Column<uint64_t> ordinals;
  uint64_t num_terms() const { return dictionary->num_terms(); }
};

struct DynamicColumn {
  ColumnType type;
  // Column<bool> Bool, <int64_t> I64, <uint64_t> U64, <double> F64,
  // <Ipv6Addr> IpAddr, <DateTime> DateTime, BytesColumn Bytes and Str.
  std::variant<Column<bool>, Column<int64_t>, Column<uint64_t>, Column<double>, Column<Ipv6Addr>,
               Column<DateTime>, BytesColumn>
      column;

  const ColumnIndex& index() const;
  uint32_t num_values() const;
  // The index with the values as their ordered u64 codes, for Bool, I64,
  // U64, F64 and DateTime; none for IpAddr, Bytes and Str.
  std::optional<Column<uint64_t>> coerce_to_u64() const;
  // The column seen as `target` (coercion views), none when its values do
  // not fit (a U64 column above 2^63 - 1 to I64, a negative I64 column to
  // U64) or it is not numerical.
  std::optional<DynamicColumn> coerce_numerical(NumericalType target) const;
  std::optional<DynamicColumn> convert_numeric(NumericalType target) const {
    return coerce_numerical(target);
  }
};

class DynamicColumnHandle {
 public:
  DynamicColumnHandle(FileSlice bytes, ColumnType type, uint32_t num_rows)
      : bytes_(std::move(bytes)), type_(type), num_rows_(num_rows) {}
  ColumnType column_type() const { return type_; }
  const FileSlice& file_slice() const { return bytes_; }
  uint32_t num_bytes() const { return static_cast<uint32_t>(bytes_.len()); }

  IoResult<DynamicColumn> open() const;
  // Every column as u64 codes: numerical, Bool and DateTime columns their
  // stored codes, Bytes and Str their term ordinals, IpAddr its compact codes.
  IoResult<Column<uint64_t>> open_u64_lenient() const;

 private:
  FileSlice bytes_;
  ColumnType type_;
  uint32_t num_rows_;
};

class ColumnarReader {
 public:
  static IoResult<ColumnarReader> open(const FileSlice& file);

  uint32_t num_rows() const { return num_rows_; }
  // The columns named exactly `name`, one per type, in type-code order.
  IoResult<std::vector<DynamicColumnHandle>> read_columns(std::string_view name) const;
  // Every column with its name (the key without its last two bytes, invalid
  // UTF-8 replaced by U+FFFD), in key order.
  IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>> list_all_columns() const;

 private:
  // Lists the keys of `stream` as handles (names appended to `names` when
  // given). "Empty column name.", "Unknown column code `{}`", a key without
  // separator and ranges outside the column data are InvalidData.
  IoResult<std::vector<DynamicColumnHandle>> list_columns(
      sstable::Streamer<sstable::RangeCodec>& stream, std::vector<std::string>* names) const;

  std::shared_ptr<const sstable::RangeDictionary> column_dictionary_;
  FileSlice column_data_;
  uint32_t num_rows_ = 0;
};

// A u64-based column: [index][values][u32 index length], checked against
// `num_rows` rows.
template <class T>
IoResult<Column<T>> open_column_u64(OwnedBytes bytes, uint32_t num_rows);
// A Bytes or Str column: [term dictionary][ordinal column][u32 dictionary
// length].
IoResult<BytesColumn> open_column_bytes(OwnedBytes bytes, uint32_t num_rows);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

}  // namespace sorvane::columnar
