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
  uint32_t advance() {
    if (cursor_ < COMPRESSION_BLOCK_SIZE - 1) {
      ++cursor_;
      return doc();
    }
    return next_block();
  }
  // The first document at or after `target` (TERMINATED when none); never
  // moves backwards.
  uint32_t seek(uint32_t target) {
    if (doc() >= target) return doc();
    // Inside the current block: a scan from the cursor, no skip entry read.
    if (target <= block_.skip_reader().last_doc_in_block()) {
      const Block& docs = block_.docs();
      size_t i = cursor_ + 1;
      while (i < COMPRESSION_BLOCK_SIZE && docs[i] < target) ++i;
      if (i < COMPRESSION_BLOCK_SIZE) {
        cursor_ = i;
        return doc();
      }
    }
    return seek_slow(target);
  }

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
  uint32_t next_block();
  uint32_t seek_slow(uint32_t target);
  // The index in the term's position stream of the current document's
  // first position.
  uint64_t position_index();

  BlockSegmentPostings block_;
  std::optional<PositionReader> positions_;
  size_t cursor_ = 0;
  // Where the position stream stood at slot `pos_cursor_` of the block
  // that `pos_block_` names (its remaining-document count, unique within a
  // term), so that a walk through a block adds each frequency once.
  uint32_t pos_block_ = TERMINATED;
  size_t pos_cursor_ = 0;
  uint64_t pos_index_ = 0;
};

}  // namespace sorvane
