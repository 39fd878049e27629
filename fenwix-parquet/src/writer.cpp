#include "fenwix/parquet/writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include <arrow/array.h>
#include <arrow/table.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/file_writer.h>
#include <parquet/properties.h>
#include <parquet/schema.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/base64.h"
#include "f16.h"
#include "fenwix/core/spellings.h"

namespace fenwix::parquet {

namespace {

constexpr std::string_view kFieldIdKey = "PARQUET:field_id";

CoreError from_status(const arrow::Status& st) { return CoreError::parquet(st.message()); }

}  // namespace

Bytes bytes_from_vector(std::vector<std::uint8_t> v) {
  return arrow::Buffer::FromVector(std::move(v));
}

std::uint32_t element_size(core::Precision precision) {
  switch (precision) {
    case core::Precision::F32:
      return 4;
    case core::Precision::F16:
      return 2;
    case core::Precision::I8:
      return 1;
  }
  return 4;
}

std::string_view metric_kv_spelling(core::Metric metric) { return core::kv_metadata_text(metric); }

std::string_view precision_kv_spelling(core::Precision precision) {
  return core::kv_metadata_text(precision);
}

std::string_view modality_kv_spelling(core::Modality modality) {
  return core::modality_text(modality);
}

void quantize_i8(std::span<const float> v, std::int8_t* out) {
  float lo = INFINITY, hi = -INFINITY;
  for (float x : v) {
    if (std::isnan(x)) continue;
    lo = std::fmin(lo, x);
    hi = std::fmax(hi, x);
  }
  const float range = hi - lo;
  const float scale = range == 0.0f ? 1.0f : range / 254.0f;
  const float offset = -128.0f - lo / scale;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const float q = std::round(offset + v[i] / scale);
    // NaN saturates to 0, the defined form of an undefined conversion.
    std::int8_t code = 0;
    if (q < -128.0f) code = -128;
    else if (q > 127.0f) code = 127;
    else if (q == q) code = static_cast<std::int8_t>(q);
    out[i] = code;
  }
}

void encode_vector(core::Precision precision, std::span<const float> v, std::uint8_t* out) {
  switch (precision) {
    case core::Precision::F32:
      if (!v.empty()) std::memcpy(out, v.data(), v.size() * sizeof(float));
      return;
    case core::Precision::F16:
      f32_to_f16_le(v, out);
      return;
    case core::Precision::I8:
      quantize_i8(v, reinterpret_cast<std::int8_t*>(out));
      return;
  }
}

std::shared_ptr<arrow::Field> vector_field_metadata(std::string_view column_name, std::uint32_t dim,
                                                    core::Metric metric, core::Precision precision,
                                                    std::optional<core::Modality> modality) {
  auto md = std::make_shared<arrow::KeyValueMetadata>();
  md->Append("fenwix.dim", fmt::format("{}", dim));
  md->Append("fenwix.metric", std::string(metric_kv_spelling(metric)));
  md->Append("fenwix.precision", std::string(precision_kv_spelling(precision)));
  if (modality)
    md->Append(fmt::format("fenwix.modality-{}", column_name),
               std::string(modality_kv_spelling(*modality)));
  const auto width = static_cast<std::int32_t>(static_cast<std::uint64_t>(dim) * element_size(precision));
  return arrow::field(std::string(column_name), arrow::fixed_size_binary(width), /*nullable=*/false,
                      std::move(md));
}

std::shared_ptr<arrow::Field> with_parquet_field_id(const std::shared_ptr<arrow::Field>& field,
                                                    std::uint64_t id) {
  std::shared_ptr<arrow::KeyValueMetadata> md =
      field->metadata() ? field->metadata()->Copy() : std::make_shared<arrow::KeyValueMetadata>();
  const std::string value = fmt::format("{}", id);
  // Replace every earlier entry of the key, keeping the first one's place.
  bool placed = false;
  for (int64_t i = 0; i < md->size();) {
    if (md->key(i) == kFieldIdKey) {
      if (!placed) {
        (void)md->Set(std::string(kFieldIdKey), value);
        placed = true;
        ++i;
      } else {
        (void)md->Delete(i);
      }
    } else {
      ++i;
    }
  }
  if (!placed) md->Append(std::string(kFieldIdKey), value);
  return field->WithMetadata(std::move(md));
}

