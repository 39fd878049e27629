#pragma once
// SegmentSerializer: the writable component files of one segment under
// construction (from new documents or by a merge). Opened in the order
// store, fast fields, field norms, postings (terms, postings, positions);
// each writer is lent to the code that fills it; closed in the order field
// norms (when still held), fast fields, postings (terms, postings,
// positions), store.
//
// A new segment of a sorted index keeps its documents in arrival order in
// the temporary store (".store.temp": uncompressed 16,000-byte blocks)
// until the segment writer rewrites them into ".store" in sorted order.
//
// Owned by one thread; the store may run its own compressor thread.
#include <memory>
#include <optional>

#include "sorvane/composite/composite_file.h"
#include "sorvane/error.h"
#include "sorvane/index/segment.h"
#include "sorvane/postings/serializer.h"
#include "sorvane/store/store_writer.h"

namespace sorvane {

inline constexpr uint64_t kTempStoreBlockSize = 16'000;

class SegmentSerializer {
 public:
  // Opens every component for writing: OpenWriteError for one that cannot
  // be created (components already opened are dropped unfinished), IoError
  // when the store's compressor thread cannot start.
  static Result<SegmentSerializer> create(Segment segment, bool is_in_merge);
  SegmentSerializer(SegmentSerializer&&) noexcept = default;

  const Segment& segment() const { return segment_; }
  StoreWriter& store_writer() { return *store_writer_; }
  const StoreWriter& store_writer() const { return *store_writer_; }
  // Puts `w` in place of the store writer and returns the one it replaces.
  StoreWriter replace_store_writer(StoreWriter w);
  FileWriter& fast_field_write() { return *fast_field_write_; }
  PostingsSerializer& postings_serializer() { return *postings_serializer_; }
  // The field-norm composite, taken out (nothing once taken).
  std::optional<CompositeWrite> extract_fieldnorms_serializer() {
    return std::exchange(fieldnorms_serializer_, std::nullopt);
  }

  // Closes every component; the first error stops it and is returned.
  Result<void> close() &&;

 private:
  SegmentSerializer(Segment segment, StoreWriter store, FileWriter fast, CompositeWrite fieldnorms,
                    PostingsSerializer postings);

  Segment segment_;
  std::optional<StoreWriter> store_writer_;
  std::optional<FileWriter> fast_field_write_;
  std::optional<CompositeWrite> fieldnorms_serializer_;
  std::optional<PostingsSerializer> postings_serializer_;
};

}  // namespace sorvane
