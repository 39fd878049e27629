#include "sorvane/indexer/merger.h"

#include <algorithm>
#include <chrono>
#include <queue>

#include <fmt/format.h>

#include "common/log.h"
#include "common/panic.h"
#include "sorvane/columnar/columnar/merge.h"
#include "sorvane/common/debug_text.h"
#include "sorvane/fastfield/writer.h"
#include "sorvane/fieldnorm/fieldnorm.h"
#include "sorvane/fieldnorm/writer.h"
#include "sorvane/postings/compression.h"
#include "sorvane/store/store_reader.h"

namespace sorvane {

namespace {

constexpr const char* kTarget = "sorvane::indexer::merger";

// Logs "{name} took {elapsed}" when the step ends, if debug logging is on.
class StepTimer {
 public:
  explicit StepTimer(const char* name) : name_(name) {
    if (common::log::enabled(common::log::Level::Debug)) start_ = std::chrono::steady_clock::now();
  }
  ~StepTimer() {
    if (!start_) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - *start_);
    FX_LOG_DEBUG(kTarget, "{} took {}us", name_, us.count());
  }

 private:
  const char* name_;
  std::optional<std::chrono::steady_clock::time_point> start_;
};

template <class T, class E>
Result<T> io(std::expected<T, E> r) {
  if (!r) return fail(SorvaneError(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Every alive document of a reader, ascending.
template <class F>
void for_each_alive(const SegmentReader& r, F&& f) {
  for (uint32_t d = 0; d < r.max_doc(); ++d) {
    if (!r.is_deleted(d)) f(d);
  }
}

// The k-way merge of the sort-ordered documents (a binary heap whose sift
// rules decide the order of equal values).
struct SortCursor {
  uint32_t ord;
  uint32_t doc;
};

}  // namespace

std::string DocAddress::debug() const {
  return fmt::format("DocAddress {{ segment_ord: {}, doc_id: {} }}", segment_ord, doc_id);
}

Result<void> check_merged_doc_count(uint64_t max_doc) {
  if (max_doc >= kMaxMergedDocs) {
    return fail(SorvaneError::invalid_argument(fmt::format(
        "The segment resulting from this merge would have {} docs,which exceeds the limit {}.", max_doc,
        kMaxMergedDocs)));
  }
  return {};
}

Result<SortFieldColumn> sort_field_column(const SegmentReader& reader, const IndexSortByField& sort) {
  if (auto f = reader.schema().get_field(sort.field); !f) return fail(std::move(f).error());
  auto column = reader.fast_fields().first_u64_column(std::nullopt, sort.field);
  if (!column) return fail(std::move(column).error());
  if (!*column) {
    return fail(SorvaneError::schema_error(fmt::format("Fast field not available: {}", debug_quote(sort.field))));
  }
  const columnar::Column<uint64_t>& col = (*column)->first;
  SortFieldColumn out;
  out.values.resize(reader.max_doc());
  for (uint32_t d = 0; d < reader.max_doc(); ++d) {
    const columnar::RowRange rows = col.index.value_row_ids(d);
    out.values[d] = rows.start < rows.end ? col.values->get_val(rows.start) : 0;
  }
  if (!out.values.empty()) {
    auto [lo, hi] = std::minmax_element(out.values.begin(), out.values.end());
    out.min_value = *lo;
    out.max_value = *hi;
  }
  return out;
}

Result<IndexMerger> IndexMerger::open(Schema schema, IndexSettings settings, std::span<const Segment> segments,
                                      std::vector<std::optional<AliveBitSet>> alive) {
  std::vector<SegmentReader> readers;
  uint64_t max_doc = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].meta().num_docs() == 0) continue;
    std::optional<AliveBitSet> custom = i < alive.size() ? alive[i] : std::nullopt;
    auto r = SegmentReader::open(segments[i], std::move(custom));
    if (!r) return fail(std::move(r).error());
    max_doc += r->num_docs();
    readers.push_back(std::move(*r));
  }
  if (const auto& sort = settings.sort_by_field) {
    std::vector<std::pair<uint64_t, size_t>> minima;
    for (size_t i = 0; i < readers.size(); ++i) {
      auto col = sort_field_column(readers[i], *sort);
      if (!col) return fail(std::move(col).error());
      minima.emplace_back(col->min_value, i);
    }
    std::stable_sort(minima.begin(), minima.end(), [&](const auto& a, const auto& b) {
      return sort->order == Order::Asc ? a.first < b.first : a.first > b.first;
    });
    std::vector<SegmentReader> sorted;
    for (const auto& [v, i] : minima) sorted.push_back(readers[i]);
    readers = std::move(sorted);
  }
  if (auto r = check_merged_doc_count(max_doc); !r) return fail(std::move(r).error());
  return IndexMerger(std::move(schema), std::move(settings), std::move(readers), static_cast<uint32_t>(max_doc));
}

