#include "sorvane/postings/block_segment_postings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "sorvane/common/vint.h"

namespace sorvane {

namespace {

std::unexpected<IoError> corrupt(std::string m) { return io_error(IoErrorKind::InvalidData, std::move(m)); }

// Walks every skip entry and the tail once, so that later decoding can
// trust them.
IoResult<void> check_layout(const OwnedBytes& skip, const OwnedBytes& data, uint32_t doc_freq,
                            IndexRecordOption skip_option, FreqReadingOption freq) {
  const uint64_t blocks = doc_freq / COMPRESSION_BLOCK_SIZE;
  const size_t entry = skip_entry_len(skip_option);
  if (skip.len() < blocks * entry)
    return corrupt(fmt::format("{} bytes of skip data for {} blocks of {}-byte entries", skip.len(), blocks, entry));
  uint64_t offset = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint8_t* p = skip.data() + b * entry;
    const uint8_t doc_bits = p[4] & 0x3F;
    const uint8_t tf_bits = skip_option == IndexRecordOption::Basic ? 0 : p[5];
    if (doc_bits > 32 || tf_bits > 32)
      return corrupt(fmt::format("Postings block width {} above 32", std::max(doc_bits, tf_bits)));
    offset += packed_block_len(doc_bits) + packed_block_len(tf_bits);
  }
  if (offset > data.len())
    return corrupt(fmt::format("Postings blocks of {} bytes in {} bytes of data", offset, data.len()));
  const size_t tail = doc_freq % COMPRESSION_BLOCK_SIZE;
  if (tail == 0) return {};
  BlockDecoder scratch;
  std::span<const uint8_t> rest = data.as_slice().subspan(offset);
  auto n = decode_vint_block_sorted(scratch, rest, 0, tail, TERMINATED);
  if (!n) return std::unexpected(n.error());
  rest = rest.subspan(*n);
  if (freq == FreqReadingOption::ReadFreq && !rest.empty()) {
    auto m = decode_vint_block_unsorted(scratch, rest, tail, TERMINATED);
    if (!m) return std::unexpected(m.error());
  }
  return {};
}

}  // namespace

BlockSegmentPostings BlockSegmentPostings::empty() {
  BlockSegmentPostings p;
  p.skip_reader_ = SkipReader(OwnedBytes(), 0, IndexRecordOption::Basic);
  p.doc_decoder_.fill(TERMINATED);
  p.freq_decoder_.fill(1);
  p.loaded_ = true;
  return p;
}

IoResult<BlockSegmentPostings> BlockSegmentPostings::open(uint32_t doc_freq, OwnedBytes bytes,
                                                          IndexRecordOption field_option,
                                                          IndexRecordOption requested) {
  OwnedBytes skip, data = bytes;
  IndexRecordOption option = field_option;
  if (doc_freq >= COMPRESSION_BLOCK_SIZE) {
    std::span<const uint8_t> cur = bytes.as_slice();
    auto skip_len = vint_read(cur);
    if (!skip_len) return std::unexpected(skip_len.error());
    const size_t head = bytes.len() - cur.size();
    if (*skip_len > cur.size())
      return corrupt(fmt::format("Skip data of {} bytes in a postings range of {} bytes", *skip_len, cur.size()));
    skip = bytes.slice(head, head + *skip_len);
    data = bytes.slice_from(head + *skip_len);
    // A term written without frequencies has 5-byte entries.
    if (*skip_len < 8 * uint64_t{doc_freq / COMPRESSION_BLOCK_SIZE}) option = IndexRecordOption::Basic;
  }
  BlockSegmentPostings p;
  p.freq_reading_option_ = !has_freq(option)  ? FreqReadingOption::NoFreq
                           : has_freq(requested) ? FreqReadingOption::ReadFreq
                                                 : FreqReadingOption::SkipFreq;
  if (auto r = check_layout(skip, data, doc_freq, option, p.freq_reading_option_); !r)
    return std::unexpected(r.error());
  p.doc_freq_ = doc_freq;
  p.data_ = std::move(data);
  p.skip_reader_ = SkipReader(std::move(skip), doc_freq, option);
  p.doc_decoder_.fill(TERMINATED);
  p.freq_decoder_.fill(1);
  p.decode_postings_block();
  return p;
}

void BlockSegmentPostings::decode_postings_block() {
  if (loaded_) return;
  loaded_ = true;
  const BlockInfo& b = skip_reader_.block_info();
  const uint64_t offset = skip_reader_.byte_offset();
  if (b.bitpacked) {
    const uint8_t* p = data_.data() + offset;
    doc_decoder_.uncompress_block_sorted(p, skip_reader_.last_doc_in_previous_block(), b.doc_num_bits,
                                         b.strict_delta);
    if (freq_reading_option_ == FreqReadingOption::ReadFreq) {
      freq_decoder_.uncompress_block_unsorted(p + packed_block_len(b.doc_num_bits), b.tf_num_bits);
      if (b.strict_delta)
        for (uint32_t& f : freq_decoder_.output) f += 1;
    }
    return;
  }
  std::span<const uint8_t> tail;
  if (b.tail_num_docs > 0) tail = data_.as_slice().subspan(offset);
  // Checked at open: the tail's VInts decode.
  auto n = decode_vint_block_sorted(doc_decoder_, tail, skip_reader_.last_doc_in_previous_block(),
                                    b.tail_num_docs, TERMINATED);
  if (!n) {
    doc_decoder_.fill(TERMINATED);
    doc_decoder_.len = 0;
    return;
  }
  tail = tail.subspan(*n);
  if (freq_reading_option_ == FreqReadingOption::ReadFreq && !tail.empty())
    (void)decode_vint_block_unsorted(freq_decoder_, tail, b.tail_num_docs, TERMINATED);
}

void BlockSegmentPostings::advance() {
  skip_reader_.advance();
  loaded_ = false;
  block_max_score_cache_.reset();
  decode_postings_block();
}

void BlockSegmentPostings::seek(uint32_t target) {
  if (skip_reader_.seek(target)) {
    loaded_ = false;
    block_max_score_cache_.reset();
  }
  decode_postings_block();
}

float BlockSegmentPostings::block_max_score(const FieldNormReader& fieldnorms, const Bm25Weight& bm25) {
  if (block_max_score_cache_) return *block_max_score_cache_;
  const BlockInfo& b = skip_reader_.block_info();
  if (b.bitpacked) {
    block_max_score_cache_ = bm25.score(b.block_wand_fieldnorm_id, b.block_wand_term_freq);
    return *block_max_score_cache_;
  }
  if (!loaded_) return bm25.max_score();
  float best = 0.0f;
  const size_t n = std::min(doc_decoder_.len, freq_decoder_.len);
  for (size_t i = 0; i < n; ++i) {
    const float s = bm25.score(fieldnorms.fieldnorm_id(doc_decoder_.output[i]), freq_decoder_.output[i]);
    best = std::fmax(best, s);
  }
  block_max_score_cache_ = best;
  return best;
}

}  // namespace sorvane
