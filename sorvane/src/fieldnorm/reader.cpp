#include "sorvane/fieldnorm/reader.h"

#include <fmt/format.h>

namespace sorvane {

FieldNormReader FieldNormReader::constant(uint32_t num_docs, uint32_t fieldnorm) {
  FieldNormReader r;
  r.num_docs_ = num_docs;
  r.constant_id_ = fieldnorm_to_id(fieldnorm);
  return r;
}

FieldNormReader FieldNormReader::from_bytes(OwnedBytes codes) {
  FieldNormReader r;
  r.num_docs_ = codes.len() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(codes.len());
  r.codes_ = std::move(codes);
  r.has_bytes_ = true;
  return r;
}

Result<FieldNormReaders> FieldNormReaders::open(const FileSlice& file) {
  auto c = CompositeFile::open(file);
  if (!c) return fail(SorvaneError(std::move(c).error()));
  FieldNormReaders r;
  r.data_ = std::make_shared<const CompositeFile>(std::move(*c));
  return r;
}

Result<std::optional<FieldNormReader>> FieldNormReaders::get_field(Field field) const {
  auto slice = data_->open_read(field);
  if (!slice) return std::optional<FieldNormReader>();
  auto bytes = read_all_bytes(*slice);
  if (!bytes) return fail(std::move(bytes).error());
  return std::optional(FieldNormReader::from_bytes(std::move(*bytes)));
}

Result<std::optional<FieldNormReader>> FieldNormReaders::get_field_checked(Field field,
                                                                          uint32_t max_doc) const {
  auto r = get_field(field);
  if (!r || !*r) return r;
  if ((*r)->codes().len() != max_doc)
    return fail(DataCorruption::comment_only(fmt::format(
        "The field norms of field {} hold {} bytes for a segment of {} documents", field,
        (*r)->codes().len(), max_doc)));
  return r;
}

}  // namespace sorvane