SegmentDocIdMapping IndexMerger::stacked_mapping() const {
  SegmentDocIdMapping m;
  m.new_doc_id_to_old.reserve(max_doc_);
  bool deletes = false;
  for (uint32_t s = 0; s < readers_.size(); ++s) {
    deletes |= readers_[s].max_doc() != readers_[s].num_docs();
    for_each_alive(readers_[s], [&](uint32_t d) { m.new_doc_id_to_old.push_back({s, d}); });
    m.alive_bitsets.push_back(readers_[s].alive_bitset());
  }
  m.mapping_type = deletes ? MappingType::StackedWithDeletes : MappingType::Stacked;
  return m;
}

Result<SegmentDocIdMapping> IndexMerger::get_doc_id_mapping() const {
  const auto& sort = settings_.sort_by_field;
  if (!sort) return stacked_mapping();
  std::vector<SortFieldColumn> cols;
  for (const SegmentReader& r : readers_) {
    auto c = sort_field_column(r, *sort);
    if (!c) return fail(std::move(c).error());
    cols.push_back(std::move(*c));
  }
  const bool asc = sort->order == Order::Asc;
  bool in_order = true;
  for (size_t i = 1; i < cols.size(); ++i) {
    in_order &= asc ? cols[i - 1].max_value <= cols[i].min_value : cols[i - 1].min_value >= cols[i].max_value;
  }
  if (in_order) return stacked_mapping();

  // Next alive document of a reader at or after `from`, or max_doc.
  auto next_alive = [&](uint32_t ord, uint32_t from) {
    const SegmentReader& r = readers_[ord];
    while (from < r.max_doc() && r.is_deleted(from)) ++from;
    return from;
  };
  auto value = [&](const SortCursor& c) { return cols[c.ord].values[c.doc]; };
  // Whether a comes strictly before b.
  auto before = [&](const SortCursor& a, const SortCursor& b) {
    return asc ? value(a) < value(b) : value(a) > value(b);
  };
  std::vector<SortCursor> heap;
  for (uint32_t s = 0; s < readers_.size(); ++s) {
    const uint32_t d = next_alive(s, 0);
    if (d < readers_[s].max_doc()) heap.push_back({s, d});
  }
  auto sift_down = [&](size_t p) {
    const size_t n = heap.size();
    for (;;) {
      const size_t l = 2 * p + 1, r = l + 1;
      if (r < n) {
        const size_t c = before(heap[r], heap[l]) ? r : l;
        if (!before(heap[c], heap[p])) return;
        std::swap(heap[c], heap[p]);
        p = c;
      } else {
        if (l < n && before(heap[l], heap[p])) std::swap(heap[l], heap[p]);
        return;
      }
    }
  };
  for (size_t i = heap.size() / 2; i-- > 0;) sift_down(i);
  SegmentDocIdMapping m;
  m.new_doc_id_to_old.reserve(max_doc_);
  while (!heap.empty()) {
    SortCursor& top = heap.front();
    m.new_doc_id_to_old.push_back({top.ord, top.doc});
    const uint32_t d = next_alive(top.ord, top.doc + 1);
    if (d < readers_[top.ord].max_doc()) {
      top.doc = d;
    } else {
      heap.front() = heap.back();
      heap.pop_back();
    }
    if (!heap.empty()) sift_down(0);
  }
  m.mapping_type = MappingType::Shuffled;
  for (const SegmentReader& r : readers_) m.alive_bitsets.push_back(r.alive_bitset());
  return m;
}

