// Columnar merge: grouping, opening with the dropping of columns that lose
// every value, the merged type, coercion, and the merge of one column
// (numbers, dictionaries, addresses).
#include <fmt/format.h>

#include <algorithm>
#include <queue>

#include "common/panic.h"
#include "sorvane/columnar/column_values/compact_space.h"
#include "sorvane/columnar/columnar/merge.h"
#include "sorvane/columnar/columnar/writer.h"
#include "sorvane/common/owned_bytes.h"

namespace sorvane::columnar {

namespace {

std::unexpected<IoError> invalid_input(std::string msg) {
  return io_error(IoErrorKind::InvalidInput, std::move(msg));
}

IoResult<void> write_u32(ByteWriter& out, uint32_t v) {
  std::vector<uint8_t> b;
  append_u32_le(b, v);
  return out.write_all(b);
}

// Whether some alive document keeps a value of the column.
bool survives(const ColumnIndex& idx, const ReadOnlyBitSet& alive) {
  if (idx.as_empty()) return false;
  if (idx.is_full()) return alive.len() > 0;
  if (auto* opt = idx.as_optional()) {
    auto rows = opt->iter_non_null_rows();
    while (auto r = rows.next())
      if (alive.contains(*r)) return true;
    return false;
  }
  const auto* mv = idx.as_multivalued();
  for (uint32_t d = 0; d < mv->num_docs(); ++d) {
    const RowRange r = mv->range(d);
    if (r.end > r.start && alive.contains(d)) return true;
  }
  return false;
}

}  // namespace

IoResult<MergeGroups> group_columns_for_merge(
    std::span<const ColumnarReader> inputs,
    std::span<const std::pair<std::string, ColumnType>> required) {
  MergeGroups groups;
  auto group_of = [&](const std::string& name, ColumnType t) -> GroupedColumnsHandle& {
    auto [it, fresh] = groups.try_emplace(MergeGroupKey{name, column_type_category(t)});
    if (fresh) it->second.columns.resize(inputs.size());
    return it->second;
  };
  for (const auto& [name, type] : required) {
    auto& g = group_of(name, type);
    if (!g.required_column_type)
      g.required_column_type = type;
    else if (*g.required_column_type != type)
      return invalid_input(
          "Required column conflicts with another required column of the same type category.");
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto cols = inputs[i].list_all_columns();
    if (!cols) return std::unexpected(cols.error());
    for (auto& [name, handle] : *cols) group_of(name, handle.column_type()).columns[i] = handle;
  }
  return groups;
}

IoResult<OpenedGroup> open_merge_group(const GroupedColumnsHandle& group, const MergeOrder& order) {
  OpenedGroup g;
  g.required_column_type = group.required_column_type;
  g.columns.resize(group.columns.size());
  for (size_t i = 0; i < group.columns.size(); ++i) {
    if (!group.columns[i]) continue;
    auto c = group.columns[i]->open();
    if (!c) return std::unexpected(c.error());
    if (c->num_values() == 0) continue;
    const bool keep = order.kind == MergeOrder::Kind::Stacked || i >= order.alive.size() ||
                      !order.alive[i] || survives(c->index(), *order.alive[i]);
    if (keep) g.columns[i] = std::move(*c);
  }
  return g;
}

ColumnType merged_column_type(const OpenedGroup& group) {
  if (group.required_column_type) return *group.required_column_type;
  std::optional<ColumnType> single;
  bool same = true;
  for (const auto& c : group.columns) {
    if (!c) continue;
    if (single && *single != c->type) same = false;
    if (!single) single = c->type;
  }
  FX_ASSERT(single.has_value(), "a merged group keeps a column or a required type");
  if (same) return *single;
  bool i64_ok = true, u64_ok = true;
  for (const auto& c : group.columns) {
    if (!c) continue;
    if (auto* i = std::get_if<Column<int64_t>>(&c->column)) {
      if (i->values->min_value() < 0 || i->values->max_value() < 0) u64_ok = false;
    } else if (c->type == ColumnType::U64) {
      const auto& u = std::get<Column<uint64_t>>(c->column);
      // Kept as stored files rely on it: the bound 2^63 - 1 itself rules out I64.
      if (u.values->min_value() >= uint64_t{INT64_MAX} || u.values->max_value() >= uint64_t{INT64_MAX})
        i64_ok = false;
    } else if (c->type == ColumnType::F64) {
      i64_ok = u64_ok = false;
    } else {
      FX_PANIC("columns of one group of different types are numerical");
    }
  }
  return i64_ok ? ColumnType::I64 : u64_ok ? ColumnType::U64 : ColumnType::F64;
}

IoResult<void> coerce_columns_to_type(ColumnType target,
                                      std::vector<std::optional<DynamicColumn>>& columns) {
  const auto numerical = numerical_type_of(target);
  for (auto& c : columns) {
    if (!c) continue;
    if (numerical) {
      auto v = c->coerce_numerical(*numerical);
      if (!v) return invalid_input("");
      c = std::move(*v);
    } else if (c->type != target) {
      return invalid_input(fmt::format("Cannot coerce column of type `{}` to `{}`",
                                       column_type_name(c->type), column_type_name(target)));
    }
  }
  return {};
}

IoResult<BitSet> alive_terms_bitset(const BytesColumn& column, const ReadOnlyBitSet& alive) {
  const uint64_t num_terms = column.num_terms();
  BitSet set = BitSet::with_max_value(static_cast<uint32_t>(num_terms));
  const auto& ords = column.ordinals;
  const uint32_t limit = ords.index.num_docs().value_or(ords.values->num_vals());
  auto it = alive.iter();
  while (auto d = it.next()) {
    if (*d >= limit) break;
    const RowRange r = ords.index.value_row_ids(*d);
    for (uint32_t p = r.start; p < r.end; ++p) {
      const uint64_t ord = ords.values->get_val(p);
      if (ord >= num_terms)
        return io_error(IoErrorKind::InvalidData, "term ordinal outside its dictionary");
      set.insert(static_cast<uint32_t>(ord));
    }
  }
  return set;
}

namespace {

// Merges the key streams of several term dictionaries in key order.
class DictTermMerger {
 public:
  using S = sstable::Streamer<sstable::VoidCodec>;
  explicit DictTermMerger(std::vector<std::optional<S>>& streamers) : s_(streamers) {
    for (size_t i = 0; i < s_.size(); ++i)
      if (s_[i]) current_.push_back(i);
  }
  // Moves to the next key; false at the end. An unreadable block is an error.
  IoResult<bool> advance() {
    for (size_t i : current_) {
      if (s_[i]->advance()) {
        ords_[i] = started_[i] ? ords_[i] + 1 : 0;
        started_[i] = true;
        heap_.push(i);
      } else if (s_[i]->error()) {
        return std::unexpected(*s_[i]->error());
      }
    }
    current_.clear();
    if (heap_.empty()) return false;
    current_.push_back(heap_.top());
    heap_.pop();
    while (!heap_.empty() && equal(s_[heap_.top()]->key(), key())) {
      current_.push_back(heap_.top());
      heap_.pop();
    }
    std::sort(current_.begin(), current_.end());
    return true;
  }
  std::span<const uint8_t> key() const { return s_[current_.front()]->key(); }
  // (input, term ordinal in that input) of every input holding the key.
  std::vector<std::pair<size_t, uint64_t>> matching() const {
    std::vector<std::pair<size_t, uint64_t>> out;
    for (size_t i : current_) out.emplace_back(i, ords_[i]);
    return out;
  }

