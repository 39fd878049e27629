// Equality-delete files: one row per deleted value of one key column
// (Parquet; Avro ones are still read), and the record that hands such a
// file around.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenwix/catalog/avro.h"
#include "fenwix/core/error.h"

namespace fenwix::catalog {

struct EqualityDeleteFile {
  std::string file_path;
  std::vector<std::int32_t> equality_ids;
  std::uint64_t record_count = 0;
  std::uint64_t file_size_in_bytes = 0;
  std::int64_t sequence_number = 0;
  // As the delete manifest records it: "PARQUET" (what this system writes)
  // or "AVRO" (files written before, still read).
  std::string file_format = "PARQUET";
  bool operator==(const EqualityDeleteFile&) const = default;
};

// The Avro type of a column type name: int/integer, long, float, double,
// anything else string.
std::string_view equality_delete_avro_type(std::string_view type_name);

// Writes the file as Parquet, as Iceberg readers expect delete files: one
// required column of the column's name and type (int32, int64, float,
// double, else UTF-8 string) carrying the field id. A value that does not
// parse as the column's numeric type fails the whole write with a catalog
// error naming it ("equality delete: value ...").
Result<Bytes> write_equality_delete_file(std::string_view column, std::int32_t field_id,
                                         std::string_view type_name,
                                         std::span<const std::string> values);

// The earlier Avro form (codec null, random sync marker), kept for tests of
// the reader: the column name is made a valid Avro name (reversibly; the
// field id is kept); errors say "avro: value ...".
Result<Bytes> write_equality_delete_avro(std::string_view column, std::int32_t field_id,
                                         std::string_view type_name,
                                         std::span<const std::string> values);

// (column name, value text) per field of every record, in file order, of a
// Parquet file (told by its magic) or an Avro one. The column name is the
// original one (Avro name encoding undone). Nulls are skipped. Numbers are
// rendered as decimal; floats shortest, positional, "NaN", "inf", "-inf".
Result<std::vector<std::pair<std::string, std::string>>> read_equality_delete_file(
    std::span<const std::uint8_t> bytes);

// The field id each column of an equality-delete file carries (Parquet
// "PARQUET:field_id", Avro "field-id"), by column name in file order;
// columns without a positive id are left out. Readers match the file's
// values to table columns by these ids, which renames do not change.
Result<std::vector<std::pair<std::string, std::int32_t>>> equality_delete_field_ids(
    std::span<const std::uint8_t> bytes);

// Renders a double as the reader does (exposed for tests and for callers
// that compare values).
std::string render_equality_double(double v);
std::string render_equality_float(float v);

// The equality-delete files listed by a delete manifest (records of content
// 2; DELETED entries are not live). Null sequence numbers are inherited from
// `inherit_sequence_number` when given, else 0.
Result<std::vector<EqualityDeleteFile>> read_delete_manifest(
    std::span<const std::uint8_t> bytes,
    std::optional<std::int64_t> inherit_sequence_number = std::nullopt);

}  // namespace fenwix::catalog
