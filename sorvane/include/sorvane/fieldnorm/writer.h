#pragma once
// FieldNormsWriter: the field-norm codes of a segment being built, one
// growable byte buffer per field that keeps norms (byte d is document d's
// code), and their serialization into the segment's ".fieldnorm" composite
// file: one sub-file (field, 0) per such field in ascending field order.
//
// Which fields keep norms: text with indexing options that ask for them;
// u64, i64, f64, bool, date, bytes and IP-address fields that are indexed
// with `fieldnorms`; facets and JSON objects never.
//
// Owned by one segment writer on one thread.
#include <cstdint>
#include <optional>
#include <vector>

#include "sorvane/composite/composite_file.h"
#include "sorvane/indexer/doc_id_mapping.h"
#include "sorvane/schema/schema.h"

namespace sorvane {

// Whether the field keeps one norm byte per document.
bool field_keeps_fieldnorms(const FieldEntry& entry);

class FieldNormsWriter {
 public:
  // One slot per schema field; a buffer (room for 1,000 documents) in each
  // slot whose field keeps norms.
  static FieldNormsWriter for_schema(const Schema& schema);

  // The fields that have a buffer, ascending.
  std::vector<Field> fields_with_fieldnorm() const;

  // Records the length of `field` in `doc`: documents skipped since the last
  // record get code 0. Recording a document at or before the last recorded
  // one for the field is a panic ("Cannot register a given fieldnorm
  // twice"); a field without buffer (or outside the schema) is ignored.
  void record(uint32_t doc, Field field, uint32_t fieldnorm);

  // Extends (with code 0) or cuts every buffer to `max_doc` documents.
  void pad_to_max_doc(uint32_t max_doc);

  // Writes each buffer as its field's sub-file, remapped to the new order
  // when a mapping is given (byte i is old document new_to_old[i]; buffers
  // must hold every old document: pad first), then closes the composite
  // file. The first I/O error is returned.
  IoResult<void> serialize(CompositeWrite serializer, const DocIdMapping* mapping) const;

  // The buffer of a field, or null.
  const std::vector<uint8_t>* buffer(Field field) const;

 private:
  std::vector<std::optional<std::vector<uint8_t>>> buffers_;
};

// Starts the sub-file (field, 0) at the current offset, writes `bytes` and
// flushes.
IoResult<void> serialize_fieldnorm_field(CompositeWrite& serializer, Field field,
                                         std::span<const uint8_t> bytes);

}  // namespace sorvane
