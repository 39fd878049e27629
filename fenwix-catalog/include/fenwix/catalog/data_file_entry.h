// DataFileEntry: one data file of a snapshot. The Iceberg facts (path,
// counts, size, sequence number, column statistics) plus what only this
// system knows (index blob offsets, centroid and radius, model, partition
// value, batch ids, index status, deletion vector), which travel as the
// compact JSON record FenwixEntryExt in the manifest's key_metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "fenwix/catalog/avro.h"
#include "fenwix/core/enums.h"
#include "fenwix/core/error.h"

namespace fenwix::catalog {

enum class IndexStatus : std::uint8_t { Ready = 0, Indexing = 1, Failed = 2 };

// "ready", "indexing", "failed".
std::string_view index_status_name(IndexStatus status);

struct ExtraVectorIndex {
  std::string column;
  std::uint32_t dim = 0;
  std::uint64_t hnsw_offset = 0;
  std::uint64_t hnsw_len = 0;
  std::optional<std::string> centroid_b64;
  std::optional<float> radius;
  bool operator==(const ExtraVectorIndex&) const = default;
};

struct DeletionVector {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::int64_t cardinality = -1;  // -1 when a manifest gave none
  // CRC-32 of the blob's bytes, so a damaged vector is refused rather than
  // read as other rows; none in references written before it was kept.
  std::optional<std::uint32_t> crc32;
  bool operator==(const DeletionVector&) const = default;
};

// The fourteen extension fields, in key order.
struct FenwixEntryExt {
  std::optional<std::string> centroid_b64;
  std::optional<float> radius;
  std::optional<std::uint64_t> hnsw_offset;
  std::optional<std::uint64_t> hnsw_len;
  std::optional<std::string> vector_column;
  std::optional<std::uint32_t> vector_dim;
  std::vector<ExtraVectorIndex> extra_vector_indexes;
  IndexStatus index_status = IndexStatus::Ready;
  std::optional<std::string> index_error;
  std::optional<std::string> batch_id;
  std::optional<std::string> embedding_model;
  std::optional<std::string> partition_value;
  std::optional<DeletionVector> deletion_vector;
  std::optional<std::int64_t> first_row_id;
  bool operator==(const FenwixEntryExt&) const = default;
};

// The centroid and radius of a file's primary vector column, for pruning.
struct FileCentroid {
  std::vector<float> centroid;
  float radius = 0.0f;
  Metric metric = Metric::Cosine;
};

struct DataFileEntry {
  std::string file_path;
  std::uint64_t record_count = 0;
  std::uint64_t file_size_in_bytes = 0;
  std::int64_t sequence_number = 0;
  std::optional<std::string> column_stats;  // JSON text of the per-field statistics map

  std::optional<std::string> centroid_b64;
  std::optional<float> radius;
  std::optional<std::uint64_t> hnsw_offset;
  std::optional<std::uint64_t> hnsw_len;
  std::optional<std::string> vector_column;
  std::optional<std::uint32_t> vector_dim;
  std::vector<ExtraVectorIndex> extra_vector_indexes;
  IndexStatus index_status = IndexStatus::Ready;
  std::optional<std::string> index_error;
  std::optional<std::string> batch_id;
  std::optional<std::string> embedding_model;
  std::optional<std::string> partition_value;
  std::optional<DeletionVector> deletion_vector;
  std::optional<std::int64_t> first_row_id;

  // Positions (ascending) of the parts of partition_value that are the
  // empty text, a string partition value "", rather than null. Any other
  // empty or missing part is null, as in files written before values ""
  // were kept. Carried by the manifest's partition record, not by the
  // extension record.
  std::vector<std::uint32_t> partition_empty_parts;

  // The snapshot that added the file, as its manifest entry says (inherited
  // from the manifest list when the entry has none); absent in new entries.
  std::optional<std::int64_t> snapshot_id;

