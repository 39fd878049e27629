// Equality-delete files: an Avro container with one record per deleted value
// of one key column, and the record that hands such a file around.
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
  bool operator==(const EqualityDeleteFile&) const = default;
};

// The Avro type of a column type name: int/integer, long, float, double,
// anything else string.
std::string_view equality_delete_avro_type(std::string_view type_name);

// Writes the file (codec null, random sync marker). The column name is made
// a valid Avro name (reversibly; the field id is kept) and escaped; a value
// that does not parse as the column's numeric type fails the whole write
// with a catalog error naming it.
Result<Bytes> write_equality_delete_file(std::string_view column, std::int32_t field_id,
                                         std::string_view type_name,
                                         std::span<const std::string> values);

// (column name, value text) per field of every record, in file order. The
// column name is the original one (Avro name encoding undone). Numbers are
// rendered as decimal; floats shortest, positional, "NaN", "inf", "-inf".
Result<std::vector<std::pair<std::string, std::string>>> read_equality_delete_file(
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
