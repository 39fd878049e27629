#pragma once
// ColumnarWriter: records the fast-field values of one segment, column by
// column, as operation streams in memory arenas, and serializes them into
// one columnar file. ColumnarSerializer assembles a columnar file (column
// data, key dictionary, footer); the merge uses it too.
//
// Recording: rows arrive in non-decreasing order per column; a row given
// again adds values to it. Errors are values: a column name holding the
// byte 0 ("key may not contain the 0 byte", InvalidInput), a value of
// another type for a numerical column forced by record_column_type ("Input
// type forbidden. This column has been forced to type U64, received I64",
// InvalidInput; nothing is recorded) and arena exhaustion (which the
// segment writer reports). Forcing a column to a type its values already
// rule out, or a sort flag on a non-string column, is a programming error
// (a panic).
// Single-threaded; serialized once, then dropped.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sorvane/columnar/columnar/column_type.h"
#include "sorvane/common/byte_writer.h"
#include "sorvane/common/io_error.h"
#include "sorvane/common/values.h"
#include "sorvane/sstable/sstable.h"
#include "sorvane/stacker/arena_hashmap.h"
#include "sorvane/stacker/block_list.h"
#include "sorvane/stacker/memory_arena.h"

namespace sorvane::columnar {

// The footer's fixed tail: format version 1, magic 02 'q' 'w' 'B'.
inline constexpr std::array<uint8_t, 8> kColumnarFooterTail = {1, 0, 0, 0, 2, 0x71, 0x77, 0x42};
inline constexpr size_t kColumnarFooterLen = 20;

// Counts the bytes written through it (the offset in the file).
class CountingWriter final : public ByteWriter {
 public:
  explicit CountingWriter(ByteWriter& inner) : inner_(inner) {}
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    auto r = inner_.write_all(bytes);
    if (r) written_ += bytes.size();
    return r;
  }
  IoResult<void> flush() override { return inner_.flush(); }
  uint64_t written() const { return written_; }

 private:
  ByteWriter& inner_;
  uint64_t written_ = 0;
};

class ColumnarSerializer {
 public:
  // `out` must outlive the serializer.
  explicit ColumnarSerializer(ByteWriter& out);
  // Columns in strictly increasing key order.
  void start_column(std::span<const uint8_t> name, ColumnType type);
  // Where the column's bytes go.
  ByteWriter& output() { return out_; }
  IoResult<void> finish_column();
  IoResult<void> finalize(uint32_t num_rows);

 private:
  CountingWriter out_;
  VecWriter dict_buf_;
  sstable::RangeSSTableWriter dict_;
  std::vector<uint8_t> key_;
  uint64_t start_ = 0;
};

namespace detail {
struct ColumnWriterRec {
  uint32_t last_doc = 0;
  uint8_t has_last_doc = 0;
  uint8_t cardinality = 0;  // Cardinality code seen so far
  uint16_t pad = 0;
  stacker::ArenaBlockList values;
};
struct NumericalColumnRec {
  ColumnWriterRec col;
  // Dynamic: {i64 flag, u64 flag} (0/1 each); static: {2, type code}.
  uint8_t types[2] = {1, 1};
  uint16_t pad = 0;
};
struct StrOrBytesColumnRec {
  ColumnWriterRec col;
  uint32_t dictionary_id = 0;
  uint8_t sort_values_within_row = 0;
  uint8_t pad[3] = {0, 0, 0};
};
}  // namespace detail

class ColumnarWriter {
 public:
  ColumnarWriter();
  ColumnarWriter(ColumnarWriter&&) noexcept = default;

  IoResult<void> record_column_type(std::string_view name, ColumnType type,
                                    bool sort_values_within_row);
  IoResult<void> record_numerical(uint32_t row, std::string_view name, NumericalValue v);
  IoResult<void> record_datetime(uint32_t row, std::string_view name, int64_t timestamp);
  IoResult<void> record_bool(uint32_t row, std::string_view name, bool v);
  IoResult<void> record_ip_addr(uint32_t row, std::string_view name, const Ipv6Addr& v);
  IoResult<void> record_bytes(uint32_t row, std::string_view name, std::span<const uint8_t> v);
  IoResult<void> record_str(uint32_t row, std::string_view name, std::string_view v);

  // The rows 0 .. num_docs-1 ordered by the first value of numerical or
  // date column `name` (rows without one score 0.0), as 32-bit floats in
  // their total order, stable; empty when there is no such column.
  std::vector<uint32_t> sort_order(std::string_view name, uint32_t num_docs, bool reversed) const;

  uint64_t mem_usage() const;

  // The recorded operation bytes of column (name, type) (tests, debugging);
  // empty when there is none. I64, U64 and F64 name the one numerical column.
  std::vector<uint8_t> recorded_operations(std::string_view name, ColumnType type) const;

  // Writes the columnar file. `old_to_new_row_ids`, when given, covers every
  // recorded row. Returns the first output error.
  IoResult<void> serialize(uint32_t num_rows, std::optional<std::span<const uint32_t>> old_to_new_row_ids,
                           ByteWriter& out);

 private:
  IoResult<void> record(detail::ColumnWriterRec& col, uint32_t row,
                        std::span<const uint8_t> value_payload);
  IoResult<uint32_t> term_id(uint32_t dictionary_id, std::span<const uint8_t> bytes);
  IoResult<void> record_dict(stacker::ArenaHashMap<detail::StrOrBytesColumnRec>& map, uint32_t row,
                             std::string_view name, std::span<const uint8_t> v);

  stacker::ArenaHashMap<detail::NumericalColumnRec> numerical_;
  stacker::ArenaHashMap<detail::ColumnWriterRec> datetime_;
  stacker::ArenaHashMap<detail::ColumnWriterRec> bool_;
  stacker::ArenaHashMap<detail::ColumnWriterRec> ip_addr_;
  stacker::ArenaHashMap<detail::StrOrBytesColumnRec> bytes_;
  stacker::ArenaHashMap<detail::StrOrBytesColumnRec> str_;
  stacker::MemoryArena arena_;
  std::vector<stacker::SharedArenaHashMap<uint32_t>> dictionaries_;
  // Reused for every recorded value (no allocation per value).
  std::vector<uint8_t> ops_scratch_;
  std::vector<uint8_t> payload_scratch_;
};

}  // namespace sorvane::columnar
