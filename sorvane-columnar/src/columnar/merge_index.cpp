// The merged column index and value sequences: lazy sources that produce
// their elements in chunks each time they are walked.
#include <algorithm>

#include "common/panic.h"
#include "sorvane/columnar/columnar/merge.h"

namespace sorvane::columnar {

namespace {

constexpr size_t kChunk = 256;

// Feeds `f` with the values pushed through `push`, in chunks.
template <class T>
class Chunker {
 public:
  explicit Chunker(const std::function<void(std::span<const T>)>& f) : f_(f) { buf_.reserve(kChunk); }
  void push(T v) {
    buf_.push_back(v);
    if (buf_.size() == kChunk) flush();
  }
  void flush() {
    if (!buf_.empty()) f_(buf_);
    buf_.clear();
  }

 private:
  const std::function<void(std::span<const T>)>& f_;
  std::vector<T> buf_;
};

uint32_t stacked_start(const MergeOrder& o, size_t i) {
  return i == 0 ? 0 : o.cumulative_row_counts[i - 1];
}

class StackedNonNullRows final : public ValueSource<uint32_t> {
 public:
  StackedNonNullRows(std::span<const ColumnIndex> in, const MergeOrder& o) : in_(in), o_(o) {}
  void for_each_run(const std::function<void(std::span<const uint32_t>)>& f) const override {
    Chunker<uint32_t> out(f);
    for (size_t i = 0; i < in_.size(); ++i) {
      FX_ASSERT(i < o_.cumulative_row_counts.size(), "every input has its cumulative row count");
      const uint32_t s = stacked_start(o_, i), e = o_.cumulative_row_counts[i];
      const ColumnIndex& idx = in_[i];
      if (idx.as_empty()) continue;
      if (idx.is_full()) {
        for (uint32_t r = s; r < e; ++r) out.push(r);
      } else if (auto* opt = idx.as_optional()) {
        auto cur = opt->select_cursor();
        for (uint32_t k = 0; k < opt->num_non_null_rows(); ++k) out.push(s + cur.select(k));
      } else {
        FX_PANIC("No multivalued index is allowed when stacking column index");
      }
    }
    out.flush();
  }

 private:
  std::span<const ColumnIndex> in_;
  const MergeOrder& o_;
};

class StackedStartOffsets final : public ValueSource<uint64_t> {
 public:
  StackedStartOffsets(std::span<const ColumnIndex> in, const MergeOrder& o) : in_(in), o_(o) {}
  void for_each_run(const std::function<void(std::span<const uint64_t>)>& f) const override {
    Chunker<uint64_t> out(f);
    out.push(0);
    uint64_t base = 0;
    for (size_t i = 0; i < in_.size(); ++i) {
      FX_ASSERT(i < o_.cumulative_row_counts.size(), "every input has its cumulative row count");
      const uint32_t s = stacked_start(o_, i), e = o_.cumulative_row_counts[i];
      const uint32_t n = e > s ? e - s : 0;
      const ColumnIndex& idx = in_[i];
      uint64_t last = base;
      // Entry 0 of every input's sequence is 0 and is not repeated.
      auto emit = [&](uint64_t v) {
        last = base + v;
        out.push(last);
      };
      if (idx.as_empty()) {
        for (uint32_t d = 0; d < n; ++d) emit(0);
      } else if (idx.is_full()) {
        for (uint32_t d = 1; d <= n; ++d) emit(d);
      } else if (auto* opt = idx.as_optional()) {
        for (uint32_t d = 1; d < n; ++d) emit(opt->rank(d));
        if (n > 0) emit(opt->num_non_null_rows());
      } else {
        const auto& starts = *idx.as_multivalued()->start_index_column();
        const uint64_t first = starts.num_vals() ? starts.get_val(0) : 0;
        for (uint32_t d = 1; d < starts.num_vals(); ++d) emit(starts.get_val(d) - first);
      }
      base = last;
    }
    out.flush();
  }

