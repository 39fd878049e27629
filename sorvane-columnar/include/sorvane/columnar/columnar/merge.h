#pragma once
// Columnar merge: the columnar files of several segments become one, their
// rows stacked or shuffled (with the deleted documents left out).
//
// Columns are grouped by (name, type category) and merged group by group
// (only one group's columns open at a time); the merged index and the value
// sequences are lazy, re-iterable sources that the writers walk twice
// (estimate, then write) without materialising them. Merging reads input
// bytes it does not trust: a term ordinal outside its dictionary or an
// unreadable dictionary block is an error, not a crash.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/columnar/column_index/column_index.h"
#include "sorvane/columnar/column_values/u64_based.h"
#include "sorvane/columnar/columnar/reader.h"
#include "sorvane/common/bit_set.h"
#include "sorvane/common/byte_writer.h"

namespace sorvane::columnar {

struct RowAddress {
  uint32_t segment_ordinal = 0;
  uint32_t row = 0;
};

// How input rows map to merged rows. Both kinds are built from the inputs'
// document counts as their segments record them (max_doc), which the merge
// holds each input's columnar row count to.
struct MergeOrder {
  enum class Kind { Stacked, Shuffled };
  Kind kind = Kind::Stacked;
  // Stacked: running sums of the inputs' rows.
  std::vector<uint32_t> cumulative_row_counts;
  // Shuffled: merged row k comes from new_to_old[k]; one optional alive set
  // per input (absent: every row alive); the inputs' document counts.
  std::vector<RowAddress> new_to_old;
  std::vector<std::optional<ReadOnlyBitSet>> alive;
  std::vector<uint32_t> shuffled_num_docs;

  static MergeOrder stacked(std::span<const uint32_t> num_docs);
  static MergeOrder shuffled(std::vector<RowAddress> new_to_old,
                             std::vector<std::optional<ReadOnlyBitSet>> alive,
                             std::vector<uint32_t> num_docs);
  uint32_t num_rows() const;
  size_t num_inputs() const;
  // The document count of input i.
  uint32_t input_num_docs(size_t i) const;
};

// Running sums (32-bit) of the inputs' row counts.
std::vector<uint32_t> cumulative_row_counts(std::span<const ColumnarReader> inputs);

// The merged index: Optional and Multivalued carry lazy sources that borrow
// the inputs and the order, which must outlive them.
struct MergedColumnIndex {
  Cardinality kind = Cardinality::Full;
  std::unique_ptr<ValueSource<uint32_t>> non_null_rows;  // Optional
  uint32_t num_rows = 0;                                 // Optional
  std::unique_ptr<ValueSource<uint64_t>> start_offsets;  // Multivalued

  SerializableColumnIndex serializable() const;
};

// `inputs`: one index per input (Empty over its documents where it has no
// column).
MergedColumnIndex build_merged_column_index(std::span<const ColumnIndex> inputs,
                                            const MergeOrder& order);
// merge_column_index of the services.
inline MergedColumnIndex merge_column_index(std::span<const ColumnIndex> inputs,
                                            const MergeOrder& order) {
  return build_merged_column_index(inputs, order);
}

// The values of the merged rows, in merged order: with Stacked each present
// input's values input by input, with Shuffled the values of each
// (input, old row). Absent inputs contribute nothing.
std::unique_ptr<ValueSource<uint64_t>> merged_values_iter(
    std::span<const std::optional<Column<uint64_t>>> inputs, const MergeOrder& order);

// The merged ordinals: each input ordinal through its input's table (every
// ordinal must be below the table's size: checked before by the caller).
std::unique_ptr<ValueSource<uint64_t>> remapped_term_ordinals(
    std::span<const std::optional<Column<uint64_t>>> inputs,
    std::span<const std::vector<uint64_t>> remaps, const MergeOrder& order);

struct GroupedColumnsHandle {
  std::optional<ColumnType> required_column_type;
  std::vector<std::optional<DynamicColumnHandle>> columns;  // one slot per input
};
using MergeGroupKey = std::pair<std::string, ColumnTypeCategory>;
using MergeGroups = std::map<MergeGroupKey, GroupedColumnsHandle>;

// Groups every column of the inputs (and the required (name, type) pairs)
// by (name, category), ascending. Two required types in one group: the
// InvalidInput error "Required column conflicts with another required
// column of the same type category.".
IoResult<MergeGroups> group_columns_for_merge(
    std::span<const ColumnarReader> inputs,
    std::span<const std::pair<std::string, ColumnType>> required);
inline IoResult<MergeGroups> collect_columns_to_merge(
    std::span<const ColumnarReader> inputs,
    std::span<const std::pair<std::string, ColumnType>> required) {
  return group_columns_for_merge(inputs, required);
}

struct OpenedGroup {
  std::optional<ColumnType> required_column_type;
  // One slot per input; absent when the input has no such column or no
  // value of it survives the merge.
  std::vector<std::optional<DynamicColumn>> columns;
};

IoResult<OpenedGroup> open_merge_group(const GroupedColumnsHandle& group, const MergeOrder& order);

// The required type; else the one type present; else the first of I64,
// U64, F64 that holds every column's minimum and maximum (a U64 bound at
// 2^63 - 1 already rules out I64).
ColumnType merged_column_type(const OpenedGroup& group);
inline ColumnType column_type_after_merge(const OpenedGroup& group) {
  return merged_column_type(group);
}

// Replaces each present column by its view as `target`. A refused numerical
// conversion: InvalidInput with an empty message; another type: InvalidInput
// "Cannot coerce column of type `{}` to `{}`".
IoResult<void> coerce_columns_to_type(ColumnType target,
                                      std::vector<std::optional<DynamicColumn>>& columns);

// The ordinals of `column` used by the alive documents.
// InvalidData when an ordinal lies outside the dictionary. The set's len()
// is the number of terms used.
IoResult<BitSet> alive_terms_bitset(const BytesColumn& column, const ReadOnlyBitSet& alive);
inline IoResult<BitSet> compute_term_bitset(const BytesColumn& column, const ReadOnlyBitSet& alive) {
  return alive_terms_bitset(column, alive);
}

// Writes one merged column (layout of its type) to `out`.
IoResult<void> merge_one_column(ColumnType type, std::span<const uint32_t> num_docs,
                                const std::vector<std::optional<DynamicColumn>>& columns,
                                const MergeOrder& order, ByteWriter& out);

// The whole merge: groups, opens, types, coerces and writes every group,
// then the key dictionary and footer, to `out`. An input whose row count is
// not the document count the order gives it is InvalidData (checked before
// any row is walked: a damaged file may claim billions of rows).
IoResult<void> merge_columnar(std::span<const ColumnarReader> inputs,
                              std::span<const std::pair<std::string, ColumnType>> required,
                              const MergeOrder& order, ByteWriter& out);

}  // namespace sorvane::columnar
