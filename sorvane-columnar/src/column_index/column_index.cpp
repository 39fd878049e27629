// Column indexes: opening, lookups, the batch conversion and the writer.
#include "sorvane/columnar/column_index/column_index.h"

#include <algorithm>

#include "../column_values/u64_based/codecs.h"
#include "../column_values/write_util.h"
#include "common/panic.h"

namespace sorvane::columnar {

namespace {

std::unexpected<IoError> bad_offsets(const char* what) {
  return io_error(IoErrorKind::InvalidData, fmt::format("Multivalued index start offsets {}", what));
}

// Walks the offsets of a column whose size is bounded by its bytes (every
// value costs packed bits, or a block's metadata per 512 values).
IoResult<void> check_by_walking(const ColumnValues<uint64_t>& col) {
  auto it = col.iter();
  uint64_t prev = 0;
  while (auto v = it->next()) {
    if (*v < prev) return bad_offsets("decrease");
    prev = *v;
  }
  if (prev > 0xFFFFFFFFu) return bad_offsets("pass 32 bits");
  return {};
}

// Start offsets must be at least one, non-decreasing and 32-bit. Columns of
// width 0 hold any number of values in a few bytes, so they are checked
// from their line instead of value by value.
IoResult<void> check_start_offsets(const OwnedBytes& bytes) {
  auto raw = load_u64_based_column_values<uint64_t>(bytes);
  if (!raw) return std::unexpected(raw.error());
  const ColumnValues<uint64_t>& col = **raw;
  const uint64_t n = col.num_vals();
  if (n == 0) return bad_offsets("missing");
  const OwnedBytes body = bytes.slice_from(1);
  if (bytes[0] == static_cast<uint8_t>(CodecType::Bitpacked)) {
    auto c = detail::parse_bitpacked(body);
    if (c && c->unpacker.bit_width() == 0)
      return c->stats.min_value > 0xFFFFFFFFu ? bad_offsets("pass 32 bits") : IoResult<void>{};
  } else if (bytes[0] == static_cast<uint8_t>(CodecType::Linear)) {
    auto c = detail::parse_linear(body);
    if (c && c->unpacker.bit_width() == 0) {
      // The values are the line itself: non-decreasing without wrap exactly
      // when the slope is flat, or rising without its product reaching the
      // sign bit and the intercept plus the rise staying in range.
      __extension__ typedef unsigned __int128 u128;
      const uint64_t s = c->line.slope;
      const uint64_t base = c->line.intercept;
      uint64_t rise = 0;
      if (s != 0 && n > 1) {
        const u128 product = static_cast<u128>(s) * (n - 1);
        if (s >> 63 || product >= (u128{1} << 63)) return bad_offsets("decrease");
        rise = static_cast<uint64_t>(product) >> 32;
      }
      if (base > 0xFFFFFFFFu || rise > 0xFFFFFFFFu - base) return bad_offsets("pass 32 bits");
      return {};
    }
  }
  return check_by_walking(col);
}

}  // namespace

IoResult<MultiValueIndex> MultiValueIndex::open(OwnedBytes bytes) {
  if (auto r = check_start_offsets(bytes); !r) return std::unexpected(r.error());
  auto col = load_u64_based_column_values<uint32_t>(std::move(bytes));
  if (!col) return std::unexpected(col.error());
  MultiValueIndex idx;
  idx.start_index_column_ = std::move(*col);
  return idx;
}

RowRange MultiValueIndex::range(uint32_t doc) const {
  if (doc >= num_docs()) return {0, 0};
  return {start_index_column_->get_val(doc), start_index_column_->get_val(doc + 1)};
}

Cardinality ColumnIndex::get_cardinality() const {
  if (auto* e = as_empty()) return e->num_docs == 0 ? Cardinality::Full : Cardinality::Optional;
  if (is_full()) return Cardinality::Full;
  if (as_optional()) return Cardinality::Optional;
  return Cardinality::Multivalued;
}

RowRange ColumnIndex::value_row_ids(uint32_t doc) const {
  if (as_empty()) return {0, 0};
  if (is_full()) return {doc, doc + 1};
  if (auto* o = as_optional()) {
    if (auto r = o->rank_if_exists(doc)) return {*r, *r + 1};
    return {0, 0};
  }
  return as_multivalued()->range(doc);
}

RowRange ColumnIndex::docid_range_to_rowids(RowRange docs) const {
  if (as_empty()) return {0, 0};
  if (is_full()) return docs;
  if (auto* o = as_optional()) return {o->rank(docs.start), o->rank(docs.end)};
  const MultiValueIndex& mv = *as_multivalued();
  const uint32_t n = mv.num_docs();
  const auto& start = *mv.start_index_column();
  return {start.get_val(std::min(docs.start, n)), start.get_val(std::min(docs.end, n))};
}

std::optional<uint32_t> ColumnIndex::num_docs() const {
  if (auto* e = as_empty()) return e->num_docs;
  if (auto* o = as_optional()) return o->num_rows();
  if (auto* m = as_multivalued()) return m->num_docs();
  return std::nullopt;
}

void ColumnIndex::select_batch_in_place(uint32_t docid_start, std::vector<uint32_t>& ranks) const {
  if (as_empty()) {
    ranks.clear();
    return;
  }
  if (is_full()) return;
  if (auto* o = as_optional()) {
    auto cursor = o->select_cursor();
    for (uint32_t& r : ranks) r = cursor.select(r);
    return;
  }
  if (ranks.empty()) return;
  const MultiValueIndex& mv = *as_multivalued();
  const ColumnValues<uint32_t>& start = *mv.start_index_column();
  const uint32_t num_docs = mv.num_docs();
  // The last document d >= cur (at most num_docs) with start(d) <= p, found
  // by galloping forward: runs of empty documents cost a logarithm, not a
  // step each, and positions past the last offset stop at num_docs.
  auto advance = [&](uint32_t cur, uint32_t p) -> uint32_t {
    if (cur >= num_docs || start.get_val(cur + 1) > p) return cur;
    uint64_t lo = uint64_t{cur} + 1;  // start(lo) <= p
    uint64_t hi;
    for (uint64_t step = 1;; step *= 2) {
      hi = lo + step;
      if (hi > num_docs) {
        hi = uint64_t{num_docs} + 1;
        break;
      }
      if (start.get_val(static_cast<uint32_t>(hi)) > p) break;
      lo = hi;
    }
    while (hi - lo > 1) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (start.get_val(static_cast<uint32_t>(mid)) <= p) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return static_cast<uint32_t>(lo);
  };
  uint32_t cur = docid_start;
  size_t write = 0;
  for (size_t i = 0; i < ranks.size(); ++i) {
    cur = advance(cur, ranks[i]);
    if (write == 0 || ranks[write - 1] != cur) ranks[write++] = cur;
  }
  ranks.resize(write);
}

IoResult<void> ColumnIndex::check_value_count(uint32_t num_values) const {
  if (auto* o = as_optional()) {
    if (o->num_non_null_rows() != num_values)
      return io_error(IoErrorKind::InvalidData,
                      fmt::format("Optional index has {} non-null rows for {} values",
                                  o->num_non_null_rows(), num_values));
  } else if (auto* m = as_multivalued()) {
    const uint32_t last = m->start_index_column()->get_val(m->num_docs());
    if (last > num_values)
      return io_error(IoErrorKind::InvalidData,
                      fmt::format("Multivalued index ends at {} past {} values", last, num_values));
  }
  return {};
}

IoResult<ColumnIndex> open_column_index(OwnedBytes bytes) {
  if (bytes.is_empty())
    return io_error(IoErrorKind::UnexpectedEof, "Failed to deserialize column index. Empty buffer.");
  const uint8_t code = bytes[0];
  OwnedBytes body = bytes.slice_from(1);
  switch (code) {
    case 0:
      return ColumnIndex::full();
    case 1: {
      auto o = OptionalIndex::open(std::move(body));
      if (!o) return std::unexpected(o.error());
      return ColumnIndex(std::move(*o));
    }
    case 2: {
      auto m = MultiValueIndex::open(std::move(body));
      if (!m) return std::unexpected(m.error());
      return ColumnIndex(std::move(*m));
    }
    default:
      return io_error(IoErrorKind::InvalidData, "Invalid data");
  }
}

namespace {
// Counts the bytes that pass on to `inner`.
class CountingWriter final : public ByteWriter {
 public:
  explicit CountingWriter(ByteWriter& inner) : inner_(inner) {}
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    written_ += bytes.size();
    return inner_.write_all(bytes);
  }
  uint64_t written() const { return written_; }