 private:
  std::span<const ColumnIndex> in_;
  const MergeOrder& o_;
};

uint32_t value_count(std::span<const ColumnIndex> in, RowAddress a) {
  FX_ASSERT(a.segment_ordinal < in.size(), "index out of range: segment ordinal");
  const RowRange r = in[a.segment_ordinal].value_row_ids(a.row);
  return r.end > r.start ? r.end - r.start : 0;
}

class ShuffledNonNullRows final : public ValueSource<uint32_t> {
 public:
  ShuffledNonNullRows(std::span<const ColumnIndex> in, const MergeOrder& o) : in_(in), o_(o) {}
  void for_each_run(const std::function<void(std::span<const uint32_t>)>& f) const override {
    Chunker<uint32_t> out(f);
    for (size_t k = 0; k < o_.new_to_old.size(); ++k)
      if (value_count(in_, o_.new_to_old[k]) > 0) out.push(static_cast<uint32_t>(k));
    out.flush();
  }

 private:
  std::span<const ColumnIndex> in_;
  const MergeOrder& o_;
};

class ShuffledStartOffsets final : public ValueSource<uint64_t> {
 public:
  ShuffledStartOffsets(std::span<const ColumnIndex> in, const MergeOrder& o) : in_(in), o_(o) {}
  void for_each_run(const std::function<void(std::span<const uint64_t>)>& f) const override {
    Chunker<uint64_t> out(f);
    out.push(0);
    uint64_t t = 0;
    for (const RowAddress& a : o_.new_to_old) out.push(t += value_count(in_, a));
    out.flush();
  }