namespace {

// What one call writes: the schema (with its metadata), the batch's columns
// and, when raw vectors are kept, the vectors to encode as the last column.
struct Plan {
  std::shared_ptr<arrow::Schema> schema;
  const arrow::RecordBatch* batch = nullptr;
  VectorRows vectors;
  bool with_vectors = false;
  core::Precision precision = core::Precision::F32;
  std::uint64_t width = 0;
};

// The table to write: the batch's columns and the encoded vector column.
// Every vector is encoded into one contiguous buffer; rows are independent
// and land at fixed places, so the data-parallel pool shares them out with
// the same bytes as one pass in row order. The column is cut from the buffer
// (rows = bytes / width, rounded down), with no per-row allocation.
Result<std::shared_ptr<arrow::Table>> build_table(const Plan& plan) {
  const int64_t rows = plan.batch->num_rows();
  std::vector<std::shared_ptr<arrow::Array>> columns = plan.batch->columns();
  if (plan.with_vectors && plan.vectors.half && plan.precision == core::Precision::F16) {
    // The stored bit patterns are the column's bytes: no copy.
    std::shared_ptr<arrow::Buffer> buf = arrow::Buffer::Wrap(plan.vectors.half, rows * plan.vectors.dim);
    columns.push_back(std::make_shared<arrow::FixedSizeBinaryArray>(
        plan.schema->fields().back()->type(), rows, buf));
  } else if (plan.with_vectors) {
    auto buf_r = arrow::AllocateBuffer(rows * static_cast<int64_t>(plan.width), file_buffer_pool());
    if (!buf_r.ok()) return core::fail(from_status(buf_r.status()));
    std::shared_ptr<arrow::Buffer> buf = std::move(*buf_r);
    std::uint8_t* base = buf->mutable_data();
    const int64_t width = static_cast<int64_t>(plan.width);
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, rows, 1024),
                      [&](const tbb::blocked_range<int64_t>& rr) {
                        std::vector<float> decoded(plan.vectors.half ? plan.vectors.dim : 0);
                        for (int64_t r = rr.begin(); r < rr.end(); ++r) {
                          const auto i = static_cast<std::size_t>(r);
                          if (plan.vectors.half) {
                            f16_le_to_f32(reinterpret_cast<const std::uint8_t*>(
                                              plan.vectors.half + i * plan.vectors.dim),
                                          plan.vectors.dim, decoded.data());
                            encode_vector(plan.precision, decoded, base + r * width);
                          } else {
                            encode_vector(plan.precision, plan.vectors.row(i), base + r * width);
                          }
                        }
                      });
    const int64_t cut = buf->size() / width;
    columns.push_back(std::make_shared<arrow::FixedSizeBinaryArray>(
        plan.schema->fields().back()->type(), cut, buf));
  }
  auto rb = arrow::RecordBatch::Make(plan.schema, rows, std::move(columns));
  if (arrow::Status st = rb->Validate(); !st.ok()) return core::fail(from_status(st));
  auto t = arrow::Table::FromRecordBatches(plan.schema, {rb});
  if (!t.ok()) return core::fail(from_status(t.status()));
  return *t;
}

// Writes the plan's rows with the exact key-value list `kv`. The high-level
// Arrow writer merges (and so reorders and de-duplicates) key-value metadata,
// so the Parquet schema is built here and the list handed to the file writer
// whole.
Status write_parquet_to(const Plan& plan, std::shared_ptr<const arrow::KeyValueMetadata> kv,
                        std::shared_ptr<arrow::io::OutputStream> sink) {
  try {
    auto props = ::parquet::WriterProperties::Builder()
                     .memory_pool(file_buffer_pool())
                     ->compression(::parquet::Compression::UNCOMPRESSED)
                     ->build();
    // store_schema stays off: "ARROW:schema" is part of `kv` already.
    auto arrow_props = ::parquet::ArrowWriterProperties::Builder().build();

    std::shared_ptr<::parquet::SchemaDescriptor> descr;
    arrow::Status st =
        ::parquet::arrow::ToParquetSchema(plan.schema.get(), *props, *arrow_props, &descr);
    if (!st.ok()) return core::fail(from_status(st));
    const auto& converted = *descr->group_node();
    ::parquet::schema::NodeVector children;
    children.reserve(static_cast<std::size_t>(converted.field_count()));
    for (int i = 0; i < converted.field_count(); ++i) children.push_back(converted.field(i));
    auto root = std::static_pointer_cast<::parquet::schema::GroupNode>(
        ::parquet::schema::GroupNode::Make("arrow_schema", ::parquet::Repetition::REQUIRED,
                                           children));

    const int64_t rows = plan.batch->num_rows();
    std::unique_ptr<::parquet::ParquetFileWriter> pq =
        ::parquet::ParquetFileWriter::Open(sink, root, props, std::move(kv));
    std::unique_ptr<::parquet::arrow::FileWriter> writer;
    st = ::parquet::arrow::FileWriter::Make(file_buffer_pool(), std::move(pq),
                                            plan.schema, arrow_props, &writer);
    if (!st.ok()) return core::fail(from_status(st));
    // Row groups of up to the writer's default length, pages written straight
    // to the sink; a batch of no rows writes no row group at all.
    if (rows > 0) {
      FX_ASSIGN_OR_RETURN(auto table, build_table(plan));
      st = writer->WriteTable(*table, props->max_row_group_length());
      if (!st.ok()) return core::fail(from_status(st));
    }
    st = writer->Close();
    if (!st.ok()) return core::fail(from_status(st));
    return {};
  } catch (const std::exception& e) {
    return core::fail(CoreError::parquet(e.what()));
  }
}

