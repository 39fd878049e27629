#pragma once
// SegmentWriter: builds one new segment in memory from the documents one
// indexing worker receives, then writes all its component files at once.
//
// Each added document is fed to: the opstamp list, the fast-field writer,
// the postings writers (terms of every indexed field in one term map), the
// field-norm writer and the document store. mem_usage() is what the worker
// compares with its budget between batches; finalize() consumes the writer.
//
// Term bytes per field type (field id u32 BE, type code, value):
//   u64 BE; i64 XOR 2^63 BE; f64 order-keeping bits BE; bool 0/1 as u64;
//   date cut toward zero to whole seconds, XOR 2^63; bytes as they are;
//   IP the 16 octets; facets one term per ancestor and the facet itself;
//   text one term per token; JSON the path id (u32 BE, by first
//   appearance), the leaf's type code and its value (paths are restored in
//   sorted order when the segment is written).
//
// Owned by one worker thread; never shared.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "sorvane/common/json_path_writer.h"
#include "sorvane/error.h"
#include "sorvane/fastfield/writer.h"
#include "sorvane/fieldnorm/reader.h"
#include "sorvane/fieldnorm/writer.h"
#include "sorvane/index/segment.h"
#include "sorvane/indexer/operation.h"
#include "sorvane/indexer/segment_serializer.h"
#include "sorvane/postings/postings_writer.h"
#include "sorvane/schema/term.h"
#include "sorvane/tokenizer/tokenizer.h"

namespace sorvane {

// The term table's initial slot count for a per-thread memory budget: the
// largest 2^k, k in 10..19, whose 8 bytes per slot stay below a third of
// the budget. Below 24,579 bytes: InvalidArgument "per thread memory budget
// (=N) is too small. Raise the memory budget or lower the number of
// threads.".
Result<uint64_t> initial_table_size(uint64_t per_thread_memory_budget);

class SegmentWriter {
 public:
  // Checks the budget and the index's sort field (one that is not a u64,
  // i64, f64 or date fast field is InvalidArgument: its order would not
  // cover the documents), opens the segment's files, resolves every
  // field's analyzer (an unknown one: SchemaError "Error getting tokenizer
  // for field: NAME") and sets up the fast fields.
  static Result<SegmentWriter> create(uint64_t memory_budget, Segment segment);
  SegmentWriter(SegmentWriter&&) noexcept = default;

  // Adds the document as document max_doc(). A value of the wrong kind for
  // an indexed field is SchemaError "Expected a U64 for field \"name\"";
  // a field id outside the schema is SchemaError too (nothing recorded);
  // a full memory arena, a store failure and the fast-field value errors
  // are returned as well. After an error the opstamp (and fast-field
  // values) stay recorded and max_doc() is unchanged: the caller abandons
  // the segment.
  Result<void> add_document(AddOperation op);

  uint32_t max_doc() const { return max_doc_; }
  // Term table slots, arena pages, field-norm buffers, fast fields and the
  // store's pending block.
  uint64_t mem_usage() const;

  // Writes the segment (field norms, postings, fast fields, the document
  // store re-ordered when the index is sorted) and returns the documents'
  // opstamps in the segment's final order.
  Result<std::vector<uint64_t>> finalize() &&;

  // The in-memory terms (tests and debugging).
  const IndexingContext& indexing_context() const { return ctx_; }

 private:
  SegmentWriter(IndexingContext ctx, PerFieldPostingsWriter postings, FieldNormsWriter norms,
                SegmentSerializer serializer, FastFieldsWriter fast,
                std::vector<TextAnalyzer> analyzers, Schema schema);

  Result<void> index_field(uint32_t doc, Field field, std::span<const OwnedValue* const> values);
  Result<void> index_json_object(uint32_t doc, Field field, const OwnedValue::Object& object,
                                 PostingsWriter& writer);
  Result<void> index_json_value(uint32_t doc, Field field, const OwnedValue& value,
                                PostingsWriter& writer);
  Result<void> store_document(const Document& doc);
  Result<void> serialize_postings(const std::optional<DocIdMapping>& mapping,
                                  const FieldNormReaders& norms);
  Result<void> rewrite_store(const DocIdMapping& mapping);

  uint32_t max_doc_ = 0;
  IndexingContext ctx_;
  PerFieldPostingsWriter per_field_postings_writers_;
  FieldNormsWriter fieldnorms_writer_;
  PathPositionMap json_positions_per_path_;
  SegmentSerializer segment_serializer_;
  FastFieldsWriter fast_field_writers_;
  std::vector<uint64_t> doc_opstamps_;
  std::vector<TextAnalyzer> per_field_text_analyzers_;
  Term term_buffer_;
  Schema schema_;
  JsonPathWriter json_path_writer_;
  // The document's values ordered by field, and one field's group of them
  // (both reused across documents).
  std::vector<std::pair<Field, const OwnedValue*>> sorted_values_;
  std::vector<const OwnedValue*> group_;
};

}  // namespace sorvane
