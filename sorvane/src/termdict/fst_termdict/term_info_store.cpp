#include "sorvane/termdict/fst_termdict/term_info_store.h"

#include <fmt/format.h>

#include "common/panic.h"
#include "sorvane/common/bit_stream.h"

namespace sorvane {

namespace {

// Bit count of v, with the 64 that the format gives anything wider than 56.
uint8_t compute_num_bits(uint64_t v) {
  const uint8_t n = v == 0 ? 0 : static_cast<uint8_t>(64 - __builtin_clzll(v));
  return n > TERM_INFO_MAX_WIDTH ? 64 : n;
}

std::unexpected<IoError> corrupt(std::string m) { return io_error(IoErrorKind::InvalidData, std::move(m)); }

}  // namespace

IoResult<void> TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  num_terms_ += 1;
  pending_.push_back(info);
  if (pending_.size() == TERM_INFO_BLOCK_LEN) return flush_block();
  return {};
}

IoResult<void> TermInfoStoreWriter::flush_block() {
  if (pending_.empty()) return {};
  const TermInfo& ref = pending_.front();
  const TermInfo& last = pending_.back();
  uint32_t max_doc_freq = 0;
  for (size_t i = 1; i < pending_.size(); ++i) max_doc_freq = std::max(max_doc_freq, pending_[i].doc_freq);
  const uint8_t doc_freq_bits = compute_num_bits(max_doc_freq);
  const uint8_t postings_bits = compute_num_bits(last.postings_range.end - ref.postings_range.start);
  const uint8_t positions_bits = compute_num_bits(last.positions_range.end - ref.positions_range.start);
  if (postings_bits > TERM_INFO_MAX_WIDTH || positions_bits > TERM_INFO_MAX_WIDTH) {
    pending_.clear();
    return io_error(IoErrorKind::InvalidInput,
                    "A term info block spans more than 2^56 bytes of postings or positions");
  }
  FX_ASSERT(ref.postings_range.len() <= UINT32_MAX && ref.positions_range.len() <= UINT32_MAX,
            "assertion failed: byte count fits in 32 bits");
  append_u64_le(block_metas_, bits_.size());
  append_u32_le(block_metas_, ref.doc_freq);
  append_u64_le(block_metas_, ref.postings_range.start);
  append_u32_le(block_metas_, static_cast<uint32_t>(ref.postings_range.len()));
  append_u64_le(block_metas_, ref.positions_range.start);
  append_u32_le(block_metas_, static_cast<uint32_t>(ref.positions_range.len()));
  block_metas_.push_back(doc_freq_bits);
  block_metas_.push_back(postings_bits);
  block_metas_.push_back(positions_bits);
  BitWriter w(bits_);
  for (size_t i = 1; i < pending_.size(); ++i) {
    w.put(pending_[i].postings_range.start - ref.postings_range.start, postings_bits);
    w.put(pending_[i].positions_range.start - ref.positions_range.start, positions_bits);
    w.put(pending_[i].doc_freq, doc_freq_bits);
  }
  w.put(last.postings_range.end - ref.postings_range.start, postings_bits);
  w.put(last.positions_range.end - ref.positions_range.start, positions_bits);
  w.finish();
  pending_.clear();
  return {};
}

IoResult<uint64_t> TermInfoStoreWriter::serialize(ByteWriter& out) {
  if (auto r = flush_block(); !r) return std::unexpected(r.error());
  std::vector<uint8_t> header;
  append_u64_le(header, block_metas_.size());
  append_u64_le(header, num_terms_);
  if (auto r = out.write_all(header); !r) return std::unexpected(r.error());
  if (auto r = out.write_all(block_metas_); !r) return std::unexpected(r.error());
  if (auto r = out.write_all(bits_); !r) return std::unexpected(r.error());
  return 16 + block_metas_.size() + bits_.size();
}

IoResult<TermInfoStore> TermInfoStore::open(const FileSlice& store) {
  auto bytes = store.read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->len() < 16) return io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  const uint64_t metas_len = load_u64_le(bytes->data());
  const uint64_t num_terms = load_u64_le(bytes->data() + 8);
  if (metas_len > bytes->len() - 16)
    return corrupt(fmt::format("Term info block metas of {} bytes in a store of {} bytes", metas_len,
                               bytes->len()));
  const uint64_t num_blocks = num_terms / TERM_INFO_BLOCK_LEN + (num_terms % TERM_INFO_BLOCK_LEN != 0);
  if (metas_len != num_blocks * TERM_INFO_BLOCK_META_LEN)
    return corrupt(fmt::format("Term info store of {} terms with {} bytes of block metas", num_terms,
                               metas_len));
  TermInfoStore s;
  s.num_terms_ = num_terms;
  s.block_metas_ = bytes->slice(16, 16 + metas_len);
  s.bits_ = bytes->slice_from(16 + metas_len);
  return s;
}

IoResult<TermInfo> TermInfoStore::get(uint64_t ord) const {
  if (ord >= num_terms_)
    return corrupt(fmt::format("Term ordinal {} out of range: the store holds {} terms", ord, num_terms_));
  const uint64_t block = ord / TERM_INFO_BLOCK_LEN;
  const uint64_t inner = ord % TERM_INFO_BLOCK_LEN;
  if (block_metas_.len() / TERM_INFO_BLOCK_META_LEN <= block) return corrupt("Failed to deserialize terminfoblockmeta");
  const uint8_t* m = block_metas_.data() + block * TERM_INFO_BLOCK_META_LEN;
  const uint64_t offset = load_u64_le(m);
  TermInfo ref;
  ref.doc_freq = load_u32_le(m + 8);
  ref.postings_range.start = load_u64_le(m + 12);
  ref.postings_range.end = ref.postings_range.start + load_u32_le(m + 20);
  ref.positions_range.start = load_u64_le(m + 24);
  ref.positions_range.end = ref.positions_range.start + load_u32_le(m + 32);
  const uint8_t doc_freq_bits = m[36], postings_bits = m[37], positions_bits = m[38];
  if (ref.postings_range.end < ref.postings_range.start || ref.positions_range.end < ref.positions_range.start)
    return corrupt("Term info block meta with a range past 2^64");
  if (inner == 0) return ref;
  for (uint8_t w : {postings_bits, positions_bits, doc_freq_bits})
    if (w > TERM_INFO_MAX_WIDTH) return corrupt(fmt::format("Term info bit width {} above 56", w));
  if (offset > bits_.len()) return corrupt("Term info block offset past the term info bits");
  const std::span<const uint8_t> data = bits_.as_slice().subspan(offset);
  const uint64_t n = uint64_t{postings_bits} + positions_bits + doc_freq_bits;
  const uint64_t s = (inner - 1) * n;
  TermInfo t;
  t.postings_range.start = ref.postings_range.start + read_bits(data, s, postings_bits);
  t.postings_range.end = ref.postings_range.start + read_bits(data, s + n, postings_bits);
  t.positions_range.start = ref.positions_range.start + read_bits(data, s + postings_bits, positions_bits);
  t.positions_range.end =
      ref.positions_range.start + read_bits(data, s + n + postings_bits, positions_bits);
  t.doc_freq = static_cast<uint32_t>(read_bits(data, s + postings_bits + positions_bits, doc_freq_bits));
  if (t.postings_range.end < t.postings_range.start || t.positions_range.end < t.positions_range.start)
    return corrupt(fmt::format("Term info of ordinal {} with a range that ends before it starts", ord));
  return t;
}

}  // namespace sorvane
