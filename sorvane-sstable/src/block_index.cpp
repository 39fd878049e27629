#include "sorvane/sstable/block_index.h"

#include <algorithm>

#include "common/panic.h"
#include "key_coding.h"
#include "le_bytes.h"
#include "sorvane/common/bit_stream.h"
#include "sorvane/fst/builder.h"
#include "sorvane/sstable/block_reader.h"
#include "sorvane/sstable/varint.h"

namespace sorvane::sstable {
namespace {

using detail::get_le;
using detail::put_le;

unsigned bit_count(uint64_t v) { return v == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(v)); }

struct Point {
  uint64_t index;
  uint64_t value;
};

// The slope through the points of largest and smallest ratio value/index
// (later points win ties), rounded.
uint32_t fit_slope(const std::vector<Point>& pts) {
  if (pts.empty()) return 0;
  size_t hi = 0, lo = 0;
  for (size_t j = 0; j < pts.size(); ++j) {
    const auto r = static_cast<uint32_t>(pts[j].value / pts[j].index);
    if (r >= static_cast<uint32_t>(pts[hi].value / pts[hi].index)) hi = j;
    if (r <= static_cast<uint32_t>(pts[lo].value / pts[lo].index)) lo = j;
  }
  const uint64_t isum = pts[hi].index + pts[lo].index;
  return static_cast<uint32_t>((pts[hi].value + pts[lo].value + isum / 2) / isum);
}

// 1 + bits of the largest |value - index * slope|; 65 from 2^56 on.
unsigned residual_width(const std::vector<Point>& pts, uint32_t slope) {
  uint64_t max = 0;
  for (const auto& p : pts) {
    const auto r = static_cast<int64_t>(p.value - p.index * slope);
    const uint64_t a = r < 0 ? uint64_t{0} - static_cast<uint64_t>(r) : static_cast<uint64_t>(r);
    max = std::max(max, a);
  }
  if (max >= (uint64_t{1} << 56)) return 65;
  return 1 + bit_count(max);
}

struct GroupMeta {
  uint64_t offset, range_start, first_ordinal;
  uint32_t range_start_slope, first_ordinal_slope;
  uint8_t first_ordinal_nbits, range_start_nbits;
  uint16_t block_len;
};

GroupMeta parse_group(const uint8_t* p) {
  return {get_le(p, 8),
          get_le(p + 8, 8),
          get_le(p + 16, 8),
          static_cast<uint32_t>(get_le(p + 24, 4)),
          static_cast<uint32_t>(get_le(p + 28, 4)),
          p[32],
          p[33],
          static_cast<uint16_t>(get_le(p + 34, 2))};
}

}  // namespace

std::unexpected<IoError> sstable_corruption() { return io_error(IoErrorKind::InvalidData, "SSTable corruption"); }

void BlockAddrStoreWriter::push(const BlockAddr& addr) {
  pending_.push_back(addr);
  if (pending_.size() == kBlockAddrGroup) flush();
}

void BlockAddrStoreWriter::flush() {
  const size_t n = pending_.size();
  if (n == 0) return;
  const uint64_t s0 = pending_[0].start, f0 = pending_[0].first_ordinal;
  const uint64_t h = pending_[n - 1].end - s0;
  std::vector<Point> starts, ords;
  for (size_t i = 1; i < n; ++i) {
    starts.push_back({i, pending_[i].start - s0});
    ords.push_back({i, pending_[i].first_ordinal - f0});
  }
  starts.push_back({n, h});
  const uint32_t slope = fit_slope(starts);
  const uint32_t oslope = n == 1 ? 0 : fit_slope(ords);
  const unsigned b = residual_width(starts, slope);
  const unsigned o = n == 1 ? 1 : residual_width(ords, oslope);
  put_le(meta_, data_.size(), 8);
  put_le(meta_, s0, 8);
  put_le(meta_, f0, 8);
  put_le(meta_, slope, 4);
  put_le(meta_, oslope, 4);
  meta_.push_back(static_cast<uint8_t>(o));
  meta_.push_back(static_cast<uint8_t>(b));
  put_le(meta_, n - 1, 2);
  BitWriter bits(data_);
  const uint64_t bias_b = uint64_t{1} << (b - 1), bias_o = uint64_t{1} << (o - 1);
  for (size_t i = 1; i < n; ++i) {
    bits.put(starts[i - 1].value - i * uint64_t{slope} + bias_b, b);
    bits.put(ords[i - 1].value - i * uint64_t{oslope} + bias_o, o);
  }
  bits.put(h - n * uint64_t{slope} + bias_b, b);
  bits.finish();
  pending_.clear();
}

