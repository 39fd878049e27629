#include "sorvane/sstable/sstable.h"

#include <algorithm>
#include <memory>

#include <zstd.h>

#include "common/panic.h"
#include "key_coding.h"
#include "le_bytes.h"

namespace sorvane::sstable {
namespace {

constexpr size_t kOutputBuffer = 8192;

using detail::get_le;
using detail::put_le;

std::string byte_list(std::span<const uint8_t> k) {
  std::string out = "[";
  for (size_t i = 0; i < k.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(k[i]);
  }
  return out + "]";
}

size_t common_prefix(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

}  // namespace

void shorten_block_key(std::vector<uint8_t>& left, std::span<const uint8_t> right) {
  const size_t j = common_prefix(left, right);
  for (size_t p = j + 1; p < left.size(); ++p) {
    if (left[p] != 0xFF) {
      left[p] += 1;
      left.resize(p + 1);
      return;
    }
  }
}

template <class Codec>
SSTableWriter<Codec>::SSTableWriter(ByteWriter& dest) : dest_(&dest) {
  previous_key_.reserve(50);
  keys_.reserve(8000);
  out_buf_.reserve(kOutputBuffer);
}

template <class Codec>
IoResult<void> SSTableWriter<Codec>::write(std::span<const uint8_t> bytes) {
  written_ += bytes.size();
  if (out_buf_.size() + bytes.size() > kOutputBuffer) {
    if (!out_buf_.empty()) {
      auto r = dest_->write_all(out_buf_);
      out_buf_.clear();
      if (!r) return r;
    }
    if (bytes.size() >= kOutputBuffer) return dest_->write_all(bytes);
  }
  out_buf_.insert(out_buf_.end(), bytes.begin(), bytes.end());
  return {};
}

template <class Codec>
IoResult<void> SSTableWriter<Codec>::insert(std::span<const uint8_t> key, const Value& value) {
  if (num_terms_ == first_ordinal_of_block_ && !blocks_.empty()) {
    auto& last = blocks_.back().last_key_or_greater;
    if (!std::lexicographical_compare(last.begin(), last.end(), key.begin(), key.end()))
      FX_PANIC("assertion failed: left key sorts before right key");
    shorten_block_key(last, key);
  }
  const size_t keep = common_prefix(previous_key_, key);
  if (num_terms_ != first_ordinal_of_block_) {
    if (keep < key.size() && keep < previous_key_.size()) {
      if (previous_key_[keep] > key[keep])
        FX_PANIC("Keys should be increasing. ({} > {})", byte_list(previous_key_), byte_list(key));
    } else if (keep == key.size()) {
      FX_PANIC("Keys should be increasing. ({} >= {})", byte_list(previous_key_), byte_list(key));
    }
  }
  detail::append_key(keys_, keep, key.subspan(keep));
  previous_key_.assign(key.begin(), key.end());
  values_.write(value);
  ++num_terms_;
  if (keys_.size() > kBlockThreshold) {
    auto range = flush_block();
    if (!range) return std::unexpected(range.error());
    if (*range) {
      blocks_.push_back({previous_key_, {(*range)->first, (*range)->second, first_ordinal_of_block_}});
      first_ordinal_of_block_ = num_terms_;
      previous_key_.clear();
    }
  }
  return {};
}

template <class Codec>
IoResult<std::optional<std::pair<uint64_t, uint64_t>>> SSTableWriter<Codec>::flush_block() {
  if (keys_.empty()) return std::nullopt;
  const uint64_t before = written_;
  scratch_.clear();
  values_.serialize_into(scratch_);
  values_.clear();
  const size_t n = scratch_.size() + keys_.size();
  std::vector<uint8_t> head;
  auto write_raw = [&]() -> IoResult<void> {
    put_le(head, n + 1, 4);
    head.push_back(0);
    if (auto r = write(head); !r) return r;
    if (auto r = write(scratch_); !r) return r;
    return write(keys_);
  };
  if (n <= kCompressThreshold) {
    if (auto r = write_raw(); !r) return std::unexpected(r.error());
  } else {
    const size_t value_len = scratch_.size();
    scratch_.insert(scratch_.end(), keys_.begin(), keys_.end());
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx) return io_error(IoErrorKind::Other, "zstd returned null pointer when creating new context");
    std::vector<uint8_t> frame(ZSTD_compressBound(n));
    const size_t c = ZSTD_compressCCtx(cctx.get(), frame.data(), frame.size(), scratch_.data(), n, 3);
    if (ZSTD_isError(c)) return io_error(IoErrorKind::Other, ZSTD_getErrorName(c));
    if (c < n) {
      put_le(head, c + 1, 4);
      head.push_back(1);
      if (auto r = write(head); !r) return std::unexpected(r.error());
      if (auto r = write(std::span(frame.data(), c)); !r) return std::unexpected(r.error());
    } else {
      scratch_.resize(value_len);  // back to the value section alone
      if (auto r = write_raw(); !r) return std::unexpected(r.error());
    }
  }
  keys_.clear();
  scratch_.clear();
  return std::pair{before, written_};
}

template <class Codec>
IoResult<void> SSTableWriter<Codec>::finish() {
  auto range = flush_block();
  if (!range) return std::unexpected(range.error());
  if (*range) blocks_.push_back({previous_key_, {(*range)->first, (*range)->second, first_ordinal_of_block_}});
  std::vector<uint8_t> tail;
  put_le(tail, 0, 4);
  const uint64_t index_offset = written_ + tail.size();
  if (auto r = write_index_v3(blocks_, tail); !r) return r;
  put_le(tail, index_offset, 8);
  put_le(tail, num_terms_, 8);
  put_le(tail, SSTABLE_VERSION, 4);
  if (auto r = write(tail); !r) return r;
  if (!out_buf_.empty()) {
    auto r = dest_->write_all(out_buf_);
    out_buf_.clear();
    if (!r) return r;
  }
  return dest_->flush();
}

template <class Codec>
bool Streamer<Codec>::fail(IoError e) {
  error_ = std::move(e);
  done_ = true;
  return false;
}

template <class Codec>
bool Streamer<Codec>::advance() {
  while (!done_) {
    if (!in_block_ || keys_.empty()) {
      auto more = reader_.read_block();
      if (!more) return fail(more.error());
      if (!*more) {
        done_ = true;
        return false;
      }
      const auto block = reader_.block();
      auto vlen = values_.load(block);
      if (!vlen) return fail(vlen.error());
      keys_ = block.subspan(*vlen);
      key_.clear();
      index_in_block_ = 0;
      in_block_ = true;
      if (keys_.empty()) {  // a block without keys ends the stream
        done_ = true;
        return false;
      }
    }
    if (!detail::next_key(keys_, key_) || index_in_block_ >= values_.size())
      return fail(IoError(IoErrorKind::InvalidData, "SSTable corruption"));
    ++index_in_block_;
    ord_ = ord_ ? *ord_ + 1 : 0;
    if (!lower_passed_) {
      if (lower_.not_reached_by(key_)) continue;
      lower_passed_ = true;
    }
    if (upper_.exceeded_by(key_)) {
      done_ = true;
      return false;
    }
    return true;
  }
  return false;
}

template <class Codec>
IoResult<Dictionary<Codec>> Dictionary<Codec>::open(const FileSlice& file) {
  if (file.len() < kFooterLen) return io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  auto footer = file.read_bytes_slice(file.len() - kFooterLen, file.len());
  if (!footer) return std::unexpected(footer.error());
  const uint64_t index_offset = get_le(footer->data(), 8);
  const uint64_t num_terms = get_le(footer->data() + 8, 8);
  const auto version = static_cast<uint32_t>(get_le(footer->data() + 16, 4));
  if (version != 2 && version != 3)
    return io_error(IoErrorKind::Other,
                    fmt::format("Unsupported sstable version, expected one of [2, 3], found {}", version));
  const size_t body = file.len() - kFooterLen;
  if (index_offset > body) return sstable_corruption();
  auto section = file.read_bytes_slice(index_offset, body);
  if (!section) return std::unexpected(section.error());
  auto index = SSTableIndex::load(version, std::move(*section), index_offset);
  if (!index) return sstable_corruption();
  Dictionary d;
  d.index_ = std::move(*index);
  d.area_ = file.slice(0, index_offset);
  d.num_terms_ = num_terms;
  return d;
}

template <class Codec>
IoResult<Streamer<Codec>> Dictionary<Codec>::range(Bound lower, Bound upper, std::optional<uint64_t> limit) const {
  Streamer<Codec> s;
  uint64_t first_block = 0, start = 0;
  if (!lower.is_unbounded()) {
    auto b = index_.locate_with_key(lower.key);
    if (!b) return std::unexpected(b.error());
    if (!*b) {  // beyond the last block
      s.done_ = true;
      return s;
    }
    first_block = **b;
    auto addr = index_.get_block(first_block);
    if (!addr) return std::unexpected(addr.error());
    if (!*addr) return sstable_corruption();
    start = (*addr)->start;
    if ((*addr)->first_ordinal > 0) s.ord_ = (*addr)->first_ordinal - 1;
  }
  std::optional<uint64_t> last_block;
  if (!upper.is_unbounded()) {
    auto b = index_.locate_with_key(upper.key);
    if (!b) return std::unexpected(b.error());
    last_block = *b;
  }
  if (limit) {
    // From the block after the start block (or block 0 when reading from
    // the first key), `limit` more ordinals fit in the blocks up to the one
    // holding that ordinal.
    const uint64_t from = lower.is_unbounded() ? 0 : first_block + 1;
    auto next = index_.get_block(from);
    if (!next) return std::unexpected(next.error());
    if (*next) {
      auto b = index_.locate_with_ord((*next)->first_ordinal + *limit);
      if (!b) return std::unexpected(b.error());
      last_block = last_block ? std::min(*last_block, *b) : *b;
    }
  }
  uint64_t end = area_.len();
  if (last_block) {
    auto addr = index_.get_block(*last_block);
    if (!addr) return std::unexpected(addr.error());
    if (*addr) end = (*addr)->end;
  }
  if (start > area_.len() || end > area_.len()) return sstable_corruption();
  if (end < start) {  // an upper bound below the lower bound: nothing in range
    s.done_ = true;
    return s;
  }
  auto bytes = area_.read_bytes_slice(start, end);
  if (!bytes) return std::unexpected(bytes.error());
  s.reader_ = BlockReader(std::move(*bytes));
  s.lower_ = std::move(lower);
  s.upper_ = std::move(upper);
  return s;
}

template class SSTableWriter<RangeCodec>;
template class SSTableWriter<VoidCodec>;
template class Streamer<RangeCodec>;
template class Streamer<VoidCodec>;
template class Dictionary<RangeCodec>;
template class Dictionary<VoidCodec>;

}  // namespace sorvane::sstable
