#pragma once
// FastFieldsWriter: collects the fast-field values of one segment's
// documents into a columnar writer, one column per fast field (named as
// the field) and, inside JSON fields, one per path (field name, 0x01, the
// path segments). Which fields are fast, their column types, tokenizers,
// date precisions and dot expansion are decided once from the schema.
//
// Owned by one segment writer on one thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sorvane/columnar/columnar/writer.h"
#include "sorvane/common/json_path_writer.h"
#include "sorvane/error.h"
#include "sorvane/indexer/doc_id_mapping.h"
#include "sorvane/schema/document/owned_value.h"
#include "sorvane/schema/schema.h"
#include "sorvane/tokenizer/tokenizer.h"
#include "sorvane/tokenizer/tokenizer_manager.h"

namespace sorvane {

// The column a fast field of this kind registers (and a merge requires);
// none for JSON fields, whose columns follow their paths.
std::optional<columnar::ColumnType> registered_column_type(FieldKind kind);

// Leaves nested deeper than this below a JSON fast field (arrays count as
// levels) are not recorded.
inline constexpr uint32_t kJsonFastFieldDepth = 20;

// The error for a JSON leaf that neither the inverted index nor the fast
// fields take (Facet, Bytes, IpAddr, PreTokStr): SchemaError "not
// implemented: Facet support in dynamic fields is not yet implemented" and
// the like.
SorvaneError unsupported_json_leaf_error(OwnedValue::Kind kind);

class FastFieldsWriter {
 public:
  // Registers a column for every fast field but JSON ones (whose columns
  // appear with their values). A text or JSON field whose fast option names
  // a tokenizer unknown to `tokenizers` fails with InvalidArgument
  // "Tokenizer \"name\" not found".
  static Result<FastFieldsWriter> from_schema(const Schema& schema,
                                              const TokenizerManager& tokenizers);

  // Records every value of the document, in document order, for document
  // num_docs(), then counts the document. Values are not checked against
  // the field's type here: a value of another numerical type for a forced
  // column, a JSON column name holding 0x00, and Facet, Bytes, IpAddr or
  // pre-tokenized leaves inside a JSON value are errors (the document is
  // then still counted, with what was recorded before the error).
  Result<void> add_document(const Document& doc);
  // One value of a field for document `doc`.
  Result<void> add_doc_value(uint32_t doc, Field field, const OwnedValue& value);

  uint32_t num_docs() const { return num_docs_; }
  uint64_t mem_usage() const { return columnar_.mem_usage(); }
  // Documents 0 .. num_docs - 1 ordered by the named numerical or date
  // column (see ColumnarWriter::sort_order); empty without such a column.
  std::vector<uint32_t> sort_order(std::string_view column, uint32_t num_docs, bool reversed) const {
    return columnar_.sort_order(column, num_docs, reversed);
  }
  // Writes the ".fast" columnar of `num_docs` documents, renumbered through
  // `old_to_new` when given.
  IoResult<void> serialize(uint32_t num_docs, std::optional<std::span<const uint32_t>> old_to_new,
                           ByteWriter& out) {
    return columnar_.serialize(num_docs, old_to_new, out);
  }

  // The set-up, per field id (tests).
  const std::optional<std::string>& fast_field_name(Field f) const { return fast_field_names_.at(f); }
  bool has_tokenizer(Field f) const { return per_field_tokenizer_.at(f).has_value(); }
  DatePrecision date_precision(Field f) const { return date_precisions_.at(f); }
  bool expand_dots(Field f) const { return expand_dots_.at(f) != 0; }
  const columnar::ColumnarWriter& columnar() const { return columnar_; }

 private:
  FastFieldsWriter() = default;
  Result<void> record_str(uint32_t doc, std::string_view column, std::string_view text,
                          std::optional<TextAnalyzer>& tokenizer);
  Result<void> record_json_object(uint32_t doc, const OwnedValue::Object& object, uint32_t depth,
                                  std::optional<TextAnalyzer>& tokenizer);
  Result<void> record_json_value(uint32_t doc, const OwnedValue& value, uint32_t depth,
                                 std::optional<TextAnalyzer>& tokenizer);

  columnar::ColumnarWriter columnar_;
  std::vector<std::optional<std::string>> fast_field_names_;
  std::vector<std::optional<TextAnalyzer>> per_field_tokenizer_;
  std::vector<DatePrecision> date_precisions_;
  std::vector<uint8_t> expand_dots_;
  JsonPathWriter json_path_buffer_;
  uint32_t num_docs_ = 0;
};

}  // namespace sorvane
