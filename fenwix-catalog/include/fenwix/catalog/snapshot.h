// The records nested in the table metadata document: snapshots, references
// to statistics files (with one BlobRef per blob) and to partition statistics
// files. Plain values. Members that other writers of the format add and that
// these records do not model are kept in `extra` and written back after the
// known keys, so a document written by another engine survives our commits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace fenwix::catalog {

// Unknown members of a record: key -> value, sorted by key (last repeat wins).
using ExtraMembers = std::map<std::string, common::json::Value, std::less<>>;

// Text -> text maps of the document (summary, properties). Ordered so that
// a written document is reproducible; readers depend on no order.
using StringMap = std::map<std::string, std::string, std::less<>>;

struct IcebergSnapshot {
  std::int64_t snapshot_id = 0;
  std::optional<std::int64_t> parent_snapshot_id;  // omitted when none
  std::int64_t sequence_number = 0;
  std::int64_t timestamp_ms = 0;
  std::string manifest_list;
  StringMap summary;
  std::optional<std::int32_t> schema_id;  // always written, null when none
  ExtraMembers extra;
};

struct BlobRef {
  std::string type;
  std::int64_t snapshot_id = 0;
  std::int64_t sequence_number = 0;
  std::vector<std::int32_t> fields;
  // Where the blob lies in the statistics file. The system's own files always
  // record both; statistics written by other engines carry neither (the
  // format keeps them in the file's footer), so they are optional on read
  // and written back only when present.
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> length;
  ExtraMembers extra;
};

struct IcebergStatisticsRef {
  std::int64_t snapshot_id = 0;
  std::string statistics_path;
  std::uint64_t file_size_in_bytes = 0;
  std::uint64_t file_footer_size_in_bytes = 0;
  // Always written (also when empty): the format requires the key.
  std::vector<BlobRef> blob_metadata;
  ExtraMembers extra;
};

// Whether every blob the reference lists is of a type the table format
// defines ("apache-datasketches-theta-v1", "deletion-vector-v1").
bool statistics_ref_is_standard(const IcebergStatisticsRef& s);

struct IcebergPartitionStatsRef {
  std::int64_t snapshot_id = 0;
  std::string statistics_path;
  std::uint64_t file_size_in_bytes = 0;
  ExtraMembers extra;
};

// Readers of the lists, positioned at the list's value. Errors are the JSON
// reader's (with line and column): "missing field `x`", "duplicate field
// `x`", "invalid length n, expected struct X with k elements", type and
// range errors.
common::json::JsonResult<std::vector<IcebergSnapshot>> read_snapshot_list(common::json::Reader& r);
common::json::JsonResult<std::vector<IcebergStatisticsRef>> read_statistics_ref_list(
    common::json::Reader& r);
common::json::JsonResult<std::vector<IcebergPartitionStatsRef>> read_partition_stats_ref_list(
    common::json::Reader& r);
common::json::JsonResult<std::vector<BlobRef>> read_blob_ref_list(common::json::Reader& r);

// Writers of one record as an object (used by the document writer; the
// writer's style decides the layout).
void write_snapshot(common::json::Writer& w, const IcebergSnapshot& s);
void write_statistics_ref(common::json::Writer& w, const IcebergStatisticsRef& s);
void write_partition_stats_ref(common::json::Writer& w, const IcebergPartitionStatsRef& s);

}  // namespace fenwix::catalog
