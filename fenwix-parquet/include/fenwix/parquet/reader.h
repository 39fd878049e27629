// The vector Parquet reader: read operations over the bytes of one data file
// held in memory. Every call parses the footer afresh; nothing is cached and
// nothing is written. The bytes are shared, never copied.
//
// Failures are CoreError's Parquet variant carrying the library's message or
// one of our own texts. A missing key, a missing predicate column or a missing
// vector column is not a failure (none, the empty set, no vectors).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <arrow/record_batch.h>

#include "fenwix/core/error.h"
#include "fenwix/parquet/bytes.h"

namespace parquet {
class FileMetaData;
class Statistics;
}  // namespace parquet

namespace fenwix::parquet {

// Comparison of a predicate; a byte, where any value above 5 acts as GtEq.
enum class PredicateOp : std::uint8_t { Eq = 0, NotEq = 1, Lt = 2, LtEq = 3, Gt = 4, GtEq = 5 };

// Int, Float, Str, Bool (in this order of alternatives).
using PredicateValue = std::variant<std::int64_t, double, std::string, bool>;

// A filter on one leaf column of a data file, built by search.
struct ColumnPredicate {
  std::string column;
  PredicateOp op = PredicateOp::Eq;
  PredicateValue value;
};

// read_parquet_metadata, read_parquet_kv and parquet_num_rows need only the
// footer: bytes holding the tail of a file from its footer start (as a ranged
// read fetches it) serve as well as the whole file.

// The parsed Parquet footer (thrift metadata) of a file: row groups, column
// chunks and their statistics, key-value metadata. For callers that fill
// data-file entries from the footer.
Result<std::shared_ptr<::parquet::FileMetaData>> read_parquet_metadata(const Bytes& file);

// The value of the first key-value entry whose key equals `key` byte for
// byte; later entries of the key are never looked at. None when no entry has
// the key or the file has no key-value metadata. (The Parquet library gives a
// valueless entry as the empty text, so such an entry reads as "".)
Result<std::optional<std::string>> read_parquet_kv(const Bytes& file, std::string_view key);

// The file's total row count from its footer.
Result<std::int64_t> parquet_num_rows(const Bytes& file);

// Row ids (0-based positions in the whole file) whose value in the
// predicate's column satisfies it. The column is the first leaf of the
// Parquet schema with that own name (none: the empty set). Row groups whose
// statistics prove no match are skipped; only that one leaf is read.
//
// Stored kinds: booleans; every signed and unsigned integer width; date,
// time, timestamp and duration columns as their integer ticks in the unit the
// column reads back in (Parquet keeps no seconds: such a column reads as
// milliseconds, for every reader); 32/64-bit floats; UTF-8 text (also dictionary-encoded). Rows of
// any other type, rows whose kind differs from the predicate value's, nulls
// and NaNs never match.
Result<std::unordered_set<std::uint64_t>> read_parquet_row_groups(
    const Bytes& file, std::string_view vector_column, const ColumnPredicate& predicate);

// False only when the column-chunk statistics prove no row of the chunk can
// satisfy the predicate.
bool row_group_may_match(const ::parquet::Statistics& statistics, const ColumnPredicate& predicate);

// Decoded vectors of one column, one per row, held back to back in a single
// buffer (one allocation instead of one per row): row i is the dim() floats
// from data() + i * dim(). Rows are read as spans; to_vectors() makes owned
// per-row copies for code that needs them (the writer takes those). Copies
// share the buffer, which is not changed once the reader has filled it.
class RowVectors {
 public:
  RowVectors() = default;
  // `rows` rows of `dim` floats, not initialised, from Arrow's memory pool
  // (which keeps freed memory for reuse, so reading file after file does not
  // fault in fresh pages every time). Fails only when the pool does.
  static Result<RowVectors> allocate(std::size_t rows, std::size_t dim);

  std::size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  std::size_t dim() const { return dim_; }
  const float* data() const { return data_; }

  std::span<const float> operator[](std::size_t row) const { return {data_ + row * dim_, dim_}; }
  // Writable rows, only while filling a freshly allocated set.
  std::span<float> mutable_row(std::size_t row) { return {data_ + row * dim_, dim_}; }

  class Iterator {
   public:
    Iterator(const RowVectors* v, std::size_t row) : v_(v), row_(row) {}
    std::span<const float> operator*() const { return (*v_)[row_]; }
    Iterator& operator++() {
      ++row_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return row_ == o.row_; }

   private:
    const RowVectors* v_;
    std::size_t row_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, rows_}; }

  std::vector<std::vector<float>> to_vectors() const;
  // For code written against per-row vectors: copies every row into its own
  // allocation (what holding RowVectors saves).
  operator std::vector<std::vector<float>>() const { return to_vectors(); }

 private:
  std::size_t rows_ = 0;
  std::size_t dim_ = 0;
  std::shared_ptr<arrow::Buffer> buf_;
  float* data_ = nullptr;
};

struct VectorParquetData {
  // Every column but the vector column, without schema-level metadata. When
  // the vector column was the only column this is a zero-column batch with
  // the file's row count.
  std::shared_ptr<arrow::RecordBatch> batch;
  // One decoded f32 vector per row, or empty (pq-only file, no such column).
  RowVectors vectors;
  // Whether the fields' "PARQUET:field_id"s are the table schema's ids, so
  // columns may be resolved by id: files marked "fenwix.field_ids" = "table",
  // and Parquet files written by other engines (no "fenwix.format_version").
  // Our files without the mark were numbered by position.
  bool table_field_ids = false;
  // The vector column's field id in the file, when it has one.
  std::optional<std::int32_t> vector_field_id;
};

// Reads every row and decodes the stored vector column (f16 or f32; i8 is
// refused since its quantisation is not stored); null slots decode as zeros.
// A file without rows fails with "no batches in Parquet file". A column whose
// width disagrees with the file's "fenwix.dim" x element size fails instead
// of handing out vectors of the wrong length (an error is also logged). The
// vector column is decoded straight from the file's pages into the result,
// its rows converted on the data-parallel pool; the other columns are read
// through Arrow.
Result<VectorParquetData> read_vector_parquet(const Bytes& file, std::string_view vector_column);

}  // namespace fenwix::parquet
