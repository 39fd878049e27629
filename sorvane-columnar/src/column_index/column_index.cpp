// Column indexes: opening, lookups, the batch conversion and the writer.
#include "sorvane/columnar/column_index/column_index.h"

#include "../column_values/write_util.h"
#include "common/panic.h"

namespace sorvane::columnar {

IoResult<MultiValueIndex> MultiValueIndex::open(OwnedBytes bytes) {
  // Check the offsets once on their raw codes: at least one, non-decreasing,
  // 32-bit.
  auto raw = load_u64_based_column_values<uint64_t>(bytes);
  if (!raw) return std::unexpected(raw.error());
  if ((*raw)->num_vals() == 0)
    return io_error(IoErrorKind::InvalidData, "Multivalued index without start offsets");
  auto it = (*raw)->iter();
  uint64_t prev = 0;
  while (auto v = it->next()) {
    if (*v < prev)
      return io_error(IoErrorKind::InvalidData, "Multivalued index start offsets decrease");
    prev = *v;
  }
  if (prev > 0xFFFFFFFFu)
    return io_error(IoErrorKind::InvalidData, "Multivalued index start offset above 32 bits");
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
  uint32_t cur = docid_start;
  size_t write = 0;
  for (size_t i = 0; i < ranks.size(); ++i) {
    const uint32_t p = ranks[i];
    // Bounded by the document count, so positions past the last offset
    // cannot run the walk away.
    while (cur < num_docs && start.get_val(cur + 1) <= p) ++cur;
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
