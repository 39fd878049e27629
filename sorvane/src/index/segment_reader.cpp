#include "sorvane/index/segment_reader.h"

#include <fmt/format.h>

#include <mutex>

#include "common/log.h"
#include "sorvane/common/debug_text.h"
#include "sorvane/store/store_reader.h"

namespace sorvane {

namespace {

constexpr const char* kLogTarget = "sorvane::index::segment_reader";

Result<FileSlice> open_component(const Segment& segment, SegmentComponent c) {
  auto f = segment.open_read(c);
  if (!f) return fail(SorvaneError(std::move(f).error()));
  return std::move(*f);
}

Result<CompositeFile> open_composite(const FileSlice& file) {
  auto c = CompositeFile::open(file);
  if (!c) return fail(SorvaneError(std::move(c).error()));
  return std::move(*c);
}

}  // namespace

Result<std::optional<AliveBitSet>> combine_alive_bitsets(const std::optional<AliveBitSet>& own,
                                                         const std::optional<AliveBitSet>& custom,
                                                         uint32_t max_doc) {
  if (!own && !custom) return std::optional<AliveBitSet>();
  for (const auto* set : {&own, &custom})
    if (*set && (*set)->max_value() != max_doc)
      return fail(SorvaneError::invalid_argument(
          fmt::format("An alive set of {} documents for a segment of {}", (*set)->max_value(), max_doc)));
  // Rebuilt word by word to exactly max_doc bits: words missing from a
  // stored set are deleted documents, bits past max_doc are dropped.
  const size_t words = (size_t{max_doc} + 63) / 64;
  std::vector<uint8_t> bytes;
  bytes.reserve(4 + 8 * words);
  append_u32_le(bytes, max_doc);
  auto word_of = [](const std::optional<AliveBitSet>& s, size_t i) -> uint64_t {
    if (!s) return ~uint64_t{0};
    const ReadOnlyBitSet& b = s->bitset();
    return i < b.num_words() ? b.word(i) : 0;
  };
  for (size_t i = 0; i < words; ++i) {
    uint64_t w = word_of(own, i) & word_of(custom, i);
    if (i + 1 == words && max_doc % 64 != 0) w &= (uint64_t{1} << (max_doc % 64)) - 1;
    append_u64_le(bytes, w);
  }
  auto set = AliveBitSet::open(OwnedBytes(std::move(bytes)));
  if (!set) return fail(SorvaneError(std::move(set).error()));
  return std::optional(std::move(*set));
}

Result<SegmentReader> SegmentReader::open(const Segment& segment, std::optional<AliveBitSet> custom_alive) {
  auto s = std::make_shared<State>();
  const SegmentMeta& meta = segment.meta();
  auto terms = open_component(segment, SegmentComponent::Terms);
  if (!terms) return fail(std::move(terms).error());
  auto t = open_composite(*terms);
  if (!t) return fail(std::move(t).error());
  s->terms = std::move(*t);

  auto store = open_component(segment, SegmentComponent::Store);
  if (!store) return fail(std::move(store).error());
  s->store = std::move(*store);

  auto postings = open_component(segment, SegmentComponent::Postings);
  if (!postings) return fail(std::move(postings).error());
  auto p = open_composite(*postings);
  if (!p) return fail(std::move(p).error());
  s->postings = std::move(*p);

  auto positions = segment.open_read(SegmentComponent::Positions);
  if (positions) {
    auto c = open_composite(*positions);
    if (!c) return fail(std::move(c).error());
    s->positions = std::move(*c);
  } else if (positions.error().kind != OpenReadError::Kind::FileDoesNotExist) {
    return fail(SorvaneError(std::move(positions).error()));
  }

  s->schema = segment.schema();

  auto fast = open_component(segment, SegmentComponent::FastFields);
  if (!fast) return fail(std::move(fast).error());
  auto ff = FastFieldReaders::open(*fast, s->schema);
  if (!ff) return fail(std::move(ff).error());
  s->fast_fields = std::move(*ff);

  auto norms = open_component(segment, SegmentComponent::FieldNorms);
  if (!norms) return fail(std::move(norms).error());
  auto fn = FieldNormReaders::open(*norms);
  if (!fn) return fail(std::move(fn).error());
  s->fieldnorms = std::move(*fn);

  const uint32_t max_doc = meta.max_doc();
  std::optional<AliveBitSet> own;
  if (meta.has_deletes()) {
    auto del = open_component(segment, SegmentComponent::Delete);
    if (!del) return fail(std::move(del).error());
    auto bytes = read_all_bytes(*del);
    if (!bytes) return fail(std::move(bytes).error());
    auto set = AliveBitSet::open(std::move(*bytes));
    if (!set) return fail(SorvaneError(std::move(set).error()));
    if (set->max_value() != max_doc)
      return fail(DataCorruption::with_path(
          meta.relative_path(SegmentComponent::Delete),
          fmt::format("The deletes file describes {} documents, the segment holds {}", set->max_value(), max_doc)));
    own = std::move(*set);
  }
  // The document count is what every per-document reader is sized by: it
  // must be what the norms and the store hold, or damaged metadata could
  // claim billions of documents for a segment of a few.
  for (Field f = 0; f < s->schema.num_fields(); ++f) {
    auto norms_of = s->fieldnorms.get_field_checked(f, max_doc);
    if (!norms_of) return fail(std::move(norms_of).error());
  }
  {
    auto docs = StoreReader::open(s->store, 0);
    if (!docs) return fail(std::move(docs).error());
    auto checkpoints = docs->skip_index().checkpoints();
    if (!checkpoints) return fail(SorvaneError(std::move(checkpoints).error()));
    const uint32_t stored = checkpoints->empty() ? 0 : checkpoints->back().doc_end;
    if (stored != max_doc)
      return fail(DataCorruption::with_path(
          meta.relative_path(SegmentComponent::Store),
          fmt::format("The store holds {} documents, the segment claims {}", stored, max_doc)));
  }
  auto alive = combine_alive_bitsets(own, custom_alive, max_doc);
  if (!alive) return fail(std::move(alive).error());

  s->segment_id = meta.id();
  s->max_doc = max_doc;
  s->alive = std::move(*alive);
  s->num_docs = s->alive ? static_cast<uint32_t>(s->alive->num_alive_docs()) : max_doc;
  s->delete_opstamp = meta.delete_opstamp();
  return SegmentReader(std::move(s));
}

Result<std::shared_ptr<const InvertedIndexReader>> SegmentReader::inverted_index(Field field) const {
  {
    std::shared_lock lock(s_->cache.mu);
    auto it = s_->cache.readers.find(field);
    if (it != s_->cache.readers.end()) return it->second;
  }
  const FieldEntry& entry = s_->schema.get_field_entry(field);
  const std::optional<IndexRecordOption> option = entry.field_type.index_record_option();
  if (!option) FX_LOG_WARN(kLogTarget, "Field {} does not seem indexed.", debug_quote(entry.name));
  auto postings = s_->postings.open_read(field);
  if (!postings || !option)
    return std::make_shared<const InvertedIndexReader>(
        InvertedIndexReader::empty(option.value_or(IndexRecordOption::Basic)));
  auto terms = s_->terms.open_read(field);
  if (!terms)
    return fail(DataCorruption::comment_only(fmt::format(
        "Failed to open field {}'s term dictionary in the composite file. Has the schema been modified?",
        debug_quote(entry.name))));
  auto positions = s_->positions.open_read(field);
  if (!positions)
    return fail(DataCorruption::comment_only(fmt::format(
        "Failed to open field {}'s positions in the composite file. Has the schema been modified?",
        debug_quote(entry.name))));
  auto dictionary = TermDictionary::open(*terms);
  if (!dictionary) return fail(SorvaneError(std::move(dictionary).error()));
  if (postings->len() < 8)
    return fail(SorvaneError(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  auto header = postings->read_bytes_slice(0, 8);
  if (!header) return fail(SorvaneError(std::move(header).error()));
  auto reader = std::make_shared<const InvertedIndexReader>(std::move(*dictionary), postings->slice_from(8),
                                                            std::move(*positions), *option,
                                                            load_u64_le(header->data()), s_->max_doc,
                                                            s_->damage);
  std::unique_lock lock(s_->cache.mu);
  s_->cache.readers[field] = reader;
  return std::shared_ptr<const InvertedIndexReader>(reader);
}

Result<FieldNormReader> SegmentReader::get_fieldnorms_reader(Field field) const {
  auto r = s_->fieldnorms.get_field_checked(field, s_->max_doc);
  if (!r) return fail(std::move(r).error());
  if (!*r)
    return fail(SorvaneError::schema_error(
        fmt::format("Field norm not found for field {}. Was the field set to record norm during indexing?",
                    debug_quote(s_->schema.get_field_name(field)))));
  return std::move(**r);
}

SorvaneError damaged_postings(const SegmentReader& reader) {
  return DataCorruption::comment_only(fmt::format(
      "The postings of segment {} are damaged (a block out of order or past its skip entry, or frequencies "
      "past the stored positions)",
      reader.segment_id().uuid_string()));
}

}  // namespace sorvane