Result<uint32_t> IndexMerger::write(SegmentSerializer serializer) const {
  auto mapping = get_doc_id_mapping();
  if (!mapping) return fail(std::move(mapping).error());
  FX_LOG_DEBUG(kTarget, "write-fieldnorms");
  if (auto norms = serializer.extract_fieldnorms_serializer()) {
    if (auto r = write_fieldnorms(std::move(*norms), *mapping); !r) return fail(std::move(r).error());
  }
  FX_LOG_DEBUG(kTarget, "write-postings");
  auto norm_file = serializer.segment().open_read(SegmentComponent::FieldNorms);
  if (!norm_file) return fail(SorvaneError(std::move(norm_file).error()));
  auto norms = FieldNormReaders::open(*norm_file);
  if (!norms) return fail(std::move(norms).error());
  if (auto r = write_postings(serializer.postings_serializer(), *norms, *mapping); !r) {
    return fail(std::move(r).error());
  }
  FX_LOG_DEBUG(kTarget, "write-storagefields");
  if (auto r = write_storable_fields(serializer.store_writer(), *mapping); !r) return fail(std::move(r).error());
  FX_LOG_DEBUG(kTarget, "write-fastfields");
  if (auto r = write_fast_fields(serializer.fast_field_write(), std::move(*mapping)); !r) {
    return fail(std::move(r).error());
  }
  FX_LOG_DEBUG(kTarget, "close-serializer");
  if (auto r = std::move(serializer).close(); !r) return fail(std::move(r).error());
  return max_doc_;
}

