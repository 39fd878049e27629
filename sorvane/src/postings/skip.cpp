#include "sorvane/postings/skip.h"

#include <algorithm>

namespace sorvane {

size_t skip_entry_len(IndexRecordOption option) {
  switch (option) {
    case IndexRecordOption::Basic: return 5;
    case IndexRecordOption::Freq: return 8;
    case IndexRecordOption::Position: return 12;
  }
  return 5;
}

void SkipSerializer::write_doc(uint32_t last_doc, uint8_t doc_num_bits) {
  append_u32_le(buffer_, last_doc);
  // Every block this engine writes is strictly sorted.
  buffer_.push_back(static_cast<uint8_t>(doc_num_bits | 0x40));
}

void SkipSerializer::write_blockwand_max(uint8_t fieldnorm_id, uint32_t term_freq) {
  buffer_.push_back(fieldnorm_id);
  buffer_.push_back(static_cast<uint8_t>(std::min<uint32_t>(term_freq, 255)));
}

SkipReader::SkipReader(OwnedBytes data, uint32_t doc_freq, IndexRecordOption option)
    : data_(std::move(data)), option_(option), remaining_docs_(doc_freq) {
  if (doc_freq < COMPRESSION_BLOCK_SIZE) {
    last_doc_in_block_ = TERMINATED;
    block_info_ = BlockInfo{};
    block_info_.tail_num_docs = doc_freq;
  } else {
    read_block_info();
  }
}

void SkipReader::read_block_info() {
  const uint8_t* p = data_.data();
  last_doc_in_block_ = load_u32_le(p);
  BlockInfo b;
  b.bitpacked = true;
  b.doc_num_bits = p[4] & 0x3F;
  b.strict_delta = (p[4] & 0x40) != 0;
  switch (option_) {
    case IndexRecordOption::Basic: break;
    case IndexRecordOption::Freq:
      b.tf_num_bits = p[5];
      b.block_wand_fieldnorm_id = p[6];
      b.block_wand_term_freq = p[7] == 255 ? 0xFFFFFFFFu : p[7];
      break;
    case IndexRecordOption::Position:
      b.tf_num_bits = p[5];
      b.tf_sum = load_u32_le(p + 6);
      b.block_wand_fieldnorm_id = p[10];
      b.block_wand_term_freq = p[11] == 255 ? 0xFFFFFFFFu : p[11];
      break;
  }
  data_.advance(skip_entry_len(option_));
  block_info_ = b;
}

void SkipReader::advance() {
  if (!block_info_.bitpacked) {
    remaining_docs_ = 0;
    byte_offset_ = ~uint64_t{0};
  } else {
    remaining_docs_ -= COMPRESSION_BLOCK_SIZE;
    byte_offset_ += packed_block_len(block_info_.doc_num_bits) + packed_block_len(block_info_.tf_num_bits);
    position_offset_ += block_info_.tf_sum;
  }
  last_doc_in_previous_block_ = last_doc_in_block_;
  if (remaining_docs_ >= COMPRESSION_BLOCK_SIZE) {
    read_block_info();
  } else {
    last_doc_in_block_ = TERMINATED;
    block_info_ = BlockInfo{};
    block_info_.tail_num_docs = remaining_docs_;
  }
}

bool SkipReader::seek(uint32_t target) {
  bool moved = false;
  // The tail ends the walk, whatever the target (even past TERMINATED).
  while (block_info_.bitpacked && last_doc_in_block_ < target) {
    advance();
    moved = true;
  }
  return moved;
}

}  // namespace sorvane
