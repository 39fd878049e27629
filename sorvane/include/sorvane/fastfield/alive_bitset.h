#pragma once
// The alive documents of a segment, as its delete file stores them (u32
// max value, then u64 little-endian words; bit d of the words set when
// document d is alive), and the step that clears the documents a delete
// operation matches.
#include <cstdint>
#include <optional>
#include <span>

#include "sorvane/common/bit_set.h"
#include "sorvane/common/io_error.h"
#include "sorvane/common/owned_bytes.h"

namespace sorvane {

class AliveBitSet {
 public:
  // Fewer than 4 bytes, or a word area that is not a multiple of 8 bytes,
  // is InvalidData. Documents beyond the stored words read as deleted.
  static IoResult<AliveBitSet> open(OwnedBytes bytes);
  static AliveBitSet from_bitset(const BitSet& set);

  bool is_alive(uint32_t doc) const { return bitset_.contains(doc); }
  bool is_deleted(uint32_t doc) const { return !is_alive(doc); }
  size_t num_alive_docs() const { return num_alive_docs_; }
  uint32_t max_value() const { return bitset_.max_value(); }
  const ReadOnlyBitSet& bitset() const { return bitset_; }

 private:
  AliveBitSet(ReadOnlyBitSet b, size_t n) : bitset_(std::move(b)), num_alive_docs_(n) {}
  ReadOnlyBitSet bitset_;
  size_t num_alive_docs_;
};

// Clears the bit of each document of `docs` in `bitset` unless the document
// was added at or after the delete (its opstamp >= delete_opstamp, when the
// segment's per-document opstamps are known); sets `changed` for every
// document not skipped. Doc ids outside the opstamps or the bitset are a
// broken invariant.
void mark_deleted_batch(std::optional<std::span<const uint64_t>> doc_opstamps,
                        uint64_t delete_opstamp, BitSet& bitset, bool& changed,
                        std::span<const uint32_t> docs);

}  // namespace sorvane
