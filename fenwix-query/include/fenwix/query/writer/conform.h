// The batch a data file stores, in the table's own types. Iceberg readers
// read a file's column as the type the table schema gives it, so a column
// the table already has is written in that type's Parquet form (int as
// int32, double as double, date as int32 DATE, timestamp and timestamptz
// as TIMESTAMP(MICROS) without and with UTC adjustment, binary as binary),
// converted where every value fits and refused otherwise. Every schema
// column the batch lacks is added, filled with the field's write default
// or null: no reader may be left to guess a value for it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <arrow/type.h>

#include "common/json.h"
#include "fenwix/core/error.h"

namespace fenwix::query {

// One column of the schema a batch is written against.
struct SchemaColumn {
  std::string name;
  common::json::Value type;  // an Iceberg type name, or a nested type object
  bool required = false;
  std::optional<common::json::Value> write_default;
};

// The Arrow type a file stores for an Iceberg primitive type, or nullptr
// for a nested or unknown one (left as the batch gives it).
std::shared_ptr<arrow::DataType> stored_arrow_type(std::string_view iceberg_type);

// The value of an Iceberg default literal in `type`, or nullptr when the
// literal is null or does not fit. Besides the Iceberg JSON forms (numbers,
// booleans, strings; ISO texts for date, time and timestamps; hex for
// binary and fixed) a date also takes its day number, time and timestamps
// their microseconds.
std::shared_ptr<arrow::Scalar> default_scalar(const std::shared_ptr<arrow::DataType>& type,
                                              const common::json::Value& literal);

struct ConformOptions {
  // Python floats arrive as doubles; a column the table lacks keeps them in
  // 32 bits (a new float column is float).
  bool new_doubles_as_float = false;
  // Further vector columns the write adds (never filled as nulls).
  std::vector<std::string> skip;
  // Whether the columns the batch lacks are added. A check made before the
  // write's own (which first fills the partition source columns from the
  // writer's values) leaves them out.
  bool fill_missing = true;
  // Whether new columns' ids are claimed (a schema change). Only the write
  // itself claims, once its batch passed every check: a batch refused
  // later (its partitions, its vectors) leaves the table unchanged.
  bool claim_new_columns = true;
};

// `batch` with every column of `columns` that it has converted to the
// column's stored type, then every column of `columns` it lacks (except
// those named in `skip`, the vector columns the file writer adds) filled
// with the write default or null. Columns the schema lacks keep their type,
// except that nanosecond timestamps become microseconds (the unit of
// timestamp and timestamptz). InvalidArgument naming the column when a
// column's values do not fit its type, or a required column has no value.
Result<std::shared_ptr<arrow::RecordBatch>> conform_batch(const arrow::RecordBatch& batch,
                                                          std::span<const SchemaColumn> columns,
                                                          std::span<const std::string> skip,
                                                          const ConformOptions& options = {});

}  // namespace fenwix::query
