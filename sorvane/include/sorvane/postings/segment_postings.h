#pragma once
// SegmentPostings: one term's documents one at a time, with their term
// frequencies and (when read with positions) positions. A cursor (0..127)
// inside the current block of a BlockSegmentPostings; TERMINATED once the
// documents are exhausted. Private to one thread; copies share the bytes.
#include <cstdint>
#include <optional>
#include <vector>

#include "sorvane/fastfield/alive_bitset.h"
#include "sorvane/postings/block_segment_postings.h"
#include "sorvane/postings/positions.h"

namespace sorvane {

class SegmentPostings {
 public:
  // No documents: doc() is TERMINATED.
  static SegmentPostings empty() { return SegmentPostings(BlockSegmentPostings::empty(), std::nullopt); }
  SegmentPostings(BlockSegmentPostings block, std::optional<PositionReader> positions)
      : block_(std::move(block)), positions_(std::move(positions)) {}

  uint32_t doc() const { return block_.doc(cursor_); }
  // Moves to the next document and returns it.
  uint32_t advance();
  // The first document at or after `target` (TERMINATED when none); never
  // moves backwards.
  uint32_t seek(uint32_t target);

  uint32_t doc_freq() const { return block_.doc_freq(); }
  // The current document's frequency (1 when the postings hold none).
  uint32_t term_freq() const { return block_.freq(cursor_); }
  // The current document's positions, each plus `offset`; empty without a
  // position reader.
  void positions_with_offset(uint32_t offset, std::vector<uint32_t>& output);
  void positions(std::vector<uint32_t>& output) { positions_with_offset(0, output); }
  // How many of the term's documents from the current one on are alive;
  // this postings does not move.
  uint32_t alive_doc_freq(const AliveBitSet& alive) const;

  BlockSegmentPostings& block_postings() { return block_; }
  const BlockSegmentPostings& block_postings() const { return block_; }
  size_t cursor() const { return cursor_; }

 private:
  BlockSegmentPostings block_;
  std::optional<PositionReader> positions_;
  size_t cursor_ = 0;
};

}  // namespace sorvane
