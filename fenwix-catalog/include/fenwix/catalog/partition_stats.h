// The partition statistics file of a partitioned table's snapshot: a small
// Parquet file counting, per partition value, the rows, data files and bytes
// the snapshot holds. Columns, in order:
//   "partition"        required struct with one optional UTF8 child named
//                      after the first partition field (the whole, possibly
//                      joined, partition value; null for the empty value)
//   "record_count"     required int64
//   "file_count"       required int64
//   "total_size_bytes" required int64
// Rows are sorted by the key's bytes; each key occurs once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenwix/core/error.h"

namespace fenwix::catalog {

struct PartitionField;  // new_table.h
struct DataFileEntry;   // data_file_entry.h

// What the file counts of one data file.
struct PartitionStatsInput {
  std::optional<std::string> partition_value;  // absent counts as ""
  std::int64_t record_count = 0;
  std::int64_t file_size_in_bytes = 0;
};

// Encodes the file in memory from the default partition spec's fields (only
// the first one's name is used) and the data files of the whole snapshot.
// An empty field list is the catalog error "write_partition_stats_parquet
// called on empty spec"; Arrow and Parquet failures are catalog errors
// carrying the library's text.
Result<std::vector<std::uint8_t>> write_partition_stats_parquet(
    std::span<const PartitionField> fields, std::span<const DataFileEntry> entries);

// The same from the first field's name and the counted facts alone.
Result<std::vector<std::uint8_t>> write_partition_stats_parquet(
    std::string_view first_field_name, std::span<const PartitionStatsInput> files);

}  // namespace fenwix::catalog