 private:
  ByteWriter& inner_;
  uint64_t written_ = 0;
};
}  // namespace

IoResult<uint32_t> write_column_index(const SerializableColumnIndex& index, ByteWriter& out) {
  CountingWriter counting(out);
  const uint8_t code = static_cast<uint8_t>(index.kind);
  if (auto r = counting.write_all(std::span<const uint8_t>(&code, 1)); !r)
    return std::unexpected(r.error());
  switch (index.kind) {
    case Cardinality::Full:
      break;
    case Cardinality::Optional: {
      FX_ASSERT(index.non_null_rows != nullptr, "an optional index has its rows");
      if (auto r = serialize_optional_index(*index.non_null_rows, index.num_rows, counting); !r)
        return std::unexpected(r.error());
      break;
    }
    case Cardinality::Multivalued: {
      FX_ASSERT(index.start_offsets != nullptr, "a multivalued index has its offsets");
      if (auto r = serialize_u64_based_column_values(*index.start_offsets, kStartOffsetCodecs,
                                                     counting);
          !r)
        return std::unexpected(r.error());
      break;
    }
  }
  if (counting.written() > 0xFFFFFFFFu)
    return io_error(IoErrorKind::InvalidInput, "Column index larger than 4 GiB");
  return static_cast<uint32_t>(counting.written());
}

}  // namespace sorvane::columnar
