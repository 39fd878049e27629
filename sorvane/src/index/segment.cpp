#include "sorvane/index/segment.h"

namespace sorvane {

Segment Segment::with_max_doc(uint32_t max_doc) && {
  return Segment(std::move(index_), std::move(meta_).with_max_doc(max_doc));
}

Segment Segment::with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) && {
  return Segment(std::move(index_), std::move(meta_).with_delete_meta(num_deleted_docs, opstamp));
}

std::expected<FileSlice, OpenReadError> Segment::open_read(SegmentComponent c) const {
  return index_.directory().open_read(relative_path(c));
}

std::expected<FileWriter, OpenWriteError> Segment::open_write(SegmentComponent c) const {
  return index_.directory().open_write(relative_path(c));
}

Result<PostingsSerializerFiles> open_postings_serializer(const Segment& segment) {
  // A writer dropped on a later failure is released unterminated.
  auto terms = segment.open_write(SegmentComponent::Terms);
  if (!terms) return fail(SorvaneError(std::move(terms).error()));
  auto postings = segment.open_write(SegmentComponent::Postings);
  if (!postings) return fail(SorvaneError(std::move(postings).error()));
  auto positions = segment.open_write(SegmentComponent::Positions);
  if (!positions) return fail(SorvaneError(std::move(positions).error()));
  return PostingsSerializerFiles{CompositeWrite::wrap(std::move(*terms)),
                                 CompositeWrite::wrap(std::move(*postings)),
                                 CompositeWrite::wrap(std::move(*positions)), segment.schema()};
}

}  // namespace sorvane