Result<void> IndexMerger::write_fieldnorms(CompositeWrite out, const SegmentDocIdMapping& mapping) const {
  for (Field field = 0; field < schema_.num_fields(); ++field) {
    if (!field_keeps_fieldnorms(schema_.get_field_entry(field))) continue;
    std::vector<FieldNormReader> norms;
    for (const SegmentReader& r : readers_) {
      auto n = r.get_fieldnorms_reader(field);
      if (!n) return fail(std::move(n).error());
      norms.push_back(std::move(*n));
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(max_doc_);
    for (const DocAddress& a : mapping.new_doc_id_to_old) bytes.push_back(norms[a.segment_ord].fieldnorm_id(a.doc_id));
    if (auto r = io(serialize_fieldnorm_field(out, field, bytes)); !r) return r;
  }
  return io(std::move(out).close());
}

Result<void> IndexMerger::write_postings(PostingsSerializer& out, const FieldNormReaders& norms,
                                         const SegmentDocIdMapping& mapping) const {
  for (Field field = 0; field < schema_.num_fields(); ++field) {
    if (!schema_.get_field_entry(field).is_indexed()) continue;
    if (auto r = write_postings_for_field(field, out, norms, mapping); !r) return r;
  }
  return {};
}

namespace {

// The union of the fields' term streams: each distinct key once, with the
// (segment ordinal, term info) of every segment that holds it, in segment
// order.
class TermMerger {
 public:
  explicit TermMerger(std::vector<TermStreamer> streams) : streams_(std::move(streams)) {
    for (uint32_t s = 0; s < streams_.size(); ++s) push(s);
  }
  bool advance() {
    current_.clear();
    if (heap_.empty()) return false;
    key_ = heap_.top().key;
    while (!heap_.empty() && heap_.top().key == key_) {
      const uint32_t s = heap_.top().ord;
      heap_.pop();
      current_.emplace_back(s, streams_[s].value());
      push(s);
    }
    std::sort(current_.begin(), current_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return true;
  }
  const std::vector<uint8_t>& key() const { return key_; }
  const std::vector<std::pair<uint32_t, TermInfo>>& current() const { return current_; }
  // The first stream that ended on damage.
  const std::optional<IoError>& error() const { return error_; }

 private:
  struct Head {
    std::vector<uint8_t> key;
    uint32_t ord;
    bool operator>(const Head& o) const { return key != o.key ? key > o.key : ord > o.ord; }
  };
  void push(uint32_t s) {
    if (streams_[s].advance()) {
      heap_.push({std::vector<uint8_t>(streams_[s].key().begin(), streams_[s].key().end()), s});
    } else if (streams_[s].error() && !error_) {
      error_ = streams_[s].error();
    }
  }
  std::vector<TermStreamer> streams_;
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heap_;
  std::vector<uint8_t> key_;
  std::vector<std::pair<uint32_t, TermInfo>> current_;
  std::optional<IoError> error_;
};

struct PendingDoc {
  uint32_t doc;
  uint32_t term_freq;
  std::vector<uint32_t> positions;
};

void to_deltas(const std::vector<uint32_t>& positions, std::vector<uint32_t>& deltas) {
  if (deltas.size() < positions.size()) deltas.resize(positions.size(), 0);
  uint32_t prev = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    deltas[i] = positions[i] - prev;
    prev = positions[i];
  }
}

}  // namespace

Result<void> IndexMerger::write_postings_for_field(Field field, PostingsSerializer& out,
                                                   const FieldNormReaders& norms,
                                                   const SegmentDocIdMapping& mapping) const {
  StepTimer timer("write-postings-for-field");
  auto norm_reader = norms.get_field(field);
  if (!norm_reader) return fail(std::move(norm_reader).error());
  const auto option = schema_.get_field_entry(field).field_type.index_record_option();
  FX_ASSERT(option.has_value(), "Encountered a field that is not supposed to be\n                         indexed. Have you modified the schema?");

  std::vector<std::shared_ptr<const InvertedIndexReader>> indexes;
  std::vector<TermStreamer> streams;
  for (const SegmentReader& r : readers_) {
    auto inv = r.inverted_index(field);
    if (!inv) return fail(std::move(inv).error());
    streams.push_back((*inv)->terms().stream());
    indexes.push_back(std::move(*inv));
  }
  TermMerger terms(std::move(streams));

  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<std::vector<uint32_t>> remap(readers_.size());
  for (size_t s = 0; s < readers_.size(); ++s) remap[s].assign(readers_[s].max_doc(), kNone);
  for (uint32_t n = 0; n < mapping.new_doc_id_to_old.size(); ++n) {
    const DocAddress& a = mapping.new_doc_id_to_old[n];
    remap[a.segment_ord][a.doc_id] = n;
  }

  uint64_t total_tokens = 0;
  for (size_t s = 0; s < readers_.size(); ++s) {
    const SegmentReader& r = readers_[s];
    if (!r.has_deletes()) {
      total_tokens += indexes[s]->total_num_tokens();
      continue;
    }
    auto fr = r.fieldnorms_readers().get_field(field);
    if (!fr) return fail(std::move(fr).error());
    if (*fr) {
      std::array<uint64_t, 256> counts{};
      for_each_alive(r, [&](uint32_t d) { ++counts[(*fr)->fieldnorm_id(d)]; });
      for (size_t id = 0; id < 256; ++id) total_tokens += counts[id] * id_to_fieldnorm(static_cast<uint8_t>(id));
    } else {
      total_tokens += static_cast<uint64_t>(static_cast<double>(indexes[s]->total_num_tokens()) *
                                            (static_cast<double>(r.num_docs()) / static_cast<double>(r.max_doc())));
    }
  }

  auto field_serializer = out.new_field(field, total_tokens, std::move(*norm_reader));
  if (!field_serializer) return fail(std::move(field_serializer).error());
  const bool shuffled = mapping.mapping_type == MappingType::Shuffled;
  std::vector<uint32_t> positions;
  positions.reserve(1000);
  std::vector<uint32_t> deltas(512, 0);
  std::vector<std::pair<uint32_t, SegmentPostings>> kept;
  std::vector<PendingDoc> pending;
  while (terms.advance()) {
    kept.clear();
    uint64_t total = 0;
    for (const auto& [s, info] : terms.current()) {
      auto postings = indexes[s]->postings_for_term_info(info, *option);
      if (!postings) return fail(SorvaneError(std::move(postings).error()));
      const auto& alive = readers_[s].alive_bitset();
      const uint32_t live = alive ? postings->alive_doc_freq(*alive) : postings->doc_freq();
      if (live == 0) continue;
      total += live;
      kept.emplace_back(s, std::move(*postings));
    }
    if (total == 0) continue;
    const bool has_freq = kept.front().second.block_postings().freq_len() != 0;
    for (const auto& [s, p] : kept) {
      if ((p.block_postings().freq_len() != 0) != has_freq) {
        return fail(DataCorruption::comment_only("Term freqs are inconsistent across segments"));
      }
    }
    if (auto r = field_serializer->new_term(terms.key(), static_cast<uint32_t>(total), has_freq); !r) return r;
    for (auto& [s, postings] : kept) {
      const std::vector<uint32_t>& table = remap[s];
      for (uint32_t d = postings.doc(); d != TERMINATED; d = postings.advance()) {
        const uint32_t n = d < table.size() ? table[d] : kNone;
        if (n == kNone) continue;
        uint32_t tf = 0;
        positions.clear();
        if (has_freq) {
          postings.positions(positions);
          tf = postings.term_freq();
        }
        if (shuffled) {
          pending.push_back({n, tf, positions});
          continue;
        }
        to_deltas(positions, deltas);
        field_serializer->write_doc(n, tf, std::span(deltas.data(), positions.size()));
      }
    }
    if (shuffled) {
      std::sort(pending.begin(), pending.end(), [](const PendingDoc& a, const PendingDoc& b) { return a.doc < b.doc; });
      for (const PendingDoc& p : pending) {
        to_deltas(p.positions, deltas);
        field_serializer->write_doc(p.doc, p.term_freq, std::span(deltas.data(), p.positions.size()));
      }
      pending.clear();
    }
    if (auto r = field_serializer->close_term(); !r) return r;
  }
  if (terms.error()) return fail(SorvaneError(*terms.error()));
  return field_serializer->close();
}

Result<void> IndexMerger::write_storable_fields(StoreWriter& store, const SegmentDocIdMapping& mapping) const {
  StepTimer timer("write-storable-fields");
  FX_LOG_DEBUG(kTarget, "write-storable-field");
  auto alive_of = [](const SegmentReader& r) {
    return r.alive_bitset() ? std::optional<ReadOnlyBitSet>(r.alive_bitset()->bitset()) : std::nullopt;
  };
  if (mapping.mapping_type == MappingType::Shuffled) {
    FX_LOG_DEBUG(kTarget, "non-trivial-doc-id-mapping");
    std::vector<StoreReader> stores;
    for (const SegmentReader& r : readers_) {
      auto s = StoreReader::open(r.store_file(), 50);
      if (!s) return fail(std::move(s).error());
      stores.push_back(std::move(*s));
    }
    std::vector<StoreReader::RawDocIter> iters;
    for (size_t i = 0; i < readers_.size(); ++i) iters.push_back(stores[i].iter_raw_docs(alive_of(readers_[i])));
    for (const DocAddress& a : mapping.new_doc_id_to_old) {
      auto doc = iters.at(a.segment_ord).next();
      if (!doc) {
        return fail(DataCorruption::comment_only(
            fmt::format("unexpected missing document in docstore on merge, doc address {}", a.debug())));
      }
      if (!*doc) return fail(std::move(*doc).error());
      if (auto r = io(store.store_bytes((*doc)->as_slice())); !r) return r;
    }
    return {};
  }
  FX_LOG_DEBUG(kTarget, "trivial-doc-id-mapping");
  for (const SegmentReader& r : readers_) {
    auto s = StoreReader::open(r.store_file(), 1);
    if (!s) return fail(std::move(s).error());
    auto checkpoints = s->skip_index().checkpoints();
    if (!checkpoints) return fail(SorvaneError(std::move(checkpoints).error()));
    // Small stores are re-written so the merged one does not fill up with
    // small blocks.
    if (!r.has_deletes() && std::min<size_t>(checkpoints->size(), 7) >= 6) {
      if (auto res = io(store.stack(*s)); !res) return res;
      continue;
    }
    auto it = s->iter_raw_docs(alive_of(r));
    while (auto doc = it.next()) {
      if (!*doc) return fail(std::move(*doc).error());
      if (auto res = io(store.store_bytes((*doc)->as_slice())); !res) return res;
    }
  }
  return {};
}

Result<void> IndexMerger::write_fast_fields(ByteWriter& out, SegmentDocIdMapping mapping) const {
  StepTimer timer("write-fast-fields");
  std::vector<std::pair<std::string, columnar::ColumnType>> required;
  for (const FieldEntry& e : schema_.fields()) {
    if (!e.is_fast()) continue;
    if (auto type = registered_column_type(e.field_type.kind())) required.emplace_back(e.name, *type);
  }
  std::vector<columnar::ColumnarReader> inputs;
  std::vector<uint32_t> num_docs;
  for (const SegmentReader& r : readers_) {
    inputs.push_back(r.fast_fields().columnar());
    num_docs.push_back(r.max_doc());
  }
  columnar::MergeOrder order;
  if (mapping.mapping_type == MappingType::Stacked) {
    order = columnar::MergeOrder::stacked(num_docs);
  } else {
    std::vector<columnar::RowAddress> new_to_old;
    new_to_old.reserve(mapping.new_doc_id_to_old.size());
    for (const DocAddress& a : mapping.new_doc_id_to_old) new_to_old.push_back({a.segment_ord, a.doc_id});
    std::vector<std::optional<ReadOnlyBitSet>> alive;
    for (const auto& a : mapping.alive_bitsets) {
      alive.push_back(a ? std::optional<ReadOnlyBitSet>(a->bitset()) : std::nullopt);
    }
    order = columnar::MergeOrder::shuffled(std::move(new_to_old), std::move(alive), std::move(num_docs));
  }
  return io(columnar::merge_columnar(inputs, required, order, out));
}

}  // namespace sorvane