 private:
  static bool equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  static bool less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
  struct Greater {
    const DictTermMerger* m;
    bool operator()(size_t a, size_t b) const {
      const auto ka = m->s_[a]->key(), kb = m->s_[b]->key();
      if (less(kb, ka)) return true;
      if (less(ka, kb)) return false;
      return a > b;
    }
  };
  std::vector<std::optional<S>>& s_;
  std::vector<size_t> current_;
  std::vector<uint64_t> ords_ = std::vector<uint64_t>(s_.size(), 0);
  std::vector<bool> started_ = std::vector<bool>(s_.size(), false);
  std::priority_queue<size_t, std::vector<size_t>, Greater> heap_{Greater{this}};
};

// Every ordinal of a dictionary column must be below its number of terms
// before the ordinals are used as table indexes.
IoResult<void> check_ordinals(const BytesColumn& c) {
  // The stored maximum bounds the values of sound files only: every value
  // is looked at (one more walk of the ordinals).
  const uint64_t n = c.num_terms();
  auto it = c.ordinals.values->iter();
  while (auto x = it->next())
    if (*x >= n) return io_error(IoErrorKind::InvalidData, "term ordinal outside its dictionary");
  return {};
}

}  // namespace

IoResult<void> merge_one_column(ColumnType type, std::span<const uint32_t> num_docs,
                                const std::vector<std::optional<DynamicColumn>>& columns,
                                const MergeOrder& order, ByteWriter& out) {
  FX_ASSERT(columns.size() == num_docs.size(), "one column slot per input");
  const size_t n = columns.size();
  std::vector<ColumnIndex> indexes;
  indexes.reserve(n);
  auto index_of = [&](size_t i) {
    return columns[i] && columns[i]->type == type ? columns[i]->index() : ColumnIndex::empty(num_docs[i]);
  };
  for (size_t i = 0; i < n; ++i) indexes.push_back(index_of(i));
  const MergedColumnIndex merged = build_merged_column_index(indexes, order);

  if (type == ColumnType::IpAddr) {
    class Addrs final : public ValueSource<u128> {
     public:
      Addrs(const std::vector<std::optional<DynamicColumn>>& c, const MergeOrder& o) : c_(c), o_(o) {}
      void for_each_run(const std::function<void(std::span<const u128>)>& f) const override {
        std::vector<u128> buf;
        auto flush = [&] {
          if (!buf.empty()) f(buf);
          buf.clear();
        };
        auto col = [&](size_t i) -> const Column<Ipv6Addr>* {
          return c_[i] ? std::get_if<Column<Ipv6Addr>>(&c_[i]->column) : nullptr;
        };
        if (o_.kind == MergeOrder::Kind::Stacked) {
          for (size_t i = 0; i < c_.size(); ++i)
            if (auto* c = col(i))
              for (uint32_t p = 0; p < c->values->num_vals(); ++p) {
                buf.push_back(c->values->get_val(p).to_u128());
                if (buf.size() == 256) flush();
              }
        } else {
          for (const RowAddress& a : o_.new_to_old) {
            FX_ASSERT(a.segment_ordinal < c_.size(), "index out of range: segment ordinal");
            auto* c = col(a.segment_ordinal);
            if (!c) continue;
            const RowRange r = c->index.value_row_ids(a.row);
            for (uint32_t p = r.start; p < r.end; ++p) {
              buf.push_back(c->values->get_val(p).to_u128());
              if (buf.size() == 256) flush();
            }
          }
        }
        flush();
      }

     private:
      const std::vector<std::optional<DynamicColumn>>& c_;
      const MergeOrder& o_;
    };
    auto l = write_column_index(merged.serializable(), out);
    if (!l) return std::unexpected(l.error());
    if (auto r = write_u128_values(Addrs(columns, order), out); !r) return r;
    return write_u32(out, *l);
  }

  std::vector<std::optional<Column<uint64_t>>> u64s(n);
  if (type != ColumnType::Bytes && type != ColumnType::Str) {
    for (size_t i = 0; i < n; ++i)
      if (columns[i] && columns[i]->type == type) u64s[i] = columns[i]->coerce_to_u64();
    auto l = write_column_index(merged.serializable(), out);
    if (!l) return std::unexpected(l.error());
    if (auto r = write_u64_values(*merged_values_iter(u64s, order), kColumnValuesCodecs, out); !r)
      return r;
    return write_u32(out, *l);
  }

  // Dictionary columns: merge the term dictionaries, then the ordinals.
  using S = sstable::Streamer<sstable::VoidCodec>;
  std::vector<std::optional<S>> streamers(n);
  std::vector<std::vector<uint64_t>> remaps(n);
  std::vector<std::optional<BitSet>> alive_terms(n);
  for (size_t i = 0; i < n; ++i) {
    const auto* bc = columns[i] && columns[i]->type == type ? std::get_if<BytesColumn>(&columns[i]->column)
                                                            : nullptr;
    if (!bc) continue;
    if (auto r = check_ordinals(*bc); !r) return r;
    u64s[i] = bc->ordinals;
    remaps[i].assign(bc->num_terms(), 0);
    auto s = bc->dictionary->stream();
    if (!s) return std::unexpected(s.error());
    streamers[i] = std::move(*s);
    if (order.kind == MergeOrder::Kind::Shuffled && i < order.alive.size() && order.alive[i]) {
      auto set = alive_terms_bitset(*bc, *order.alive[i]);
      if (!set) return std::unexpected(set.error());
      alive_terms[i] = std::move(*set);
    }
  }
  CountingWriter counted(out);
  sstable::VoidSSTableWriter dict(counted);
  DictTermMerger merger(streamers);
  uint64_t next = 0;
  std::vector<uint8_t> last_key;
  for (;;) {
    auto more = merger.advance();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const auto matching = merger.matching();
    bool alive = order.kind == MergeOrder::Kind::Stacked;
    for (auto [i, ord] : matching) {
      if (ord >= remaps[i].size())
        return io_error(IoErrorKind::InvalidData, "term dictionary holds more keys than it counts");
      if (!alive_terms[i] || alive_terms[i]->contains(static_cast<uint32_t>(ord))) alive = true;
    }
    if (!alive) continue;
    // Sound dictionaries stream strictly increasing keys; a damaged one may
    // not, and the table writer takes only increasing keys.
    const auto key = merger.key();
    if (next > 0 && !std::lexicographical_compare(last_key.begin(), last_key.end(), key.begin(), key.end()))
      return io_error(IoErrorKind::InvalidData, "term dictionary keys out of order");
    last_key.assign(key.begin(), key.end());
    if (auto r = dict.insert(key, {}); !r) return r;
    for (auto [i, ord] : matching) remaps[i][ord] = next;
    ++next;
  }
  if (auto r = dict.finish(); !r) return r;
  const auto d = static_cast<uint32_t>(counted.written());
  auto l = write_column_index(merged.serializable(), out);
  if (!l) return std::unexpected(l.error());
  if (auto r = write_u64_values(*remapped_term_ordinals(u64s, remaps, order), kColumnValuesCodecs, out); !r)
    return r;
  if (auto r = write_u32(out, *l); !r) return r;
  return write_u32(out, d);
}

IoResult<void> merge_columnar(std::span<const ColumnarReader> inputs,
                              std::span<const std::pair<std::string, ColumnType>> required,
                              const MergeOrder& order, ByteWriter& out) {
  FX_ASSERT(order.num_inputs() == inputs.size(), "one document count per input");
  std::vector<uint32_t> num_docs;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const uint32_t rows = inputs[i].num_rows();
    if (rows != order.input_num_docs(i))
      return io_error(IoErrorKind::InvalidData,
                      fmt::format("The columnar file of merge input {} holds {} rows, its segment {} "
                                  "documents",
                                  i, rows, order.input_num_docs(i)));
    num_docs.push_back(rows);
  }
  if (order.kind == MergeOrder::Kind::Shuffled) {
    for (const RowAddress& a : order.new_to_old)
      FX_ASSERT(a.segment_ordinal < inputs.size() && a.row < num_docs[a.segment_ordinal],
                "every merged row comes from a row of an input");
  }
  auto groups = group_columns_for_merge(inputs, required);
  if (!groups) return std::unexpected(groups.error());
  ColumnarSerializer ser(out);
  std::vector<uint8_t> column_key, last_column_key;
  for (const auto& [key, handles] : *groups) {
    auto opened = open_merge_group(handles, order);
    if (!opened) return std::unexpected(opened.error());
    const bool any = std::any_of(opened->columns.begin(), opened->columns.end(),
                                 [](const auto& c) { return c.has_value(); });
    if (!opened->required_column_type && !any) continue;
    const ColumnType type = merged_column_type(*opened);
    if (auto r = coerce_columns_to_type(type, opened->columns); !r) return r;
    const auto& name = key.first;
    // Names read from damaged keys (a 0 byte inside, invalid UTF-8) can
    // collide once written back as keys.
    write_column_key(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()), type, column_key);
    if (!last_column_key.empty() &&
        !std::lexicographical_compare(last_column_key.begin(), last_column_key.end(), column_key.begin(),
                                      column_key.end()))
      return io_error(IoErrorKind::InvalidData, "column keys of the inputs collide");
    last_column_key = column_key;
    ser.start_column(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()), type);
    if (auto r = merge_one_column(type, num_docs, opened->columns, order, ser.output()); !r) return r;
    if (auto r = ser.finish_column(); !r) return r;
  }
  return ser.finalize(order.num_rows());
}

}  // namespace sorvane::columnar