 private:
  std::span<const ColumnIndex> in_;
  const MergeOrder& o_;
};

Cardinality max_card(Cardinality a, Cardinality b) {
  return static_cast<uint8_t>(a) >= static_cast<uint8_t>(b) ? a : b;
}

Cardinality effective_cardinality(const ColumnIndex& idx, const ReadOnlyBitSet& alive) {
  const auto* empty = idx.as_empty();
  if (idx.is_full() || (empty && empty->num_docs == 0)) return Cardinality::Full;
  const Cardinality cap = idx.as_multivalued() ? Cardinality::Multivalued : Cardinality::Optional;
  const uint32_t limit = idx.num_docs().value_or(0);
  bool any = false;
  Cardinality c = Cardinality::Full;
  auto it = alive.iter();
  while (auto d = it.next()) {
    if (*d >= alive.max_value() || *d >= limit) break;
    any = true;
    const RowRange r = idx.value_row_ids(*d);
    const uint32_t n = r.end > r.start ? r.end - r.start : 0;
    c = max_card(c, n == 1 ? Cardinality::Full : n == 0 ? Cardinality::Optional : Cardinality::Multivalued);
    if (c == cap) break;
  }
  return any ? c : Cardinality::Full;
}

}  // namespace

MergeOrder MergeOrder::stacked(std::span<const uint32_t> num_docs) {
  MergeOrder o;
  uint32_t sum = 0;
  for (uint32_t n : num_docs) o.cumulative_row_counts.push_back(sum += n);
  return o;
}

MergeOrder MergeOrder::shuffled(std::vector<RowAddress> new_to_old,
                                std::vector<std::optional<ReadOnlyBitSet>> alive,
                                std::vector<uint32_t> num_docs) {
  FX_ASSERT(alive.size() == num_docs.size(), "one alive entry per input");
  MergeOrder o;
  o.kind = Kind::Shuffled;
  o.new_to_old = std::move(new_to_old);
  o.alive = std::move(alive);
  o.shuffled_num_docs = std::move(num_docs);
  return o;
}

uint32_t MergeOrder::num_rows() const {
  if (kind == Kind::Shuffled) return static_cast<uint32_t>(new_to_old.size());
  return cumulative_row_counts.empty() ? 0 : cumulative_row_counts.back();
}

size_t MergeOrder::num_inputs() const {
  return kind == Kind::Shuffled ? shuffled_num_docs.size() : cumulative_row_counts.size();
}

uint32_t MergeOrder::input_num_docs(size_t i) const {
  if (kind == Kind::Shuffled) return shuffled_num_docs[i];
  return cumulative_row_counts[i] - (i == 0 ? 0 : cumulative_row_counts[i - 1]);
}

std::vector<uint32_t> cumulative_row_counts(std::span<const ColumnarReader> inputs) {
  std::vector<uint32_t> n;
  for (const auto& r : inputs) n.push_back(r.num_rows());
  return MergeOrder::stacked(n).cumulative_row_counts;
}

SerializableColumnIndex MergedColumnIndex::serializable() const {
  switch (kind) {
    case Cardinality::Full: return SerializableColumnIndex::full();
    case Cardinality::Optional: return SerializableColumnIndex::optional(*non_null_rows, num_rows);
    case Cardinality::Multivalued: return SerializableColumnIndex::multivalued(*start_offsets);
  }
  FX_PANIC("unknown cardinality");
}

MergedColumnIndex build_merged_column_index(std::span<const ColumnIndex> inputs,
                                            const MergeOrder& order) {
  Cardinality card = Cardinality::Full;
  if (order.kind == MergeOrder::Kind::Stacked) {
    for (const auto& idx : inputs) card = max_card(card, idx.get_cardinality());
  } else {
    const size_t n = std::min(inputs.size(), order.alive.size());
    for (size_t i = 0; i < n && card != Cardinality::Multivalued; ++i)
      card = max_card(card, order.alive[i] ? effective_cardinality(inputs[i], *order.alive[i])
                                           : inputs[i].get_cardinality());
  }
  MergedColumnIndex m;
  m.kind = card;
  const bool stacked = order.kind == MergeOrder::Kind::Stacked;
  if (card == Cardinality::Optional) {
    m.num_rows = order.num_rows();
    if (stacked)
      m.non_null_rows = std::make_unique<StackedNonNullRows>(inputs, order);
    else
      m.non_null_rows = std::make_unique<ShuffledNonNullRows>(inputs, order);
  } else if (card == Cardinality::Multivalued) {
    if (stacked)
      m.start_offsets = std::make_unique<StackedStartOffsets>(inputs, order);
    else
      m.start_offsets = std::make_unique<ShuffledStartOffsets>(inputs, order);
  }
  return m;
}

namespace {

// Values of the merged rows, each mapped through `map(input, value)`.
template <class Map>
class MergedValues final : public ValueSource<uint64_t> {
 public:
  MergedValues(std::span<const std::optional<Column<uint64_t>>> in, const MergeOrder& o, Map map)
      : in_(in), o_(o), map_(std::move(map)) {}
  void for_each_run(const std::function<void(std::span<const uint64_t>)>& f) const override {
    Chunker<uint64_t> out(f);
    if (o_.kind == MergeOrder::Kind::Stacked) {
      uint64_t buf[kChunk];
      for (size_t i = 0; i < in_.size(); ++i) {
        if (!in_[i]) continue;
        const auto& vals = *in_[i]->values;
        const uint32_t n = vals.num_vals();
        for (uint32_t s = 0; s < n; s += kChunk) {
          const uint32_t len = std::min<uint32_t>(kChunk, n - s);
          vals.get_range(s, std::span(buf, len));
          for (uint32_t k = 0; k < len; ++k) out.push(map_(i, buf[k]));
        }
      }
    } else {
      for (const RowAddress& a : o_.new_to_old) {
        FX_ASSERT(a.segment_ordinal < in_.size(), "index out of range: segment ordinal");
        const auto& c = in_[a.segment_ordinal];
        if (!c) continue;
        const RowRange r = c->index.value_row_ids(a.row);
        for (uint32_t p = r.start; p < r.end; ++p) out.push(map_(a.segment_ordinal, c->values->get_val(p)));
      }
    }
    out.flush();
  }

 private:
  std::span<const std::optional<Column<uint64_t>>> in_;
  const MergeOrder& o_;
  Map map_;
};

}  // namespace

std::unique_ptr<ValueSource<uint64_t>> merged_values_iter(
    std::span<const std::optional<Column<uint64_t>>> inputs, const MergeOrder& order) {
  auto id = [](size_t, uint64_t v) { return v; };
  return std::make_unique<MergedValues<decltype(id)>>(inputs, order, id);
}

std::unique_ptr<ValueSource<uint64_t>> remapped_term_ordinals(
    std::span<const std::optional<Column<uint64_t>>> inputs,
    std::span<const std::vector<uint64_t>> remaps, const MergeOrder& order) {
  auto map = [remaps](size_t i, uint64_t ord) {
    FX_ASSERT(i < remaps.size() && ord < remaps[i].size(), "index out of range: term ordinal");
    return remaps[i][ord];
  };
  return std::make_unique<MergedValues<decltype(map)>>(inputs, order, map);
}

}  // namespace sorvane::columnar
