// Snapshot, statistics and partition-statistics references.
#include "fenwix/catalog/snapshot.h"

#include <algorithm>

#include "record_io.h"

namespace fenwix::catalog {

namespace json = common::json;
using detail::assign;

namespace {

constexpr std::string_view kSnapshotKeys[] = {"snapshot-id",  "parent-snapshot-id",
                                              "sequence-number", "timestamp-ms",
                                              "manifest-list", "summary", "schema-id"};
constexpr detail::RecordDef kSnapshotDef{"IcebergSnapshot", kSnapshotKeys, 0b0111101};

json::JsonResult<IcebergSnapshot> read_snapshot(json::Reader& r) {
  IcebergSnapshot s;
  auto field = [&](std::size_t i) -> json::JsonStatus {
    switch (i) {
      case 0: return assign(s.snapshot_id, r.read_i64());
      case 1: return assign(s.parent_snapshot_id, json::read_nullable(r, detail::read_i64));
      case 2: return assign(s.sequence_number, r.read_i64());
      case 3: return assign(s.timestamp_ms, r.read_i64());
      case 4: return assign(s.manifest_list, r.read_string());
      case 5: s.summary.clear(); return detail::read_string_map(r, s.summary);
      default: return assign(s.schema_id, json::read_nullable(r, detail::read_i32));
    }
  };
  FX_JSON_TRY(detail::read_record(r, kSnapshotDef, s.extra, field,
                                  detail::short_array_rule(r, kSnapshotDef, 7)));
  return s;
}

constexpr std::string_view kBlobKeys[] = {"type",   "snapshot-id", "sequence-number",
                                          "fields", "offset",      "length"};
// "offset" and "length" are the system's own; other engines' statistics
// lack them, so they are not required.
constexpr detail::RecordDef kBlobDef{"BlobRef", kBlobKeys, 0b000111};

json::JsonResult<BlobRef> read_blob(json::Reader& r) {
  BlobRef b;
  auto field = [&](std::size_t i) -> json::JsonStatus {
    switch (i) {
      case 0: return assign(b.type, r.read_string());
      case 1: return assign(b.snapshot_id, r.read_i64());
      case 2: return assign(b.sequence_number, r.read_i64());
      case 3:
        b.fields.clear();
        return json::read_array(r, "a sequence", [&](json::Reader& rr) -> json::JsonStatus {
          auto v = rr.read_i32();
          if (!v) return json::fail(v.error());
          b.fields.push_back(*v);
          return {};
        });
      case 4: return assign(b.offset, r.read_u64());
      default: return assign(b.length, r.read_u64());
    }
  };
  FX_JSON_TRY(detail::read_record(r, kBlobDef, b.extra, field,
                                  detail::short_array_rule(r, kBlobDef, 6)));
  return b;
}

constexpr std::string_view kStatsKeys[] = {"snapshot-id", "statistics-path", "file-size-in-bytes",
                                           "file-footer-size-in-bytes", "blob-metadata"};
constexpr detail::RecordDef kStatsDef{"IcebergStatisticsRef", kStatsKeys, 0b01111};

json::JsonResult<IcebergStatisticsRef> read_stats(json::Reader& r) {
  IcebergStatisticsRef s;
  auto field = [&](std::size_t i) -> json::JsonStatus {
    switch (i) {
      case 0: return assign(s.snapshot_id, r.read_i64());
      case 1: return assign(s.statistics_path, r.read_string());
      case 2: return assign(s.file_size_in_bytes, r.read_u64());
      case 3: return assign(s.file_footer_size_in_bytes, r.read_u64());
      default: return assign(s.blob_metadata, read_blob_ref_list(r));
    }
  };
  FX_JSON_TRY(detail::read_record(r, kStatsDef, s.extra, field,
                                  detail::short_array_rule(r, kStatsDef, 4)));
  return s;
}

constexpr std::string_view kPartStatsKeys[] = {"snapshot-id", "statistics-path",
                                               "file-size-in-bytes"};
constexpr detail::RecordDef kPartStatsDef{"IcebergPartitionStatsRef", kPartStatsKeys, 0b111};

json::JsonResult<IcebergPartitionStatsRef> read_part_stats(json::Reader& r) {
  IcebergPartitionStatsRef s;
  auto field = [&](std::size_t i) -> json::JsonStatus {
    switch (i) {
      case 0: return assign(s.snapshot_id, r.read_i64());
      case 1: return assign(s.statistics_path, r.read_string());
      default: return assign(s.file_size_in_bytes, r.read_u64());
    }
  };
  FX_JSON_TRY(detail::read_record(r, kPartStatsDef, s.extra, field,
                                  detail::short_array_rule(r, kPartStatsDef, 3)));
  return s;
}

template <class T, class F>
json::JsonResult<std::vector<T>> read_list(json::Reader& r, F&& read_one) {
  std::vector<T> out;
  FX_JSON_TRY(json::read_array(r, "a sequence", [&](json::Reader&) -> json::JsonStatus {
    auto v = read_one(r);
    if (!v) return json::fail(v.error());
    out.push_back(std::move(*v));
    return {};
  }));
  return out;
}

}  // namespace

json::JsonResult<std::vector<IcebergSnapshot>> read_snapshot_list(json::Reader& r) {
  return read_list<IcebergSnapshot>(r, read_snapshot);
}
json::JsonResult<std::vector<IcebergStatisticsRef>> read_statistics_ref_list(json::Reader& r) {
  return read_list<IcebergStatisticsRef>(r, read_stats);
}
json::JsonResult<std::vector<IcebergPartitionStatsRef>> read_partition_stats_ref_list(
    json::Reader& r) {
  return read_list<IcebergPartitionStatsRef>(r, read_part_stats);
}
json::JsonResult<std::vector<BlobRef>> read_blob_ref_list(json::Reader& r) {
  return read_list<BlobRef>(r, read_blob);
}

void write_snapshot(json::Writer& w, const IcebergSnapshot& s) {
  w.begin_object();
  w.key("snapshot-id");
  w.integer(s.snapshot_id);
  if (s.parent_snapshot_id) {
    w.key("parent-snapshot-id");
    w.integer(*s.parent_snapshot_id);
  }
  w.key("sequence-number");
  w.integer(s.sequence_number);
  w.key("timestamp-ms");
  w.integer(s.timestamp_ms);
  w.key("manifest-list");
  w.string(s.manifest_list);
  w.key("summary");
  w.begin_object();
  for (const auto& [k, v] : s.summary) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  w.key("schema-id");
  if (s.schema_id) w.integer(*s.schema_id);
  else w.null();
  detail::write_extra(w, s.extra);
  w.end_object();
}

bool statistics_ref_is_standard(const IcebergStatisticsRef& s) {
  return std::all_of(s.blob_metadata.begin(), s.blob_metadata.end(), [](const BlobRef& b) {
    return b.type == "apache-datasketches-theta-v1" || b.type == "deletion-vector-v1";
  });
}

void write_statistics_ref(json::Writer& w, const IcebergStatisticsRef& s) {
  w.begin_object();
  w.key("snapshot-id");
  w.integer(s.snapshot_id);
  w.key("statistics-path");
  w.string(s.statistics_path);
  w.key("file-size-in-bytes");
  w.unsigned_integer(s.file_size_in_bytes);
  w.key("file-footer-size-in-bytes");
  w.unsigned_integer(s.file_footer_size_in_bytes);
  w.key("blob-metadata");
  w.begin_array();
  for (const auto& b : s.blob_metadata) {
    w.begin_object();
    w.key("type");
    w.string(b.type);
    w.key("snapshot-id");
    w.integer(b.snapshot_id);
    w.key("sequence-number");
    w.integer(b.sequence_number);
    w.key("fields");
    w.begin_array();
    for (auto f : b.fields) w.integer(f);
    w.end_array();
    if (b.offset) {
      w.key("offset");
      w.unsigned_integer(*b.offset);
    }
    if (b.length) {
      w.key("length");
      w.unsigned_integer(*b.length);
    }
    detail::write_extra(w, b.extra);
    w.end_object();
  }
  w.end_array();
  detail::write_extra(w, s.extra);
  w.end_object();
}

void write_partition_stats_ref(json::Writer& w, const IcebergPartitionStatsRef& s) {
  w.begin_object();
  w.key("snapshot-id");
  w.integer(s.snapshot_id);
  w.key("statistics-path");
  w.string(s.statistics_path);
  w.key("file-size-in-bytes");
  w.unsigned_integer(s.file_size_in_bytes);
  detail::write_extra(w, s.extra);
  w.end_object();
}

}  // namespace fenwix::catalog
