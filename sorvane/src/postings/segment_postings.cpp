#include "sorvane/postings/segment_postings.h"

#include <algorithm>

namespace sorvane {

uint32_t SegmentPostings::advance() {
  if (cursor_ < COMPRESSION_BLOCK_SIZE - 1) {
    ++cursor_;
  } else {
    block_.advance();
    cursor_ = 0;
  }
  return doc();
}

uint32_t SegmentPostings::seek(uint32_t target) {
  if (doc() >= target) return doc();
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
  const uint32_t tf = term_freq();
  uint64_t index = block_.skip_reader().position_offset();
  for (size_t i = 0; i < cursor_; ++i) index += block_.freq(i);
  output.resize(tf);
  positions_->read(index, output);
  uint32_t running = offset;
  for (uint32_t& p : output) p = running += p;
}

uint32_t SegmentPostings::alive_doc_freq(const AliveBitSet& alive) const {
  SegmentPostings copy = *this;
  uint32_t n = 0;
  for (uint32_t d = copy.doc(); d != TERMINATED; d = copy.advance())
    if (alive.is_alive(d)) ++n;
  return n;
}

}  // namespace sorvane
