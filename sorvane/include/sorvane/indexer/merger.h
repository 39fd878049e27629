#pragma once
// IndexMerger: several segments of one index become one new segment. The
// document mapping decides where every surviving document goes (segments
// one after the other, or interleaved by the index's sort field); field
// norms, postings (term by term from the union of the term dictionaries),
// stored documents and fast-field columns follow it. Deleted documents get
// no place in the mapping, so nothing of theirs is carried over.
//
// Runs on one merge thread; the readers are shared read-only.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sorvane/error.h"
#include "sorvane/fastfield/alive_bitset.h"
#include "sorvane/index/index_meta.h"
#include "sorvane/index/segment.h"
#include "sorvane/index/doc_address.h"
#include "sorvane/index/segment_reader.h"
#include "sorvane/indexer/segment_serializer.h"

namespace sorvane {

// A merged segment holds fewer documents than this.
inline constexpr uint64_t kMaxMergedDocs = uint64_t{1} << 31;

enum class MappingType : uint8_t { Stacked, StackedWithDeletes, Shuffled };

// The old address of every new document (the new id is the index); every
// segment's documents appear in increasing doc id order.
struct SegmentDocIdMapping {
  std::vector<DocAddress> new_doc_id_to_old;
  MappingType mapping_type = MappingType::Stacked;
  std::vector<std::optional<AliveBitSet>> alive_bitsets;  // one per reader
};

// Each document's first value of the sort field as a u64 code (0 without
// one), with the smallest and largest of them.
struct SortFieldColumn {
  std::vector<uint64_t> values;
  uint64_t min_value = 0;
  uint64_t max_value = 0;
};
// SchemaError "Fast field not available: \"name\"" when the segment has no
// column of the field that reads as u64.
Result<SortFieldColumn> sort_field_column(const SegmentReader& reader, const IndexSortByField& sort);

// InvalidArgument "The segment resulting from this merge would have N
// docs,which exceeds the limit 2147483648." from 2^31 documents up.
Result<void> check_merged_doc_count(uint64_t max_doc);

class IndexMerger {
 public:
  // One reader per segment with live documents (`alive`, when not empty,
  // restricts each segment further), re-ordered by the smallest sort value
  // when the index is sorted.
  static Result<IndexMerger> open(Schema schema, IndexSettings settings, std::span<const Segment> segments,
                                  std::vector<std::optional<AliveBitSet>> alive);

  const std::vector<SegmentReader>& readers() const { return readers_; }
  uint32_t max_doc() const { return max_doc_; }

  Result<SegmentDocIdMapping> get_doc_id_mapping() const;
  // Writes the merged segment into `serializer` and closes it; the merged
  // document count.
  Result<uint32_t> write(SegmentSerializer serializer) const;

  Result<void> write_storable_fields(StoreWriter& store, const SegmentDocIdMapping& mapping) const;
  Result<void> write_fast_fields(ByteWriter& out, SegmentDocIdMapping mapping) const;

 private:
  IndexMerger(Schema schema, IndexSettings settings, std::vector<SegmentReader> readers, uint32_t max_doc)
      : schema_(std::move(schema)), settings_(std::move(settings)), readers_(std::move(readers)), max_doc_(max_doc) {}
  SegmentDocIdMapping stacked_mapping() const;
  Result<void> write_fieldnorms(CompositeWrite out, const SegmentDocIdMapping& mapping) const;
  Result<void> write_postings(PostingsSerializer& out, const FieldNormReaders& norms,
                              const SegmentDocIdMapping& mapping) const;
  Result<void> write_postings_for_field(Field field, PostingsSerializer& out, const FieldNormReaders& norms,
                                        const SegmentDocIdMapping& mapping) const;

  Schema schema_;
  IndexSettings settings_;
  std::vector<SegmentReader> readers_;
  uint32_t max_doc_ = 0;
};

}  // namespace sorvane