void BlockAddrStoreWriter::serialize_into(std::vector<uint8_t>& out) {
  flush();
  put_le(out, meta_.size(), 8);
  out.insert(out.end(), meta_.begin(), meta_.end());
  out.insert(out.end(), data_.begin(), data_.end());
}

IoResult<void> write_index_v3(std::span<const BlockMeta> blocks, std::vector<uint8_t>& out) {
  if (blocks.size() < 2) {
    put_le(out, 0, 8);
    return {};
  }
  VecWriter fst_bytes;
  auto builder = fst::FstBuilder::create(fst_bytes);
  if (!builder) return io_error(IoErrorKind::Other, builder.error().to_string());
  BlockAddrStoreWriter store;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (auto r = builder->insert(blocks[i].last_key_or_greater, i); !r)
      return io_error(IoErrorKind::Other, r.error().to_string());
    store.push(blocks[i].block_addr);
  }
  if (auto r = builder->finish(); !r) return io_error(IoErrorKind::Other, r.error().to_string());
  const uint64_t fst_len = fst_bytes.bytes().size();
  out.insert(out.end(), fst_bytes.bytes().begin(), fst_bytes.bytes().end());
  store.serialize_into(out);
  put_le(out, fst_len, 8);
  return {};
}

namespace {

// One block of a version-2 index: addresses from the value section, then
// the keys paired with them.
IoResult<void> load_v2_block(std::span<const uint8_t> block, std::vector<BlockMeta>& out) {
  auto cursor = block;
  const auto n = leb128_read(cursor);
  if (!n || *n > cursor.size() / 2) return sstable_corruption();
  auto start = leb128_read(cursor);
  if (!start) return sstable_corruption();
  std::vector<BlockAddr> addrs;
  addrs.reserve(*n);
  uint64_t pos = *start, ord = 0;
  for (uint64_t i = 0; i < *n; ++i) {
    const auto len = leb128_read(cursor);
    const auto dord = len ? leb128_read(cursor) : std::nullopt;
    if (!len || !dord || pos + *len < pos) return sstable_corruption();
    ord += *dord;
    addrs.push_back({pos, pos + *len, ord});
    pos += *len;
  }
  std::vector<uint8_t> key;
  for (size_t i = 0; !cursor.empty(); ++i) {
    if (i >= addrs.size() || !detail::next_key(cursor, key)) return sstable_corruption();
    out.push_back({key, addrs[i]});
  }
  return {};
}

}  // namespace

IoResult<SSTableIndex> SSTableIndex::load(uint32_t version, OwnedBytes section, uint64_t area_len) {
  SSTableIndex idx;
  idx.area_len_ = area_len;
  if (version == 2) {
    V2 v;
    BlockReader reader(std::move(section));
    while (true) {
      auto more = reader.read_block();
      if (!more) return sstable_corruption();
      if (!*more) break;
      if (auto r = load_v2_block(reader.block(), v.blocks); !r) return std::unexpected(r.error());
    }
    idx.index_ = std::move(v);
    return idx;
  }
  if (section.len() < 8) return sstable_corruption();
  const uint64_t store_offset = get_le(section.data() + section.len() - 8, 8);
  if (store_offset == 0) {
    idx.index_ = V3Empty{};
    return idx;
  }
  const OwnedBytes body = section.slice_to(section.len() - 8);
  if (store_offset > body.len()) return sstable_corruption();
  auto f = fst::Fst::open(body.slice_to(store_offset));
  if (!f) return sstable_corruption();
  const OwnedBytes store = body.slice_from(store_offset);
  if (store.len() < 8) return sstable_corruption();
  const uint64_t m = get_le(store.data(), 8);
  if (m > store.len() - 8) return sstable_corruption();
  idx.index_ = V3{std::move(*f), store.slice(8, 8 + m), store.slice_from(8 + m)};
  return idx;
}

IoResult<std::optional<BlockAddr>> SSTableIndex::checked(std::optional<BlockAddr> a) const {
  if (a && (a->start > a->end || a->end > area_len_)) return sstable_corruption();
  return a;
}

