#include "sorvane/fieldnorm/writer.h"

#include "common/panic.h"
#include "sorvane/fieldnorm/fieldnorm.h"

namespace sorvane {

bool field_keeps_fieldnorms(const FieldEntry& entry) {
  switch (entry.field_type.kind()) {
    case FieldKind::Facet:
    case FieldKind::JsonObject: return false;
    default: return entry.has_fieldnorms();
  }
}

FieldNormsWriter FieldNormsWriter::for_schema(const Schema& schema) {
  FieldNormsWriter w;
  w.buffers_.resize(schema.num_fields());
  for (Field f = 0; f < schema.num_fields(); ++f) {
    if (!field_keeps_fieldnorms(schema.get_field_entry(f))) continue;
    w.buffers_[f].emplace().reserve(1000);
  }
  return w;
}

std::vector<Field> FieldNormsWriter::fields_with_fieldnorm() const {
  std::vector<Field> out;
  for (Field f = 0; f < buffers_.size(); ++f)
    if (buffers_[f]) out.push_back(f);
  return out;
}

void FieldNormsWriter::record(uint32_t doc, Field field, uint32_t fieldnorm) {
  if (field >= buffers_.size() || !buffers_[field]) return;
  std::vector<uint8_t>& buf = *buffers_[field];
  FX_ASSERT(buf.size() <= doc, "Cannot register a given fieldnorm twice");
  buf.resize(doc, 0);
  buf.push_back(fieldnorm_to_id(fieldnorm));
}

void FieldNormsWriter::pad_to_max_doc(uint32_t max_doc) {
  for (auto& b : buffers_)
    if (b) b->resize(max_doc, 0);
}

const std::vector<uint8_t>* FieldNormsWriter::buffer(Field field) const {
  return field < buffers_.size() && buffers_[field] ? &*buffers_[field] : nullptr;
}

IoResult<void> serialize_fieldnorm_field(CompositeWrite& serializer, Field field,
                                         std::span<const uint8_t> bytes) {
  ByteWriter& w = serializer.for_field(field);
  if (auto r = w.write_all(bytes); !r) return r;
  return w.flush();
}

IoResult<void> FieldNormsWriter::serialize(CompositeWrite serializer, const DocIdMapping* mapping) const {
  std::vector<uint8_t> remapped;
  for (Field f = 0; f < buffers_.size(); ++f) {
    if (!buffers_[f]) continue;
    const std::vector<uint8_t>& buf = *buffers_[f];
    std::span<const uint8_t> bytes = buf;
    if (mapping) {
      const auto& new_to_old = mapping->new_doc_id_to_old();
      remapped.resize(new_to_old.size());
      for (size_t i = 0; i < new_to_old.size(); ++i) {
        FX_ASSERT(new_to_old[i] < buf.size(), "field norms of {} documents remapped from document {}",
                  buf.size(), new_to_old[i]);
        remapped[i] = buf[new_to_old[i]];
      }
      bytes = remapped;
    }
    if (auto r = serialize_fieldnorm_field(serializer, f, bytes); !r) return r;
  }
  return std::move(serializer).close();
}

}  // namespace sorvane
