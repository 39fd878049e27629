#include "sorvane/postings/block_segment_postings.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "sorvane/common/vint.h"

namespace sorvane {

namespace {

std::unexpected<IoError> corrupt(std::string m) { return io_error(IoErrorKind::InvalidData, std::move(m)); }

// The first `len` decoded docs strictly increase, start after `prev` (when
// `after_prev`) and stay below `max_doc`.
IoResult<void> check_docs(const Block& d, size_t len, bool after_prev, uint32_t prev, uint32_t max_doc) {
  if (len == 0) return {};
  bool ok = !after_prev || d[0] > prev;
  for (size_t i = 1; i < len; ++i) ok &= d[i] > d[i - 1];
  if (!ok || d[len - 1] >= max_doc)
    return corrupt(fmt::format("Postings docs {}..{} out of order or past the segment's {} documents", d[0],
                               d[len - 1], max_doc));
  return {};
}

// Walks every skip entry and the tail once, so that later decoding can
// trust them: widths of at most 32 bits, blocks inside the data, the
// entries' last docs strictly increasing and below `max_doc` (scorers seek
// by them), and a tail of well-formed VInts whose docs follow the last
// block and stay below `max_doc`. The blocks themselves are checked as
// they are decoded (decode_postings_block).
IoResult<void> check_layout(const OwnedBytes& skip, const OwnedBytes& data, uint32_t doc_freq,
                            IndexRecordOption skip_option, FreqReadingOption freq, uint32_t max_doc) {
  const uint64_t blocks = doc_freq / COMPRESSION_BLOCK_SIZE;
  const size_t entry = skip_entry_len(skip_option);
  if (skip.len() < blocks * entry)
    return corrupt(fmt::format("{} bytes of skip data for {} blocks of {}-byte entries", skip.len(), blocks, entry));
  if (doc_freq > max_doc)
    return corrupt(fmt::format("A term in {} documents of a segment of {}", doc_freq, max_doc));
  uint64_t offset = 0;
  uint32_t prev = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint8_t* p = skip.data() + b * entry;
    const uint32_t last_doc = load_u32_le(p);
    const uint8_t doc_bits = p[4] & 0x3F;
    const uint8_t tf_bits = skip_option == IndexRecordOption::Basic ? 0 : p[5];
    if (doc_bits > 32 || tf_bits > 32)
      return corrupt(fmt::format("Postings block width {} above 32", std::max(doc_bits, tf_bits)));
    // A block holds 128 distinct docs after the previous block's last.
    if (last_doc >= max_doc || uint64_t{last_doc} < uint64_t{prev} + (b == 0 ? 127 : 128))
      return corrupt(fmt::format("Postings block {} ends on doc {} after doc {} in a segment of {} documents", b,
                                 last_doc, prev, max_doc));
    offset += packed_block_len(doc_bits) + packed_block_len(tf_bits);
    prev = last_doc;
  }
  if (offset > data.len())
    return corrupt(fmt::format("Postings blocks of {} bytes in {} bytes of data", offset, data.len()));
  const size_t tail = doc_freq % COMPRESSION_BLOCK_SIZE;
  if (tail == 0) return {};
  BlockDecoder scratch;
  std::span<const uint8_t> rest = data.as_slice().subspan(offset);
  auto n = decode_vint_block_sorted(scratch, rest, prev, tail, TERMINATED);
  if (!n) return std::unexpected(n.error());
  if (auto r = check_docs(scratch.output, tail, blocks > 0, prev, max_doc); !r) return r;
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
                                                          IndexRecordOption requested, uint32_t max_doc,
                                                          std::shared_ptr<std::atomic<bool>> damage) {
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
  if (auto r = check_layout(skip, data, doc_freq, option, p.freq_reading_option_, max_doc); !r)
    return std::unexpected(r.error());
  p.max_doc_ = max_doc;
  p.damage_ = std::move(damage);
  p.doc_freq_ = doc_freq;
  p.data_ = std::move(data);
  p.skip_reader_ = SkipReader(std::move(skip), doc_freq, option);
  p.doc_decoder_.fill(TERMINATED);
  p.freq_decoder_.fill(1);
  p.decode_postings_block();
  if (p.damaged_) return corrupt("Postings first block out of order or not ending on its skip entry's doc");
  return p;
}

void BlockSegmentPostings::mark_damaged() {
  damaged_ = true;
  doc_decoder_.fill(TERMINATED);
  doc_decoder_.len = 0;
  if (damage_) damage_->store(true, std::memory_order_relaxed);
}

void BlockSegmentPostings::decode_postings_block() {
  if (loaded_) return;
  loaded_ = true;
  if (damaged_) return;  // stays exhausted
  const BlockInfo& b = skip_reader_.block_info();
  const uint64_t offset = skip_reader_.byte_offset();
  if (b.bitpacked) {
    const uint8_t* p = data_.data() + offset;
    const uint32_t prev = skip_reader_.last_doc_in_previous_block();
    doc_decoder_.uncompress_block_sorted(p, prev, b.doc_num_bits, b.strict_delta);
    // The block must end on the doc its skip entry names, which open
    // checked against the entries around it and the segment's size. Strict
    // deltas of at most 24 bits cannot wrap past 2^32 from a doc below 2^31
    // (128 of them add at most 2^31), so those docs always increase; other
    // blocks are checked doc by doc.
    const bool first = skip_reader_.remaining_docs() == doc_freq_;
    const bool increasing = (b.strict_delta && b.doc_num_bits <= 24 && prev < (uint32_t{1} << 31)) ||
                            check_docs(doc_decoder_.output, COMPRESSION_BLOCK_SIZE, !first, prev, max_doc_);
    if (!increasing || doc_decoder_.output[COMPRESSION_BLOCK_SIZE - 1] != skip_reader_.last_doc_in_block()) {
      mark_damaged();
      return;
    }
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
