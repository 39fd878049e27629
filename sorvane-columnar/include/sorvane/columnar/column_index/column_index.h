#pragma once
// Column indexes: which rows (documents) of a columnar have values, and at
// which value positions.
//
// Stored form (the first byte is the cardinality):
//   Full         0x00
//   Optional     0x01, VInt num_rows, block data, per non-empty block
//                (u16 LE block id, u16 LE count - 1), u16 LE block count
//   Multivalued  0x02, then the num_rows + 1 start offsets as one u64 value
//                block (bit-packed or linear)
// Optional rows are grouped in blocks of 65536; a block with fewer than 5120
// non-null rows is sparse (its in-block rows as u16 LE, ascending), else
// dense (1024 x [u64 LE bitmap, u16 LE rank of the earlier words]).
//
// open_column_index validates everything later lookups rely on (block ids
// ascending and in range, block extents inside the data, sparse rows
// ascending, dense ranks consistent, start offsets non-decreasing), so the
// lookups read no byte outside the index and never loop without end.
// Opened indexes are immutable and shared between threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sorvane/columnar/column_values/column_values.h"
#include "sorvane/columnar/column_values/u64_based.h"
#include "sorvane/common/byte_writer.h"
#include "sorvane/common/io_error.h"
#include "sorvane/common/owned_bytes.h"

namespace sorvane::columnar {

enum class Cardinality : uint8_t {
  Full = 0,
  Optional = 1,
  Multivalued = 2,
};

inline constexpr uint32_t kOptionalBlockRows = 65536;
inline constexpr uint32_t kDenseBlockThreshold = 5120;
inline constexpr uint32_t kDenseBlockBytes = 10240;

class OptionalIndex {
 public:
  // `body`: the bytes after the cardinality byte.
  static IoResult<OptionalIndex> open(OwnedBytes body);

  uint32_t num_rows() const { return num_rows_; }
  uint32_t num_non_null_rows() const { return num_non_null_rows_; }

  // Non-null rows before `row` (for a non-null row: its value position);
  // num_non_null_rows() for a row at or past num_rows().
  uint32_t rank(uint32_t row) const;
  bool contains(uint32_t row) const;
  // The value position of `row`, none when it has no value.
  std::optional<uint32_t> rank_if_exists(uint32_t row) const;

  // Turns value positions back into rows; made for ascending ranks (it only
  // moves forward, keeping its place in a dense block). A rank at or past
  // num_non_null_rows() gives num_rows().
  class SelectCursor {
   public:
    uint32_t select(uint32_t rank);

   private:
    friend class OptionalIndex;
    explicit SelectCursor(const OptionalIndex* idx) : idx_(idx) { enter_block(0); }
    void enter_block(uint32_t b);
    const OptionalIndex* idx_;
    uint32_t block_ = 0;
    uint32_t block_start_rank_ = 0;
    uint32_t next_block_start_rank_ = 0;
    uint32_t mini_block_ = 0;
  };
  SelectCursor select_cursor() const { return SelectCursor(this); }

  // The non-null rows, ascending.
  class RowIter {
   public:
    std::optional<uint32_t> next() {
      if (k_ >= idx_->num_non_null_rows_) return std::nullopt;
      return cursor_.select(k_++);
    }

   private:
    friend class OptionalIndex;
    explicit RowIter(const OptionalIndex* idx) : idx_(idx), cursor_(idx) {}
    const OptionalIndex* idx_;
    SelectCursor cursor_;
    uint32_t k_ = 0;
  };
  RowIter iter_non_null_rows() const { return RowIter(this); }

 private:
  struct BlockMeta {
    uint32_t non_null_rows_before = 0;
    uint32_t start_byte_offset = 0;
    uint32_t num_vals = 0;  // 0..65536
    bool dense = false;
  };
  const uint8_t* block_bytes(const BlockMeta& m) const {
    return block_data_.data() + m.start_byte_offset;
  }
  uint32_t in_block_rank(const BlockMeta& m, uint32_t in_block_row, bool* found) const;

  uint32_t num_rows_ = 0;
  uint32_t num_non_null_rows_ = 0;
  OwnedBytes block_data_;
  std::shared_ptr<const std::vector<BlockMeta>> blocks_;
};

class MultiValueIndex {
 public:
  // `bytes`: the u64 value block after the cardinality byte.
  static IoResult<MultiValueIndex> open(OwnedBytes bytes);