IoResult<std::optional<BlockAddr>> SSTableIndex::v3_block(const V3& v, uint64_t n) const {
  const uint64_t k = n / kBlockAddrGroup, i = n % kBlockAddrGroup;
  if (k >= v.meta.len() / kBlockAddrMetaLen) return std::nullopt;
  const GroupMeta g = parse_group(v.meta.data() + k * kBlockAddrMetaLen);
  const unsigned b = g.range_start_nbits, o = g.first_ordinal_nbits;
  if (b > 56 || o > 56 || b == 0 || o == 0 || g.offset > v.data.len()) return sstable_corruption();
  const std::span<const uint8_t> data = v.data.as_slice().subspan(g.offset);
  if (i > 0 && i - 1 >= g.block_len) return std::nullopt;
  if (data.size() < (i * (b + o) + b + 7) / 8) return std::nullopt;
  const uint64_t bias_b = uint64_t{1} << (b - 1), bias_o = uint64_t{1} << (o - 1);
  auto start_of = [&](uint64_t j) {  // j >= 1: the start field at index j
    return g.range_start + j * g.range_start_slope + read_bits(data, (j - 1) * (b + o), b) - bias_b;
  };
  BlockAddr a;
  if (i == 0) {
    a.start = g.range_start;
    a.first_ordinal = g.first_ordinal;
  } else {
    a.start = start_of(i);
    a.first_ordinal = g.first_ordinal + i * g.first_ordinal_slope + read_bits(data, (i - 1) * (b + o) + b, o) - bias_o;
  }
  a.end = start_of(i + 1);
  return checked(a);
}

IoResult<std::optional<uint64_t>> SSTableIndex::locate_with_key(std::span<const uint8_t> key) const {
  if (const auto* v2 = std::get_if<V2>(&index_)) {
    const auto it = std::lower_bound(
        v2->blocks.begin(), v2->blocks.end(), key, [](const BlockMeta& m, std::span<const uint8_t> k) {
          return std::lexicographical_compare(m.last_key_or_greater.begin(), m.last_key_or_greater.end(), k.begin(),
                                              k.end());
        });
    if (it == v2->blocks.end()) return std::nullopt;
    return static_cast<uint64_t>(it - v2->blocks.begin());
  }
  if (const auto* v3 = std::get_if<V3>(&index_)) {
    auto r = v3->fst.first_at_or_after(key);
    if (!r) return sstable_corruption();
    return *r;
  }
  return uint64_t{0};
}

IoResult<std::optional<BlockAddr>> SSTableIndex::get_block(uint64_t n) const {
  if (const auto* v2 = std::get_if<V2>(&index_)) {
    if (n >= v2->blocks.size()) return std::nullopt;
    return checked(v2->blocks[n].block_addr);
  }
  if (const auto* v3 = std::get_if<V3>(&index_)) return v3_block(*v3, n);
  return checked(BlockAddr{0, area_len_, 0});
}

IoResult<std::optional<BlockAddr>> SSTableIndex::get_block_with_key(std::span<const uint8_t> key) const {
  auto n = locate_with_key(key);
  if (!n) return std::unexpected(n.error());
  if (!*n) return std::nullopt;
  return get_block(**n);
}

IoResult<uint64_t> SSTableIndex::locate_with_ord(uint64_t ord) const {
  if (const auto* v2 = std::get_if<V2>(&index_)) {
    const auto it = std::upper_bound(v2->blocks.begin(), v2->blocks.end(), ord,
                                     [](uint64_t t, const BlockMeta& m) { return t < m.block_addr.first_ordinal; });
    return it == v2->blocks.begin() ? 0 : static_cast<uint64_t>(it - v2->blocks.begin()) - 1;
  }
  const auto* v3 = std::get_if<V3>(&index_);
  if (!v3) return uint64_t{0};
  const size_t groups = v3->meta.len() / kBlockAddrMetaLen;
  auto group_first = [&](size_t k) { return parse_group(v3->meta.data() + k * kBlockAddrMetaLen).first_ordinal; };
  // The last group whose first ordinal is <= ord.
  size_t lo = 0, hi = groups;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (group_first(mid) <= ord) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) return uint64_t{0};
  const size_t k = lo - 1;
  if (group_first(k) == ord) return uint64_t{k * kBlockAddrGroup};
  const GroupMeta g = parse_group(v3->meta.data() + k * kBlockAddrMetaLen);
  // Blocks 1..block_len of the group: the last with first ordinal <= ord.
  uint64_t l = 1, h = uint64_t{g.block_len} + 1, found = 0;
  while (l < h) {
    const uint64_t mid = l + (h - l) / 2;
    auto a = v3_block(*v3, k * kBlockAddrGroup + mid);
    if (!a) return std::unexpected(a.error());
    if (!*a) return sstable_corruption();
    if ((*a)->first_ordinal <= ord) {
      found = mid;
      l = mid + 1;
    } else {
      h = mid;
    }
  }
  return k * kBlockAddrGroup + found;
}

}  // namespace sorvane::sstable
