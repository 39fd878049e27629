#include "fenwix/catalog/partition_stats.h"

#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/new_table.h"

#include <map>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/writer.h>

namespace fenwix::catalog {
namespace {

struct Group {
  std::int64_t records = 0;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

CoreError arrow_failure(const arrow::Status& st) { return CoreError::catalog(st.ToString()); }

#define FX_ARROW_OK(expr)                                   \
  do {                                                      \
    ::arrow::Status _st = (expr);                           \
    if (!_st.ok()) return fail(arrow_failure(_st));         \
  } while (0)

}  // namespace

Result<std::vector<std::uint8_t>> write_partition_stats_parquet(
    std::string_view first_field_name, std::span<const PartitionStatsInput> files) {
  // std::map over std::string orders by unsigned bytes (char_traits compare).
  std::map<std::string, Group> groups;
  for (const auto& f : files) {
    Group& g = groups[f.partition_value.value_or(std::string())];
    g.records += f.record_count;
    g.files += 1;
    g.bytes += f.file_size_in_bytes;
  }

  arrow::StringBuilder keys;
  arrow::Int64Builder records, counts, sizes;
  for (const auto& [key, g] : groups) {
    FX_ARROW_OK(key.empty() ? keys.AppendNull() : keys.Append(key));
    FX_ARROW_OK(records.Append(g.records));
    FX_ARROW_OK(counts.Append(g.files));
    FX_ARROW_OK(sizes.Append(g.bytes));
  }
  std::shared_ptr<arrow::Array> key_arr, rec_arr, cnt_arr, size_arr;
  FX_ARROW_OK(keys.Finish(&key_arr));
  FX_ARROW_OK(records.Finish(&rec_arr));
  FX_ARROW_OK(counts.Finish(&cnt_arr));
  FX_ARROW_OK(sizes.Finish(&size_arr));

  auto child = arrow::field(std::string(first_field_name), arrow::utf8(), /*nullable=*/true);
  auto struct_res = arrow::StructArray::Make({key_arr}, {child});
  if (!struct_res.ok()) return fail(arrow_failure(struct_res.status()));
  auto schema = arrow::schema({
      arrow::field("partition", arrow::struct_({child}), /*nullable=*/false),
      arrow::field("record_count", arrow::int64(), false),
      arrow::field("file_count", arrow::int64(), false),
      arrow::field("total_size_bytes", arrow::int64(), false),
  });
  auto table = arrow::Table::Make(
      schema, {*struct_res, rec_arr, cnt_arr, size_arr}, static_cast<std::int64_t>(groups.size()));

  auto sink_res = arrow::io::BufferOutputStream::Create();
  if (!sink_res.ok()) return fail(arrow_failure(sink_res.status()));
  auto sink = *sink_res;
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  FX_ARROW_OK(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink,
                                         parquet::DEFAULT_MAX_ROW_GROUP_LENGTH,
                                         parquet::default_writer_properties(), arrow_props));
  auto buf_res = sink->Finish();
  if (!buf_res.ok()) return fail(arrow_failure(buf_res.status()));
  const auto& buf = *buf_res;
  return std::vector<std::uint8_t>(buf->data(), buf->data() + buf->size());
}

Result<std::vector<std::uint8_t>> write_partition_stats_parquet(
    std::span<const PartitionField> fields, std::span<const DataFileEntry> entries) {
  if (fields.empty())
    return fail(CoreError::catalog("write_partition_stats_parquet called on empty spec"));
  std::vector<PartitionStatsInput> in;
  in.reserve(entries.size());
  for (const auto& e : entries)
    in.push_back(PartitionStatsInput{e.partition_value, static_cast<std::int64_t>(e.record_count),
                                     static_cast<std::int64_t>(e.file_size_in_bytes)});
  return write_partition_stats_parquet(fields.front().name, in);
}

}  // namespace fenwix::catalog
