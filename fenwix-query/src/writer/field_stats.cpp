// Per-field column statistics of a written data file, from its Parquet
// footer, in the form a manifest entry records them.
//
// Bounds are Iceberg's single-value serialisation. Parquet's plain encoding
// of a statistic equals it for booleans, signed integers stored as INT32 or
// INT64 without a temporal or decimal meaning (the Iceberg types int and
// long), floats, doubles and UTF-8 strings; for every other column only the
// counts are recorded, since a bound in another encoding (nanosecond
// timestamps, unsigned 32-bit values as 4 bytes under "long", f16) would make
// other engines prune files that hold matching rows.
#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include <parquet/exception.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>
#include <parquet/types.h>

#include "common/base64.h"
#include "fenwix/core/field_stats.h"
#include "fenwix/file/layout.h"
#include "fenwix/query/writer/table_writer.h"

namespace fenwix::query {
namespace {

bool bounds_match_iceberg(const ::parquet::ColumnDescriptor& d) {
  using P = ::parquet::Type;
  const auto& logical = d.logical_type();
  const bool plain = !logical || logical->is_none();
  switch (d.physical_type()) {
    case P::BOOLEAN:
    case P::FLOAT:
    case P::DOUBLE: return plain;
    case P::INT32:
    case P::INT64: {
      if (plain) return true;
      if (!logical->is_int()) return false;
      const auto& i = static_cast<const ::parquet::IntLogicalType&>(*logical);
      // Unsigned values below 2^16 compare alike signed; wider ones do not,
      // and unsigned 32-bit values are "long" (8 bytes) in the table schema.
      return i.is_signed() || i.bit_width() <= 16;
    }
    case P::BYTE_ARRAY: return logical && logical->is_string();
    default: return false;
  }
}

template <class DType>
void merge_as(::parquet::Statistics& into, const ::parquet::Statistics& from) {
  static_cast<::parquet::TypedStatistics<DType>&>(into).Merge(
      static_cast<const ::parquet::TypedStatistics<DType>&>(from));
}

// Only the physical types bounds_match_iceberg admits reach here.
void merge_stats(::parquet::Statistics& into, const ::parquet::Statistics& from) {
  using P = ::parquet::Type;
  switch (from.physical_type()) {
    case P::BOOLEAN: return merge_as<::parquet::BooleanType>(into, from);
    case P::INT32: return merge_as<::parquet::Int32Type>(into, from);
    case P::INT64: return merge_as<::parquet::Int64Type>(into, from);
    case P::FLOAT: return merge_as<::parquet::FloatType>(into, from);
    case P::DOUBLE: return merge_as<::parquet::DoubleType>(into, from);
    case P::BYTE_ARRAY: return merge_as<::parquet::ByteArrayType>(into, from);
    default: return;
  }
}

struct Accumulated {
  core::FieldStats stats;
  std::shared_ptr<::parquet::Statistics> merged;  // typed statistic with min/max
  bool bounds_ok = true;
};

}  // namespace

std::optional<std::string> field_stats_json(std::span<const std::uint8_t> bytes,
                                            std::span<const std::string> vector_columns) {
  auto tail = file::parse_parquet_tail(bytes);
  if (!tail) return std::nullopt;
  try {
    const auto len = bytes.size() - 8 - *tail;
    auto meta = ::parquet::FileMetaData::Make(bytes.data() + *tail, static_cast<std::int64_t>(len));
    if (!meta) return std::nullopt;
    const ::parquet::SchemaDescriptor* schema = meta->schema();
    std::map<std::int32_t, Accumulated> by_id;
    for (int c = 0; c < schema->num_columns(); ++c) {
      const ::parquet::ColumnDescriptor* d = schema->Column(c);
      const auto path = d->path()->ToDotVector();
      if (path.size() != 1) continue;  // nested leaves carry no field id of their own
      if (std::find(vector_columns.begin(), vector_columns.end(), path[0]) != vector_columns.end())
        continue;
      const std::int32_t id = d->schema_node()->field_id();
      if (id <= 0) continue;
      Accumulated& acc = by_id[id];
      acc.bounds_ok = bounds_match_iceberg(*d);
      for (int rg = 0; rg < meta->num_row_groups(); ++rg) {
        auto chunk = meta->RowGroup(rg)->ColumnChunk(c);
        acc.stats.value_count += chunk->num_values();
        acc.stats.column_size += chunk->total_compressed_size();
        auto st = chunk->statistics();
        if (!st || !st->HasNullCount()) {
          acc.bounds_ok = false;  // unknown nulls: no bounds either
        } else {
          acc.stats.null_count += st->null_count();
        }
        if (!acc.bounds_ok) continue;
        if (st->num_values() == 0) continue;  // an all-null chunk has no bounds
        // A truncated statistic is no bound (a cut maximum lies below values
        // of the file).
        if (!st->HasMinMax() || st->is_min_value_exact() == false ||
            st->is_max_value_exact() == false) {
          acc.bounds_ok = false;
          continue;
        }
        if (!acc.merged) acc.merged = ::parquet::Statistics::Make(d);
        merge_stats(*acc.merged, *st);
      }
    }
    core::FieldStatsMap map;
    for (auto& [id, acc] : by_id) {
      if (acc.bounds_ok && acc.merged && acc.merged->HasMinMax()) {
        acc.stats.lower_bound_b64 = common::base64_encode(acc.merged->EncodeMin());
        acc.stats.upper_bound_b64 = common::base64_encode(acc.merged->EncodeMax());
      }
      map.emplace(id, std::move(acc.stats));
    }
    return core::write_field_stats_map_json(map);
  } catch (const ::parquet::ParquetException&) {
    return std::nullopt;
  }
}

}  // namespace fenwix::query
