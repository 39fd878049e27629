#include "sorvane/sstable/value.h"

#include "common/panic.h"
#include "sorvane/sstable/block_index.h"
#include "sorvane/sstable/varint.h"

namespace sorvane::sstable {

void RangeCodec::Writer::write(const ByteRange& v) {
  if (bounds_.empty()) {
    bounds_.push_back(v.start);
  } else {
    FX_ASSERT(v.start == bounds_.back(), "value ranges of a block must be contiguous ({} != {})", v.start,
              bounds_.back());
  }
  bounds_.push_back(v.end);
}

void RangeCodec::Writer::serialize_into(std::vector<uint8_t>& out) const {
  leb128_append(bounds_.size(), out);
  for (size_t i = 0; i < bounds_.size(); ++i) leb128_append(i == 0 ? bounds_[0] : bounds_[i] - bounds_[i - 1], out);
}

IoResult<size_t> RangeCodec::Reader::load(std::span<const uint8_t> bytes) {
  auto cursor = bytes;
  bounds_.clear();
  const auto m = leb128_read(cursor);
  // Each boundary takes at least one byte: check before reserving.
  if (!m || *m > cursor.size()) return sstable_corruption();
  bounds_.reserve(*m);
  uint64_t b = 0;
  for (uint64_t i = 0; i < *m; ++i) {
    const auto d = leb128_read(cursor);
    if (!d) return sstable_corruption();
    if (i > 0 && b + *d < b) return sstable_corruption();
    b = i == 0 ? *d : b + *d;
    bounds_.push_back(b);
  }
  return bytes.size() - cursor.size();
}

}  // namespace sorvane::sstable