Result<Bytes> write_parquet_bytes(const Plan& plan,
                                  std::shared_ptr<const arrow::KeyValueMetadata> kv) {
  // Sized for the whole file up front: growing a buffer of this size by
  // doubling would copy it several times.
  // Besides the columns' own buffers a file holds a length before every
  // variable-length value, page headers and the footer: an estimate short of
  // them would double the buffer (and copy it) at the last page. Pages past
  // the end are never touched.
  const int64_t rows = plan.batch->num_rows();
  int64_t estimate = (1 << 20) + rows * static_cast<int64_t>(plan.width);
  for (const auto& c : plan.batch->columns()) {
    estimate += 4 * rows;
    for (const auto& b : c->data()->buffers)
      if (b) estimate += b->size();
  }
  estimate += estimate / 64;
  auto sink_r = arrow::io::BufferOutputStream::Create(estimate, file_buffer_pool());
  if (!sink_r.ok()) return core::fail(from_status(sink_r.status()));
  std::shared_ptr<arrow::io::BufferOutputStream> sink = *sink_r;
  FX_TRY(write_parquet_to(plan, std::move(kv), sink));
  auto out = sink->Finish();
  if (!out.ok()) return core::fail(from_status(out.status()));
  return Bytes(*out);
}

}  // namespace

