#include "sorvane/indexer/segment_serializer.h"

namespace sorvane {

SegmentSerializer::SegmentSerializer(Segment segment, StoreWriter store, FileWriter fast,
                                     CompositeWrite fieldnorms, PostingsSerializer postings)
    : segment_(std::move(segment)) {
  store_writer_.emplace(std::move(store));
  fast_field_write_.emplace(std::move(fast));
  fieldnorms_serializer_.emplace(std::move(fieldnorms));
  postings_serializer_.emplace(std::move(postings));
}

Result<SegmentSerializer> SegmentSerializer::create(Segment segment, bool is_in_merge) {
  const IndexSettings& settings = segment.index().settings();
  // Sorted on finalisation: arrival order goes to the temporary store first.
  const bool temp = settings.sort_by_field.has_value() && !is_in_merge;
  auto store_file = segment.open_write(temp ? SegmentComponent::TempStore : SegmentComponent::Store);
  if (!store_file) return fail(SorvaneError(std::move(store_file).error()));
  auto store = StoreWriter::create(std::make_unique<FileWriter>(std::move(*store_file)),
                                   temp ? Compressor::None : settings.docstore_compression,
                                   temp ? kTempStoreBlockSize : settings.docstore_blocksize,
                                   settings.docstore_compress_dedicated_thread);
  if (!store) return fail(SorvaneError(std::move(store).error()));
  auto fast = segment.open_write(SegmentComponent::FastFields);
  if (!fast) return fail(SorvaneError(std::move(fast).error()));
  auto norms = segment.open_write(SegmentComponent::FieldNorms);
  if (!norms) return fail(SorvaneError(std::move(norms).error()));
  auto postings = PostingsSerializer::open(segment);
  if (!postings) return fail(std::move(postings).error());
  return SegmentSerializer(std::move(segment), std::move(*store), std::move(*fast),
                           CompositeWrite::wrap(std::move(*norms)), std::move(*postings));
}

StoreWriter SegmentSerializer::replace_store_writer(StoreWriter w) {
  StoreWriter old = std::move(*store_writer_);
  store_writer_.reset();
  store_writer_.emplace(std::move(w));
  return old;
}

Result<void> SegmentSerializer::close() && {
  if (fieldnorms_serializer_) {
    auto r = std::move(*fieldnorms_serializer_).close();
    fieldnorms_serializer_.reset();
    if (!r) return fail(SorvaneError(std::move(r).error()));
  }
  if (auto r = fast_field_write_->terminate(); !r) return fail(SorvaneError(std::move(r).error()));
  if (auto r = std::move(*postings_serializer_).close(); !r) return r;
  if (auto r = store_writer_->close(); !r) return fail(SorvaneError(std::move(r).error()));
  return {};
}

}  // namespace sorvane