  // Set by read_data_manifest when key_metadata held an extension record
  // that does not decode (the text says why; a warning was logged). The
  // entry then reads as a foreign file, but its deletion vector and batch
  // ids are unknown: code that masks deletes or checks idempotency must
  // treat such an entry as corrupt rather than as "nothing deleted" or
  // "no batch".
  std::optional<std::string> extension_error;

  // A file with its index sections. The centroid is encoded with
  // encode_f32s_base64; status Ready; sequence number 0.
  static DataFileEntry indexed(std::string file_path, std::uint64_t record_count,
                               std::uint64_t file_size_in_bytes, std::span<const float> centroid,
                               float radius, std::string vector_column, std::uint64_t hnsw_offset,
                               std::uint64_t hnsw_len, std::uint32_t vector_dim,
                               std::span<const ExtraVectorIndex> extra_vector_indexes);

  // A file whose index a background job builds later: no offsets, status
  // Indexing, no extra indexes.
  static DataFileEntry deferred(std::string file_path, std::uint64_t record_count,
                                std::uint64_t file_size_in_bytes, std::span<const float> centroid,
                                float radius, std::string vector_column, std::uint32_t vector_dim);

  // Part i of partition_value (split at U+001F), or none when the part is
  // null (see partition_empty_parts).
  std::optional<std::string_view> partition_part(std::size_t i) const;

  // Written by another engine: no centroid.
  bool is_foreign() const { return !centroid_b64.has_value(); }

  // The batch ids recorded on the entry: a JSON array of strings gives its
  // elements, any other text is one id, none gives the empty list.
  std::vector<std::string> batch_ids() const;

  // The extension fields, and setting them from a record.
  FenwixEntryExt extension() const;
  void set_extension(const FenwixEntryExt& ext);
};

// The first-occurrence union of the entries' batch ids as a compact JSON
// array text, or none when there are no ids.
std::optional<std::string> merge_batch_ids(std::span<const DataFileEntry> entries);

// Standard padded base64 of the values' little-endian bytes.
std::string encode_f32s_base64(std::span<const float> values);

// The entry's centroid (trailing 1-3 bytes ignored) with its radius and the
// caller's metric; none without a centroid or when it does not decode. An
// entry without a radius gets +infinity: its files can not be pruned by
// distance (a zero radius would prune files that hold matches).
std::optional<FileCentroid> decode_centroid(const DataFileEntry& entry, Metric metric);

// Compact JSON text of the extension record. A non-finite radius (which JSON
// cannot carry) is left out.
std::string encode_ext(const FenwixEntryExt& ext);

// Strict decoding of a key_metadata value (object or positional form).
common::json::JsonResult<FenwixEntryExt> decode_ext(std::string_view text);

// Inherited values for entries whose manifest leaves them null: the
// manifest-list record's sequence number and adding snapshot.
struct ManifestInheritance {
  std::optional<std::int64_t> sequence_number;
  std::optional<std::int64_t> snapshot_id;
};

// Decodes a data manifest (any Avro container of manifest_entry records,
// "null" or "deflate" codec) into entries in record order. Entries with
// status DELETED (2) are not live and are left out; unusable records are
// skipped; a negative record count or file size fails the read (catalog
// error); an extension that fails to decode logs a warning and sets
// extension_error.
Result<std::vector<DataFileEntry>> read_data_manifest(std::span<const std::uint8_t> bytes,
                                                      const ManifestInheritance& inherit = {});

// Turns the partition record of a manifest entry into the partition text
// (values joined by U+001F; a null value is an empty part so later values
// keep their position); none when the record has no fields or only nulls.
// `empty_parts`, when given, receives the positions of the parts that are
// the empty string, not null (DataFileEntry::partition_empty_parts).
std::optional<std::string> partition_text_from_avro(const AvroValue& partition,
                                                    std::vector<std::uint32_t>* empty_parts = nullptr);

}  // namespace fenwix::catalog
