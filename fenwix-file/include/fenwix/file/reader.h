// VectorFileReader: a read-only view of one data file held in memory through
// which callers find and decode its index sections, centroid and radius,
// stored vectors, full-text blob and the positional invariant. No I/O: the
// caller hands over the whole file's bytes. Nothing is cached; every call
// re-reads the footer. The view is immutable and may be shared by any number
// of threads; the bytes stay alive as long as any view or returned slice.
//
// Every length and offset read from the file is checked against the file's
// size before anything is read. Errors: UnsupportedFormatVersion,
// FooterMagicMismatch, PositionalInvariant, CentroidLengthMismatch,
// NotFenwixFile, InvalidArgument, Parquet and Fts, and those of the index
// loaders passed on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fenwix/core/error.h"
#include "fenwix/file/layout.h"
#include "fenwix/index/hnsw.h"
#include "fenwix/index/vector_index.h"
#include "fenwix/parquet/bytes.h"
#include "fenwix/parquet/reader.h"

namespace fenwix::file {

struct Centroid {
  std::vector<float> values;  // header dim values
  float radius = 0.0f;
  std::uint8_t metric = 0;    // the header's metric byte
};

class VectorFileReader {
 public:
  // `column`: the vector column the caller is interested in; `dim`: the
  // dimension it expects (0: no expectation). Sections state their own
  // dimension; a caller dimension that disagrees with the primary section's
  // makes read_centroid fail rather than return values of the wrong length.
  VectorFileReader(parquet::Bytes bytes, std::string column, std::uint32_t dim);

  const parquet::Bytes& bytes() const { return bytes_; }
  const std::string& column() const { return column_; }
  std::uint32_t dim() const { return dim_; }

  // Absolute offset of the primary section: "fenwix.footer_offset", else the
  // trailer before the Parquet footer. A malformed value is NotFenwixFile.
  Result<std::uint64_t> footer_offset() const;

  // Absolute offset of `column`'s section: its key "fenwix.{}.footer_offset";
  // without one, the primary section when `column` is the file's
  // "fenwix.vector_column" (or the file does not name one); otherwise an
  // InvalidArgument error: the file has no section for that column.
  Result<std::uint64_t> column_footer_offset(std::string_view column) const;

  // Whether the per-column key exists (a metadata read failure reads as no).
  bool has_column_footer_offset(std::string_view column) const;

  Result<SectionHeader> section_header() const;
  Result<SectionHeader> column_section_header(std::string_view column) const;

  // The primary section's centroid, radius and metric byte.
  Result<Centroid> read_centroid() const;

  // read_vector_parquet for the reader's column.
  Result<parquet::VectorParquetData> read_vectors() const;

  // read_parquet_row_groups for the reader's column and `predicate`.
  Result<std::unordered_set<std::uint64_t>> read_row_groups(
      const parquet::ColumnPredicate& predicate) const;

  // The full-text blob as a slice sharing the file, or none when the file has
  // no "fenwix.fts_offset".
  Result<std::optional<parquet::Bytes>> read_fts_blob() const;

  // The named column's index: IVF-PQ when the kind's lowest bit is 1, else
  // the HNSW graph (with its f16 copy when the section's precision is F16).
  // An index whose dimension differs from its header is refused (logged).
  Result<index::VectorIndex> load_column_index(std::string_view column) const;

  // The named column's section decoded as an HNSW graph whatever its kind.
  Result<index::HnswIndex> load_column_hnsw(std::string_view column) const;
  Result<index::HnswIndex> load_hnsw() const { return load_column_hnsw(column_); }

  // Success, or PositionalInvariant when the Parquet row count differs from
  // the index's entry count or from the primary header's record_count, or
  // Serialization when an IVF-PQ row id is not a row of the file or appears
  // twice.
  Status load_index_checked() const;

 private:
  Result<std::optional<std::string>> kv(std::string_view key) const;
  Result<std::uint64_t> trailer_offset() const;
  Result<SectionHeader> header_at(std::uint64_t offset) const;
  // The index blob [start, end) of the section at `offset`.
  Result<std::span<const std::uint8_t>> index_blob(std::uint64_t offset,
                                                   const SectionHeader& h) const;

  parquet::Bytes bytes_;
  std::string column_;
  std::uint32_t dim_ = 0;
};

// read_fts_blob for a caller that holds only parts of a file of `file_size`
// bytes (ranged reads): `offset_value` is the footer's "fenwix.fts_offset"
// value (none: no section) and `read` fetches bytes [start, start + len),
// which the checks have already placed inside the file. Same checks, same
// errors; the header is read before the blob.
using FileRangeRead = std::function<Result<parquet::Bytes>(std::uint64_t start, std::uint64_t len)>;
Result<std::optional<parquet::Bytes>> read_fts_blob_at(const std::optional<std::string>& offset_value,
                                                       std::uint64_t file_size,
                                                       const FileRangeRead& read);

// The number of entries of a loaded index: HNSW nodes, or the total length of
// all IVF-PQ inverted lists.
std::uint64_t index_entry_count(const index::VectorIndex& index);

}  // namespace fenwix::file
