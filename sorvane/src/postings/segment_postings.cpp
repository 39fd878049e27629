#include "sorvane/postings/segment_postings.h"

#include <algorithm>

namespace sorvane {

uint32_t SegmentPostings::next_block() {
  block_.advance();
  cursor_ = 0;
  return doc();
}

uint32_t SegmentPostings::seek_slow(uint32_t target) {
  while (true) {
    const uint64_t offset = block_.skip_reader().byte_offset();
    const uint32_t remaining = block_.skip_reader().remaining_docs();
    block_.seek(target);
    const bool same_block =
        block_.skip_reader().byte_offset() == offset && block_.skip_reader().remaining_docs() == remaining;
    // Slots past the block's documents hold TERMINATED, so a sound block
    // always holds the answer; a damaged one moves on to the next block.
    const Block& docs = block_.docs();
    auto it = std::find_if(docs.begin() + static_cast<ptrdiff_t>(same_block ? cursor_ : 0), docs.end(),
                           [&](uint32_t d) { return d >= target; });
    if (it != docs.end()) {
      cursor_ = static_cast<size_t>(it - docs.begin());
      return doc();
    }
    cursor_ = COMPRESSION_BLOCK_SIZE - 1;
    if (advance() >= target || doc() == TERMINATED) return doc();
  }
}

void SegmentPostings::positions_with_offset(uint32_t offset, std::vector<uint32_t>& output) {
  output.clear();
  if (!positions_) return;
  // Damaged frequencies may ask for more positions than the term stores
  // (and a buffer as large as they claim): the list ends there instead. A
  // term written without frequencies stores no positions and reads each
  // frequency as 1.
  const uint64_t at = position_index();
  const uint64_t stored = positions_->num_positions();
  if (stored == 0 ? term_freq() > 1 : at + term_freq() > stored) {
    block_.mark_damaged();
    cursor_ = 0;
    return;
  }
  output.resize(term_freq());
  positions_->read(at, output);
  uint32_t running = offset;
  for (uint32_t& p : output) p = running += p;
}

uint64_t SegmentPostings::position_index() {
  const SkipReader& skip = block_.skip_reader();
  if (pos_block_ != skip.remaining_docs() || pos_cursor_ > cursor_) {
    pos_block_ = skip.remaining_docs();
    pos_cursor_ = 0;
    pos_index_ = skip.position_offset();
  }
  for (; pos_cursor_ < cursor_; ++pos_cursor_) pos_index_ += block_.freq(pos_cursor_);
  return pos_index_;
}

uint32_t SegmentPostings::alive_doc_freq(const AliveBitSet& alive) const {
  SegmentPostings copy = *this;
  uint32_t n = 0;
  for (uint32_t d = copy.doc(); d != TERMINATED; d = copy.advance())
    if (alive.is_alive(d)) ++n;
  return n;
}

}  // namespace sorvane
