// Avro object-container files: the byte-level writer used for manifests and
// manifest lists (fixed sync marker, codec "null", one data block), the
// primitive encoders callers build records with, and a generic reader that
// decodes any container (codecs "null", "deflate" and "zstandard") with the
// schema stored in the file. The reader trusts nothing it reads: every length and count is
// checked against the bytes that remain before anything is allocated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenwix/core/error.h"

namespace fenwix::catalog {

using Bytes = std::vector<std::uint8_t>;

// ---- Encoding -------------------------------------------------------------

// Zigzag varint of a long (an Avro int is the same bytes for the same value).
void avro_write_long(std::int64_t value, Bytes& out);
// Length-prefixed bytes; the two produce identical bytes.
void avro_write_string(std::string_view text, Bytes& out);
void avro_write_bytes(std::span<const std::uint8_t> bytes, Bytes& out);
// Little-endian IEEE floats, as Avro "float" and "double".
void avro_write_float(float value, Bytes& out);
void avro_write_double(double value, Bytes& out);

// The sync marker of every manifest and manifest list the system writes.
inline constexpr std::uint8_t kManifestSyncMarker[16] = {
    0xDE, 0xAD, 0xBE, 0xEF, 0xCA, 0xFE, 0xBA, 0xBE,
    0xDE, 0xAD, 0xBE, 0xEF, 0xCA, 0xFE, 0xBA, 0xBE};

struct AvroMetaPair {
  std::string key;
  Bytes value;
};

// Lays out a whole container: magic, metadata ("avro.schema", "avro.codec" =
// "null", then `pairs` in order), the fixed sync marker, and, when there is at
// least one record, a single block holding all records (already encoded).
Bytes write_avro_container(std::string_view schema_text, std::span<const AvroMetaPair> pairs,
                           std::span<const Bytes> records);

// The same layout with a caller-chosen sync marker (the equality-delete files
// draw one at random).
Bytes write_avro_container_with_sync(std::string_view schema_text,
                                     std::span<const AvroMetaPair> pairs,
                                     std::span<const Bytes> records,
                                     std::span<const std::uint8_t, 16> sync);

// 16 random bytes for a per-file sync marker.
std::array<std::uint8_t, 16> random_sync_marker();

// ---- Names ---------------------------------------------------------------

// True for a valid Avro name: [A-Za-z_][A-Za-z0-9_]*.
bool is_valid_avro_name(std::string_view name);

// Maps any text to a valid Avro name, reversibly: letters and digits stay,
// "_" stays unless an "x" follows it, every other byte (and a leading digit)
// becomes "_x" and two upper-case hex digits. A valid name without "_x" is
// returned unchanged.
std::string make_avro_name(std::string_view name);
// The inverse of make_avro_name ("_xHH" sequences back to their bytes).
std::string decode_avro_name(std::string_view name);

// ---- Schemas -------------------------------------------------------------

enum class AvroType : std::uint8_t {
  Null, Boolean, Int, Long, Float, Double, Bytes, String,
  Record, Enum, Array, Map, Union, Fixed,
};

struct AvroNode;

struct AvroFieldDef {
  std::string name;
  const AvroNode* type = nullptr;
};

// One node of a parsed schema. Named types referenced again point at the same
// node (records may be recursive); the owning AvroSchema keeps them alive.
struct AvroNode {
  AvroType type = AvroType::Null;
  std::string name;                        // full name of records, enums, fixed
  std::string logical_type;                // "logicalType" attribute, if any
  std::vector<AvroFieldDef> fields;        // record
  std::vector<const AvroNode*> branches;   // union
  const AvroNode* items = nullptr;         // array items, map values
  std::vector<std::string> symbols;        // enum
  std::size_t fixed_size = 0;              // fixed
};

class AvroSchema {
 public:
  // Parses Avro schema JSON text. Fails with a catalog error naming the
  // problem (bad JSON, unknown type, invalid or duplicate name, ...).
  static Result<AvroSchema> parse(std::string_view text);

  const AvroNode& root() const { return *root_; }

 private:
  std::vector<std::unique_ptr<AvroNode>> nodes_;
  const AvroNode* root_ = nullptr;
  friend class AvroSchemaParser;
};

// ---- Generic values ------------------------------------------------------

// A decoded datum. Record fields and map entries keep their order; a union
// holds its branch index and the branch's value as its single child.
struct AvroValue {
  AvroType type = AvroType::Null;
  bool boolean = false;
  std::int64_t integer = 0;     // int, long, enum symbol index
  double real = 0;              // float, double
  std::string text;             // string, bytes, fixed, enum symbol
  std::size_t branch = 0;       // union
  std::vector<std::string> names;   // record field names, map keys
  std::vector<AvroValue> children;  // record fields, array items, map values, union value

  // The first record field with this name, or nullptr.
  const AvroValue* field(std::string_view name) const;
  // A union's value (recursively); any other value itself.
  const AvroValue& resolved() const;
  bool is_record() const { return type == AvroType::Record; }
};

// Encodes a decoded value again with the schema node it was decoded with
// (the inverse of the reader for one datum; arrays and maps as one block).
// Fails when the value does not have the node's shape.
Status avro_encode_value(const AvroNode& node, const AvroValue& value, Bytes& out);

// ---- Reading -------------------------------------------------------------

struct AvroContainer {
  std::string schema_text;
  std::string codec;                 // "null" when the header names none
  std::vector<AvroMetaPair> metadata;  // every header pair, in file order
  std::vector<AvroValue> records;

  // The value of a metadata key, or nullptr.
  const Bytes* meta(std::string_view key) const;
};

// Reads a whole container: header, schema, codec ("null", "deflate" or
// "zstandard"),
// every block and every record decoded as a generic value with the file's
// own schema. Any malformed byte is a catalog error ("avro: ...").
Result<AvroContainer> read_avro_container(std::span<const std::uint8_t> bytes);

}  // namespace fenwix::catalog
