#pragma once
// Value kinds of a sorted table, each with the writer and reader of its
// block value section. The i-th key of a block pairs with its i-th value.
#include <cstdint>
#include <span>
#include <vector>

#include "sorvane/common/io_error.h"

namespace sorvane::sstable {

// A half-open range of u64 offsets. Within a block the ranges of
// consecutive keys are contiguous.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

struct VoidValue {
  bool operator==(const VoidValue&) const = default;
};

struct RangeCodec {
  using Value = ByteRange;
  class Writer {
   public:
    // A value must start where the previous value of the block ended.
    void write(const ByteRange& v);
    void serialize_into(std::vector<uint8_t>& out) const;
    void clear() { bounds_.clear(); }

   private:
    std::vector<uint64_t> bounds_;
  };
  class Reader {
   public:
    // Decodes a value section from the front of `bytes`; returns its length.
    IoResult<size_t> load(std::span<const uint8_t> bytes);
    size_t size() const { return bounds_.empty() ? 0 : bounds_.size() - 1; }
    ByteRange value(size_t i) const { return {bounds_[i], bounds_[i + 1]}; }

   private:
    std::vector<uint64_t> bounds_;
  };
};

struct VoidCodec {
  using Value = VoidValue;
  class Writer {
   public:
    void write(const VoidValue&) {}
    void serialize_into(std::vector<uint8_t>&) const {}
    void clear() {}
  };
  class Reader {
   public:
    IoResult<size_t> load(std::span<const uint8_t>) { return 0; }
    size_t size() const { return SIZE_MAX; }  // every key has the one value
    VoidValue value(size_t) const { return {}; }
  };
};

}  // namespace sorvane::sstable
