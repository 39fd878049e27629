#pragma once
// Field-norm readers: FieldNormReaders is the opened ".fieldnorm" composite
// of a segment, shared by every reader of it; FieldNormReader gives one
// field's code and length per document, either from the field's bytes or as
// one constant (a field that keeps no norms, read as length 1 by phrase
// scoring).
//
// Both are immutable and shared between threads. A document at or past the
// reader's count reads as code 0 (a damaged posting list can name one; it
// must not read outside the bytes).
#include <cstdint>
#include <memory>
#include <optional>

#include "sorvane/common/owned_bytes.h"
#include "sorvane/composite/composite_file.h"
#include "sorvane/error.h"
#include "sorvane/fieldnorm/fieldnorm.h"
#include "sorvane/schema/schema.h"

namespace sorvane {

class FieldNormReader {
 public:
  // Every one of `num_docs` documents has this length (and its code).
  static FieldNormReader constant(uint32_t num_docs, uint32_t fieldnorm);
  // One code per document; the count is the byte length.
  static FieldNormReader from_bytes(OwnedBytes codes);

  uint32_t num_docs() const { return num_docs_; }
  // Whether the codes are stored (the constant reader holds none).
  bool has_bytes() const { return has_bytes_; }
  uint8_t fieldnorm_id(uint32_t doc) const {
    if (!has_bytes_) return constant_id_;
    return doc < num_docs_ ? codes_[doc] : 0;
  }
  uint32_t fieldnorm(uint32_t doc) const { return id_to_fieldnorm(fieldnorm_id(doc)); }
  // The codes (empty for the constant reader).
  const OwnedBytes& codes() const { return codes_; }

 private:
  OwnedBytes codes_;
  uint32_t num_docs_ = 0;
  bool has_bytes_ = false;
  uint8_t constant_id_ = 0;
};

class FieldNormReaders {
 public:
  // An open failure of the composite file is the IoError variant.
  static Result<FieldNormReaders> open(const FileSlice& file);
  static Result<FieldNormReaders> new_(const FileSlice& file) { return open(file); }

  // The field's reader, or nothing when the composite has no (field, 0)
  // sub-file; a read failure is returned.
  Result<std::optional<FieldNormReader>> get_field(Field field) const;
  // As get_field, and the sub-file must hold exactly `max_doc` bytes
  // (DataCorruption otherwise): what a segment reader hands to scorers.
  Result<std::optional<FieldNormReader>> get_field_checked(Field field, uint32_t max_doc) const;

  const CompositeFile& composite() const { return *data_; }

 private:
  std::shared_ptr<const CompositeFile> data_ = std::make_shared<const CompositeFile>();
};

}  // namespace sorvane