  // num_docs + 1 non-decreasing offsets.
  const std::shared_ptr<const ColumnValues<uint32_t>>& start_index_column() const {
    return start_index_column_;
  }
  uint32_t num_docs() const { return start_index_column_->num_vals() - 1; }
  RowRange range(uint32_t doc) const;

 private:
  std::shared_ptr<const ColumnValues<uint32_t>> start_index_column_;
};

class ColumnIndex {
 public:
  struct Empty {
    uint32_t num_docs = 0;
  };
  struct Full {};

  static ColumnIndex empty(uint32_t num_docs) { return ColumnIndex(Empty{num_docs}); }
  static ColumnIndex full() { return ColumnIndex(Full{}); }
  explicit ColumnIndex(OptionalIndex idx) : v_(std::move(idx)) {}
  explicit ColumnIndex(MultiValueIndex idx) : v_(std::move(idx)) {}

  // Empty over no document and Full give Full; Empty over documents and
  // Optional give Optional.
  Cardinality get_cardinality() const;

  const Empty* as_empty() const { return std::get_if<Empty>(&v_); }
  bool is_full() const { return std::holds_alternative<Full>(v_); }
  const OptionalIndex* as_optional() const { return std::get_if<OptionalIndex>(&v_); }
  const MultiValueIndex* as_multivalued() const { return std::get_if<MultiValueIndex>(&v_); }

  // The value positions of `doc` (empty when it has none).
  RowRange value_row_ids(uint32_t doc) const;

  // The value positions of the documents of `docs`: Full the same numbers,
  // Optional the ranks of the two bounds, Multivalued start(docs.start) to
  // start(docs.end) (bounds past the documents clamp), Empty none.
  RowRange docid_range_to_rowids(RowRange docs) const;
  // The documents the index covers; none for Full (its column's values tell).
  std::optional<uint32_t> num_docs() const;

  // Replaces ascending value positions by the documents holding them,
  // ascending, one entry per document. Multivalued: the first position must
  // not lie before start(docid_start).
  void select_batch_in_place(uint32_t docid_start, std::vector<uint32_t>& ranks) const;

  // Checks the index against the number of values of its column: an
  // optional index must have one value per non-null row, the last start
  // offset of a multivalued index must not pass the values. InvalidData
  // otherwise.
  IoResult<void> check_value_count(uint32_t num_values) const;

 private:
  explicit ColumnIndex(Empty e) : v_(e) {}
  explicit ColumnIndex(Full f) : v_(f) {}
  std::variant<Empty, Full, OptionalIndex, MultiValueIndex> v_;
};

// Opens a stored index. Errors: no bytes, UnexpectedEof "Failed to
// deserialize column index. Empty buffer."; a cardinality byte above 2,
// InvalidData "Invalid data"; a multivalued codec byte missing or unknown,
// InvalidData "Failed to read codec type"; any inconsistency, InvalidData.
IoResult<ColumnIndex> open_column_index(OwnedBytes bytes);

// The writer's input.
struct SerializableColumnIndex {
  Cardinality kind = Cardinality::Full;
  // Optional: the non-null rows, strictly ascending and below num_rows.
  const ValueSource<uint32_t>* non_null_rows = nullptr;
  uint32_t num_rows = 0;
  // Multivalued: num_docs + 1 non-decreasing offsets (walked twice).
  const ValueSource<uint64_t>* start_offsets = nullptr;

  static SerializableColumnIndex full() { return {}; }
  static SerializableColumnIndex optional(const ValueSource<uint32_t>& rows, uint32_t num_rows) {
    return {Cardinality::Optional, &rows, num_rows, nullptr};
  }
  static SerializableColumnIndex multivalued(const ValueSource<uint64_t>& offsets) {
    return {Cardinality::Multivalued, nullptr, 0, &offsets};
  }
};

// Writes the cardinality byte and the body; returns the bytes written.
IoResult<uint32_t> write_column_index(const SerializableColumnIndex& index, ByteWriter& out);
// The optional body (after the cardinality byte). Rows out of order or not
// below num_rows are the caller's error (a panic).
IoResult<void> serialize_optional_index(const ValueSource<uint32_t>& non_null_rows,
                                        uint32_t num_rows, ByteWriter& out);
// One block's data: sparse below 5120 positions, else dense.
void write_optional_block(std::span<const uint16_t> positions, std::vector<uint8_t>& out);

}  // namespace sorvane::columnar
