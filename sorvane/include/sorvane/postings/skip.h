#pragma once
// Skip entries: one per full block of 128 documents at the head of a
// term's postings (when it has at least 128), read by record option:
//   basic    (5)  u32 last doc | u8 doc width (bits 0-5), strict flag (bit 6)
//   freq     (8)  ... | u8 tf width | u8 block-max norm id | u8 block-max tf
//   position (12) ... | u8 tf width | u32 tf sum | u8 block-max norm id |
//                 u8 block-max tf
// A block-max tf of 255 stands for "255 or more" and reads as 0xFFFFFFFF.
//
// SkipReader walks them without decoding any block: a block's byte offset
// follows from the widths of the entries before it. It trusts the entries:
// BlockSegmentPostings checks them all when it opens a term.
#include <cstdint>
#include <vector>

#include "sorvane/common/owned_bytes.h"
#include "sorvane/postings/compression.h"
#include "sorvane/schema/schema.h"

namespace sorvane {

using IndexRecordOption = RecordOption;

// Whether the option records term frequencies (freq and position do).
inline bool has_freq(IndexRecordOption o) { return o != IndexRecordOption::Basic; }
inline bool has_positions(IndexRecordOption o) { return o == IndexRecordOption::Position; }

// The entry length of each option.
size_t skip_entry_len(IndexRecordOption option);

// Appends skip entries.
class SkipSerializer {
 public:
  void write_doc(uint32_t last_doc, uint8_t doc_num_bits);
  void write_term_freq(uint8_t tf_num_bits) { buffer_.push_back(tf_num_bits); }
  void write_total_term_freq(uint32_t tf_sum) { append_u32_le(buffer_, tf_sum); }
  // The block-max norm id and term frequency (capped at 255).
  void write_blockwand_max(uint8_t fieldnorm_id, uint32_t term_freq);
  const std::vector<uint8_t>& data() const { return buffer_; }
  void clear() { buffer_.clear(); }

 private:
  std::vector<uint8_t> buffer_;
};

struct BlockInfo {
  bool bitpacked = false;
  // Bit-packed blocks:
  uint8_t doc_num_bits = 0;
  bool strict_delta = false;
  uint8_t tf_num_bits = 0;
  uint32_t tf_sum = 0;
  uint8_t block_wand_fieldnorm_id = 0;
  uint32_t block_wand_term_freq = 0;
  // The tail:
  uint32_t tail_num_docs = 0;
};

class SkipReader {
 public:
  SkipReader() = default;
  // Over the skip bytes of a term of `doc_freq` documents whose entries
  // are of `option`'s length.
  SkipReader(OwnedBytes data, uint32_t doc_freq, IndexRecordOption option);

  uint32_t last_doc_in_block() const { return last_doc_in_block_; }
  uint32_t last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  uint32_t remaining_docs() const { return remaining_docs_; }
  uint64_t byte_offset() const { return byte_offset_; }
  uint64_t position_offset() const { return position_offset_; }
  const BlockInfo& block_info() const { return block_info_; }

  // Moves to the next block.
  void advance();
  // Advances while the current block ends before `target`; whether it moved.
  bool seek(uint32_t target);

 private:
  void read_block_info();

  OwnedBytes data_;
  IndexRecordOption option_ = IndexRecordOption::Basic;
  uint32_t last_doc_in_block_ = TERMINATED;
  uint32_t last_doc_in_previous_block_ = 0;
  uint32_t remaining_docs_ = 0;
  uint64_t byte_offset_ = 0;
  uint64_t position_offset_ = 0;
  BlockInfo block_info_;
};

}  // namespace sorvane