std::optional<std::int32_t> parquet_field_id(const arrow::Field& field) {
  const auto& md = field.metadata();
  if (!md) return std::nullopt;
  const int i = md->FindKey(std::string(kFieldIdKey));
  if (i < 0) return std::nullopt;
  const std::string& text = md->value(i);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0 || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

namespace {

// The schema, key-value list and checks shared by both entry points.
Result<std::pair<Plan, std::shared_ptr<arrow::KeyValueMetadata>>> plan_vector_parquet(
    const core::VectorStoragePolicy& policy, const arrow::RecordBatch& batch,
    VectorRows vectors, const KeyValuePairs& extra_pairs,
    const std::optional<TableFieldIds>& table_ids) {
  const int64_t rows = batch.num_rows();
  if (static_cast<uint64_t>(rows) != vectors.size())
    return core::fail(CoreError::dimension_mismatch(static_cast<std::uint32_t>(rows),
                                                    static_cast<std::uint32_t>(vectors.size())));
  const bool keep_raw = policy.keep_raw_for_reranking;
  const std::uint64_t width = static_cast<std::uint64_t>(policy.dim) * element_size(policy.precision);
  if (keep_raw) {
    if (width == 0)
      return core::fail(CoreError::invalid_argument(fmt::format(
          "vector column '{}' has dimension 0; a stored vector needs at least one element",
          policy.column_name)));
    if (width > static_cast<std::uint64_t>(INT32_MAX))
      return core::fail(CoreError::invalid_argument(fmt::format(
          "vector column '{}': {} bytes per vector exceed the fixed-size binary limit",
          policy.column_name, width)));
    for (std::size_t i = 0; i < vectors.size(); ++i)
      if (vectors.row_size(i) != policy.dim)
        return core::fail(CoreError::dimension_mismatch(
            policy.dim, static_cast<std::uint32_t>(vectors.row_size(i))));
  }

  const auto& in_schema = batch.schema();
  const int n = in_schema->num_fields();
  arrow::FieldVector fields;
  fields.reserve(static_cast<std::size_t>(n) + 1);
  if (table_ids) {
    // The ids must identify the columns: a missing or repeated one would
    // make readers resolve a column to another one's data.
    std::vector<std::pair<std::int32_t, std::string>> seen;  // (id, column)
    for (int i = 0; i < n; ++i) {
      const auto& f = in_schema->field(i);
      auto id = parquet_field_id(*f);
      if (!id)
        return core::fail(CoreError::invalid_argument(
            fmt::format("column '{}' carries no field id", f->name())));
      seen.emplace_back(*id, f->name());
      fields.push_back(f);
    }
    if (keep_raw) {
      if (table_ids->vector <= 0)
        return core::fail(CoreError::invalid_argument(
            fmt::format("vector column '{}' has no field id", policy.column_name)));
      seen.emplace_back(table_ids->vector, policy.column_name);
    }
    std::stable_sort(seen.begin(), seen.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < seen.size(); ++i)
      if (seen[i].first == seen[i - 1].first)
        return core::fail(CoreError::invalid_argument(
            fmt::format("columns '{}' and '{}' both carry field id {}", seen[i - 1].second,
                        seen[i].second, seen[i].first)));
  } else {
    for (int i = 0; i < n; ++i)
      fields.push_back(with_parquet_field_id(in_schema->field(i), static_cast<std::uint64_t>(i) + 1));
  }
  if (keep_raw)
    fields.push_back(with_parquet_field_id(
        vector_field_metadata(policy.column_name, policy.dim, policy.metric, policy.precision,
                              policy.modality),
        table_ids ? static_cast<std::uint64_t>(table_ids->vector) : static_cast<std::uint64_t>(n) + 1));

  Plan plan;
  plan.schema = arrow::schema(std::move(fields),
                              in_schema->metadata() ? in_schema->metadata()->Copy() : nullptr);
  plan.batch = &batch;
  plan.vectors = vectors;
  plan.with_vectors = keep_raw;
  plan.precision = policy.precision;
  plan.width = keep_raw ? width : 0;
  // The columns must fit the schema before anything is encoded.
  for (int i = 0; i < n; ++i)
    if (batch.column(i)->length() != rows)
      return core::fail(CoreError::parquet(fmt::format(
          "column {} has {} rows, the batch {}", i, batch.column(i)->length(), rows)));

  auto kv = std::make_shared<arrow::KeyValueMetadata>();
  kv->Append("fenwix.format_version", "1");
  kv->Append("fenwix.precision", std::string(precision_kv_spelling(policy.precision)));
  kv->Append("fenwix.metric", std::string(metric_kv_spelling(policy.metric)));
  kv->Append("fenwix.record_count", fmt::format("{}", vectors.size()));
  kv->Append("fenwix.vector_column", policy.column_name);
  kv->Append("fenwix.dim", fmt::format("{}", policy.dim));
  if (!keep_raw) kv->Append("fenwix.pq_only", "true");
  if (table_ids) kv->Append(std::string(kFieldIdsKey), std::string(kFieldIdsTable));
  for (const auto& [k, v] : extra_pairs) kv->Append(k, v);
  // The standard embedding: base64 of the IPC-encapsulated schema message.
  auto ser = arrow::ipc::SerializeSchema(*plan.schema);
  if (!ser.ok()) return core::fail(from_status(ser.status()));
  kv->Append("ARROW:schema", common::base64_encode(std::span<const std::uint8_t>(
                                 (*ser)->data(), static_cast<std::size_t>((*ser)->size()))));

  return std::pair{std::move(plan), std::move(kv)};
}

}  // namespace

Result<ParquetFile> write_vector_parquet(const core::VectorStoragePolicy& policy,
                                         const arrow::RecordBatch& batch,
                                         std::span<const std::vector<float>> vectors,
                                         const KeyValuePairs& extra_pairs,
                                         const std::optional<TableFieldIds>& table_ids) {
  FX_ASSIGN_OR_RETURN(auto planned,
                      plan_vector_parquet(policy, batch, VectorRows{vectors}, extra_pairs, table_ids));
  FX_ASSIGN_OR_RETURN(Bytes bytes, write_parquet_bytes(planned.first, std::move(planned.second)));
  return ParquetFile{std::move(bytes), static_cast<std::uint64_t>(vectors.size())};
}

Result<std::uint64_t> write_vector_parquet_to(const core::VectorStoragePolicy& policy,
                                              const arrow::RecordBatch& batch,
                                              std::span<const std::vector<float>> vectors,
                                              const KeyValuePairs& extra_pairs,
                                              const std::optional<TableFieldIds>& table_ids,
                                              std::shared_ptr<arrow::io::OutputStream> sink) {
  return write_vector_parquet_to(policy, batch, VectorRows{vectors}, extra_pairs, table_ids,
                                 std::move(sink));
}

Result<std::uint64_t> write_vector_parquet_to(const core::VectorStoragePolicy& policy,
                                              const arrow::RecordBatch& batch, VectorRows vectors,
                                              const KeyValuePairs& extra_pairs,
                                              const std::optional<TableFieldIds>& table_ids,
                                              std::shared_ptr<arrow::io::OutputStream> sink) {
  FX_ASSIGN_OR_RETURN(auto planned, plan_vector_parquet(policy, batch, vectors, extra_pairs, table_ids));
  FX_TRY(write_parquet_to(planned.first, std::move(planned.second), std::move(sink)));
  return static_cast<std::uint64_t>(vectors.size());
}

}  // namespace fenwix::parquet
