#pragma once
// A segment of an open index: the index handle and the segment's metadata,
// opening its component files through the index's managed directory (which
// checks and strips footers on read and registers files before writing).
#include <string>

#include "sorvane/composite/composite_file.h"
#include "sorvane/index/index.h"
#include "sorvane/index/segment_meta.h"

namespace sorvane {

class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  const Index& index() const { return index_; }
  const SegmentMeta& meta() const { return meta_; }
  const Schema& schema() const { return index_.schema(); }
  SegmentId id() const { return meta_.id(); }
  std::string relative_path(SegmentComponent c) const { return meta_.relative_path(c); }

  // The same index with the derived metadata (see SegmentMeta).
  Segment with_max_doc(uint32_t max_doc) &&;
  Segment with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) &&;

  // The component's body, its footer checked.
  std::expected<FileSlice, OpenReadError> open_read(SegmentComponent c) const;
  // A buffered writer that must be terminated to complete the file.
  std::expected<FileWriter, OpenWriteError> open_write(SegmentComponent c) const;

 private:
  Index index_;
  SegmentMeta meta_;
};

// The files the postings serializer writes, one sub-file per field each.
struct PostingsSerializerFiles {
  CompositeWrite terms;
  CompositeWrite postings;
  CompositeWrite positions;
  Schema schema;
};
// Opens terms, postings and positions for writing, in that order; a
// failure is OpenWriteError, and writers already opened are released.
Result<PostingsSerializerFiles> open_postings_serializer(const Segment& segment);

}  // namespace sorvane
