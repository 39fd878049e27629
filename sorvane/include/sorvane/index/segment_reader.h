#pragma once
// SegmentReader: one committed segment opened for searching and merging:
// its components opened through the managed directory (footers checked),
// its alive documents resolved, and a per-field cache of inverted-index
// readers filled on demand.
//
// Opening order: terms, store, postings, positions, schema, fast fields,
// field norms, deletes. Only a missing positions file means "no
// positions" (the empty composite); any other failure to open it is an
// error, so that damage never reads as "no match". A deletes file must
// describe exactly max_doc documents; documents past its stored words are
// deleted.
//
// Copies share everything, the cache included. Any number of threads may
// use one reader: the cache is behind a reader-writer lock held only for
// a lookup or an insertion, never while files are read.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "sorvane/composite/composite_file.h"
#include "sorvane/error.h"
#include "sorvane/fastfield/alive_bitset.h"
#include "sorvane/fastfield/readers.h"
#include "sorvane/fieldnorm/reader.h"
#include "sorvane/index/inverted_index_reader.h"
#include "sorvane/index/segment.h"

namespace sorvane {

class SegmentReader {
 public:
  // `custom_alive`, when given, further restricts the live documents; it
  // must describe max_doc documents (InvalidArgument otherwise). Errors:
  // OpenReadError for a component that does not open (positions aside);
  // IoError for a composite, columnar or deletes file that does not parse;
  // DataCorruption for a deletes file of another document count.
  static Result<SegmentReader> open(const Segment& segment,
                                    std::optional<AliveBitSet> custom_alive = std::nullopt);

  SegmentId segment_id() const { return s_->segment_id; }
  uint32_t max_doc() const { return s_->max_doc; }
  uint32_t num_docs() const { return s_->num_docs; }
  uint32_t num_deleted_docs() const { return s_->max_doc - s_->num_docs; }
  bool has_deletes() const { return num_deleted_docs() > 0; }
  std::optional<uint64_t> delete_opstamp() const { return s_->delete_opstamp; }
  const Schema& schema() const { return s_->schema; }
  const std::optional<AliveBitSet>& alive_bitset() const { return s_->alive; }
  bool is_deleted(uint32_t doc) const { return s_->alive && s_->alive->is_deleted(doc); }

  const CompositeFile& termdict_composite() const { return s_->terms; }
  const CompositeFile& postings_composite() const { return s_->postings; }
  const CompositeFile& positions_composite() const { return s_->positions; }
  // The store's bytes, for the document store reader.
  const FileSlice& store_file() const { return s_->store; }
  const FastFieldReaders& fast_fields() const { return s_->fast_fields; }
  const FieldNormReaders& fieldnorms_readers() const { return s_->fieldnorms; }

  // The field's inverted index, cached once opened. A field the schema
  // does not index logs the warning "Field {quoted} does not seem
  // indexed." and gives a fresh empty reader (record option basic); an
  // indexed field without postings in this segment an empty reader of its
  // option; a missing term dictionary or positions sub-file of an indexed
  // field with postings is DataCorruption ("... Has the schema been
  // modified?").
  Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field field) const;
  Result<std::shared_ptr<const InvertedIndexReader>> open_field_index(Field field) const {
    return inverted_index(field);
  }
  // Whether a search has met damaged postings in this segment (a block out
  // of order, frequencies past the stored positions): those postings ended
  // early, so no answer from this segment can be trusted. Never cleared.
  bool postings_damaged() const { return s_->damage->load(std::memory_order_relaxed); }
  const std::shared_ptr<std::atomic<bool>>& damage_flag() const { return s_->damage; }

  // The field's norms (exactly max_doc codes); a field without them is
  // SchemaError "Field norm not found for field {quoted}. Was the field set
  // to record norm during indexing?".
  Result<FieldNormReader> get_fieldnorms_reader(Field field) const;

 private:
  struct Cache {
    mutable std::shared_mutex mu;
    std::map<Field, std::shared_ptr<const InvertedIndexReader>> readers;
  };
  struct State {
    SegmentId segment_id;
    uint32_t max_doc = 0;
    uint32_t num_docs = 0;
    std::optional<uint64_t> delete_opstamp;
    CompositeFile terms;
    FileSlice store;
    CompositeFile postings;
    CompositeFile positions;
    Schema schema;
    FastFieldReaders fast_fields;
    FieldNormReaders fieldnorms;
    std::optional<AliveBitSet> alive;
    std::shared_ptr<std::atomic<bool>> damage = std::make_shared<std::atomic<bool>>(false);
    Cache cache;
  };
  explicit SegmentReader(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The alive set of `max_doc` documents alive in both (either may be absent
// or hold fewer words: missing words are deleted documents). Each given
// set must have max_doc as its maximum (InvalidArgument otherwise).
Result<std::optional<AliveBitSet>> combine_alive_bitsets(const std::optional<AliveBitSet>& own,
                                                         const std::optional<AliveBitSet>& custom,
                                                         uint32_t max_doc);

// The error a search gives for a segment whose postings were found damaged
// (DataCorruption naming the segment).
SorvaneError damaged_postings(const SegmentReader& reader);

}  // namespace sorvane
