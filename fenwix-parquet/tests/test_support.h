// Small fixtures shared by the Parquet layer's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "fenwix/core/schema.h"
#include "fenwix/parquet/bytes.h"

namespace fenwix::parquet::testing {

inline core::VectorStoragePolicy policy(std::string column, std::uint32_t dim,
                                        core::Precision precision = core::Precision::F32,
                                        core::Metric metric = core::Metric::Cosine) {
  core::VectorStoragePolicy p;
  p.column_name = std::move(column);
  p.dim = dim;
  p.metric = metric;
  p.precision = precision;
  return p;
}

template <class Builder, class T>
std::shared_ptr<arrow::Array> array_of(const std::vector<T>& values) {
  Builder b;
  for (const auto& v : values) (void)b.Append(v);
  return b.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::RecordBatch> ids_and_texts(int rows) {
  arrow::Int64Builder ids;
  arrow::StringBuilder texts;
  for (int i = 0; i < rows; ++i) {
    (void)ids.Append(i);
    if (i % 3 == 2) (void)texts.AppendNull();
    else (void)texts.Append("text " + std::to_string(i));
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false),
                               arrow::field("text", arrow::utf8())},
                              arrow::key_value_metadata({"origin"}, {"test"}));
  return arrow::RecordBatch::Make(schema, rows, {ids.Finish().ValueOrDie(), texts.Finish().ValueOrDie()});
}

inline std::vector<std::vector<float>> ramp_vectors(int rows, std::uint32_t dim) {
  std::vector<std::vector<float>> out(static_cast<std::size_t>(rows), std::vector<float>(dim));
  for (int r = 0; r < rows; ++r)
    for (std::uint32_t k = 0; k < dim; ++k)
      out[static_cast<std::size_t>(r)][k] = static_cast<float>(r) * 0.5f - static_cast<float>(k) * 0.25f;
  return out;
}

// A file written by the library's own high-level writer (not ours), with
// row groups of `chunk` rows: foreign files and multi-row-group fixtures.
inline Bytes write_plain(const std::shared_ptr<arrow::Table>& table, int64_t chunk,
                         bool store_schema = true) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  ::parquet::ArrowWriterProperties::Builder ab;
  if (store_schema) ab.store_schema();
  auto st = ::parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, chunk,
                                         ::parquet::default_writer_properties(), ab.build());
  if (!st.ok()) throw std::runtime_error(st.ToString());
  return sink->Finish().ValueOrDie();
}

inline std::shared_ptr<::parquet::FileMetaData> footer(const Bytes& b) {
  return ::parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(b))->metadata();
}

}  // namespace fenwix::parquet::testing
