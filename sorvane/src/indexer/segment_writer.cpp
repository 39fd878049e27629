#include "sorvane/indexer/segment_writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "sorvane/common/debug_text.h"
#include "sorvane/schema/document/se.h"
#include "sorvane/store/store_reader.h"

namespace sorvane {

namespace {

// Below this many terms a field's transducer is built in line: a helper
// thread costs more than it saves.
constexpr size_t kBackgroundKeysFrom = 2048;

constexpr std::string_view kTarget = "sorvane::indexer::segment_writer";
constexpr uint32_t kOpstampsCapacity = 1000;
constexpr size_t kTermBufferValueCapacity = 16;

Result<void> io(IoResult<void> r) {
  if (!r) return fail(SorvaneError(std::move(r).error()));
  return {};
}

// The sort field must give every document a place: only numerical and date
// fast columns do (another field's order would be empty and lose them all).
Result<void> check_sort_field(const Segment& segment) {
  const auto& sort = segment.index().settings().sort_by_field;
  if (!sort) return {};
  auto field = segment.schema().get_field(sort->field);
  if (!field) return {};  // reported by finalize, as the index settings name it
  const FieldEntry& e = segment.schema().get_field_entry(*field);
  switch (e.field_type.kind()) {
    case FieldKind::U64:
    case FieldKind::I64:
    case FieldKind::F64:
    case FieldKind::Date:
      if (e.is_fast()) return {};
      break;
    default: break;
  }
  return fail(SorvaneError::invalid_argument(fmt::format(
      "the field to sort the index by, {}, is not a u64, i64, f64 or date fast field",
      debug_quote(sort->field))));
}

// The analyzer of each field: its text indexing tokenizer, else "default".
Result<std::vector<TextAnalyzer>> resolve_field_tokenizers(const Schema& schema,
                                                           const TokenizerManager& tokenizers) {
  std::vector<TextAnalyzer> out;
  out.reserve(schema.num_fields());
  for (const FieldEntry& e : schema.fields()) {
    const std::optional<TextFieldIndexing>* indexing = nullptr;
    if (const auto* t = e.field_type.options_as<TextOptions>()) indexing = &t->indexing;
    if (const auto* j = e.field_type.options_as<JsonObjectOptions>()) indexing = &j->indexing;
    const std::string_view name =
        indexing && *indexing ? std::string_view((*indexing)->tokenizer) : std::string_view("default");
    auto analyzer = tokenizers.get(name);
    if (!analyzer) {
      return fail(SorvaneError::schema_error(fmt::format("Error getting tokenizer for field: {}", e.name)));
    }
    out.push_back(std::move(*analyzer));
  }
  return out;
}

SorvaneError wrong_kind(Type type, const FieldEntry& e) {
  return SorvaneError::schema_error(fmt::format("Expected a {} for field {}", type_name(type), debug_quote(e.name)));
}

uint64_t be_to_u32(std::span<const uint8_t> b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

void append_u32_be(Term& t, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  t.append_bytes(b);
}

// The order-keeping u64 term value of a non-text leaf for a field of type
// `type`, or nothing when the leaf is of another kind.
std::optional<uint64_t> fixed_width_value(Type type, const OwnedValue& v) {
  switch (type) {
    case Type::U64:
      if (const auto* x = v.as_u64()) return *x;
      break;
    case Type::I64:
      if (const auto* x = v.as_i64()) return i64_to_u64(*x);
      break;
    case Type::F64:
      if (const auto* x = v.as_f64()) return f64_to_u64(*x);
      break;
    case Type::Bool:
      if (const auto* x = v.as_bool()) return *x ? 1 : 0;
      break;
    case Type::Date:
      if (const auto* x = v.as_date()) return i64_to_u64(truncate_to_seconds(x->timestamp_nanos));
      break;
    default: break;
  }
  return std::nullopt;
}

// Forwards the postings of one field to the postings serializer.
class FieldSerializerSink final : public FieldPostingsSink {
 public:
  explicit FieldSerializerSink(FieldSerializer& s) : s_(s) {}
  Result<void> new_term(std::span<const uint8_t> key, uint32_t df, bool has_freq) override {
    return s_.new_term(key, df, has_freq);
  }
  void write_doc(uint32_t doc, uint32_t tf, std::span<const uint32_t> deltas) override {
    s_.write_doc(doc, tf, deltas);
  }
  Result<void> close_term() override { return s_.close_term(); }

 private:
  FieldSerializer& s_;
};

// Term order: field, path, then the value's bytes. Unequal prefixes order
// two values as their bytes do (a shorter value pads with zeros, and a
// proper prefix sorts first); equal ones compare in full.
bool term_less(const TermEntry& a, const TermEntry& b) {
  if (a.field != b.field) return a.field < b.field;
  if (a.ordered_path_id != b.ordered_path_id) return a.ordered_path_id < b.ordered_path_id;
  if (a.value_prefix != b.value_prefix) return a.value_prefix < b.value_prefix;
  const size_t n = std::min(a.value.size(), b.value.size());
  if (n > 8) {
    const int c = std::memcmp(a.value.data() + 8, b.value.data() + 8, n - 8);
    if (c != 0) return c < 0;
  }
  return a.value.size() < b.value.size();
}

// The first 8 bytes of a term's value big-endian, zero-padded.
uint64_t value_prefix_of(std::span<const uint8_t> value) {
  uint8_t b[8] = {};
  if (!value.empty()) std::memcpy(b, value.data(), std::min<size_t>(value.size(), 8));
  uint64_t p = 0;
  for (size_t i = 0; i < 8; ++i) p = p << 8 | b[i];
  return p;
}

// Byte `depth` (0..15) of the 16-byte key field, path id, value prefix,
// big-endian: the order of these keys is term_less's up to equal prefixes.
uint8_t term_key_byte(const TermEntry& t, unsigned depth) {
  if (depth < 4) return static_cast<uint8_t>(t.field >> (8 * (3 - depth)));
  if (depth < 8) return static_cast<uint8_t>(t.ordered_path_id >> (8 * (7 - depth)));
  return static_cast<uint8_t>(t.value_prefix >> (8 * (15 - depth)));
}

// Most-significant-byte radix sort on that key, comparison sorts for small
// runs and for runs of equal keys. A comparison sort of a segment's terms
// mispredicted a branch at nearly every step; the bytes of a vocabulary
// split it into small runs in two or three passes.
void radix_sort_terms(TermEntry* a, TermEntry* scratch, size_t n, unsigned depth) {
  constexpr size_t kSmall = 32;
  for (;;) {
    if (n <= kSmall) {
      for (size_t i = 1; i < n; ++i) {
        const TermEntry t = a[i];
        size_t j = i;
        for (; j > 0 && term_less(t, a[j - 1]); --j) a[j] = a[j - 1];
        a[j] = t;
      }
      return;
    }
    if (depth == 16) {
      std::sort(a, a + n, term_less);
      return;
    }
    uint32_t count[256] = {};
    for (size_t i = 0; i < n; ++i) ++count[term_key_byte(a[i], depth)];
    if (count[term_key_byte(a[0], depth)] == n) {
      ++depth;
      continue;
    }
    uint32_t start[256];
    uint32_t at = 0;
    for (size_t b = 0; b < 256; ++b) {
      start[b] = at;
      at += count[b];
    }
    uint32_t next[256];
    std::copy(std::begin(start), std::end(start), std::begin(next));
    for (size_t i = 0; i < n; ++i) scratch[next[term_key_byte(a[i], depth)]++] = a[i];
    std::copy(scratch, scratch + n, a);
    for (size_t b = 0; b < 256; ++b)
      if (count[b] > 1) radix_sort_terms(a + start[b], scratch + start[b], count[b], depth + 1);
    return;
  }
}

// A term of one field and path by its value prefix: what the radix passes
// move instead of whole entries.
struct PrefixRef {
  uint64_t prefix;
  uint32_t index;  // in the entries being sorted
};

// Terms of one field and path: a least-significant-byte radix sort of their
// value prefixes over the bytes that differ at all, then each run of equal
// prefixes by its whole values. A most-significant-byte sort spent most of
// its time setting up 256 buckets for runs of a few dozen terms.
void sort_by_prefix(std::vector<PrefixRef>& refs, const TermEntry* terms) {
  uint64_t any = 0, all = ~uint64_t{0};
  for (const PrefixRef& r : refs) any |= r.prefix, all &= r.prefix;
  const uint64_t varying = any ^ all;
  std::vector<PrefixRef> out(refs.size());
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if ((varying >> shift & 0xFF) == 0) continue;
    uint32_t start[256] = {};
    for (const PrefixRef& r : refs) ++start[r.prefix >> shift & 0xFF];
    uint32_t at = 0;
    for (uint32_t& c : start) at += std::exchange(c, at);
    for (const PrefixRef& r : refs) out[start[r.prefix >> shift & 0xFF]++] = r;
    refs.swap(out);
  }
  for (size_t i = 0; i < refs.size();) {
    size_t end = i + 1;
    while (end < refs.size() && refs[end].prefix == refs[i].prefix) ++end;
    if (end - i > 1)
      std::sort(refs.begin() + static_cast<std::ptrdiff_t>(i), refs.begin() + static_cast<std::ptrdiff_t>(end),
                [terms](const PrefixRef& x, const PrefixRef& y) { return term_less(terms[x.index], terms[y.index]); });
    i = end;
  }
}

void sort_terms(std::vector<TermEntry>& terms) {
  if (terms.size() < 2) return;
  bool one_path = true;
  for (const TermEntry& t : terms)
    if (t.field != terms[0].field || t.ordered_path_id != terms[0].ordered_path_id) {
      one_path = false;
      break;
    }
  if (!one_path) {
    std::vector<TermEntry> scratch(terms.size());
    radix_sort_terms(terms.data(), scratch.data(), terms.size(), 0);
    return;
  }
  // One field outside JSON (the usual case): the values' bytes alone.
  std::vector<PrefixRef> refs(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) refs[i] = {terms[i].value_prefix, static_cast<uint32_t>(i)};
  sort_by_prefix(refs, terms.data());
  std::vector<TermEntry> sorted;
  sorted.reserve(terms.size());
  for (const PrefixRef& r : refs) sorted.push_back(terms[r.index]);
  terms.swap(sorted);
}

}  // namespace

Result<uint64_t> initial_table_size(uint64_t per_thread_memory_budget) {
  const uint64_t limit = per_thread_memory_budget / 3;
  for (int k = 19; k >= 10; --k) {
    if (8 * (uint64_t{1} << k) < limit) return uint64_t{1} << k;
  }
  return fail(SorvaneError::invalid_argument(
      fmt::format("per thread memory budget (={}) is too small. Raise the memory budget or lower the "
                  "number of threads.",
                  per_thread_memory_budget)));
}

SegmentWriter::SegmentWriter(IndexingContext ctx, PerFieldPostingsWriter postings,
                             FieldNormsWriter norms, SegmentSerializer serializer,
                             FastFieldsWriter fast, std::vector<TextAnalyzer> analyzers, Schema schema)
    : ctx_(std::move(ctx)),
      per_field_postings_writers_(std::move(postings)),
      fieldnorms_writer_(std::move(norms)),
      segment_serializer_(std::move(serializer)),
      fast_field_writers_(std::move(fast)),
      per_field_text_analyzers_(std::move(analyzers)),
      term_buffer_(new_term_buffer(kTermBufferValueCapacity)),
      schema_(std::move(schema)) {
  doc_opstamps_.reserve(kOpstampsCapacity);
}

Result<SegmentWriter> SegmentWriter::create(uint64_t memory_budget, Segment segment) {
  auto table_size = initial_table_size(memory_budget);
  if (!table_size) return fail(std::move(table_size).error());
  if (auto r = check_sort_field(segment); !r) return fail(std::move(r).error());
  const Index index = segment.index();
  const Schema schema = segment.schema();
  auto serializer = SegmentSerializer::create(std::move(segment), false);
  if (!serializer) return fail(std::move(serializer).error());
  PerFieldPostingsWriter postings(schema);
  auto analyzers = resolve_field_tokenizers(schema, index.tokenizers());
  if (!analyzers) return fail(std::move(analyzers).error());
  IndexingContext ctx(static_cast<uint32_t>(*table_size));
  FieldNormsWriter norms = FieldNormsWriter::for_schema(schema);
  auto fast = FastFieldsWriter::from_schema(schema, index.fast_field_tokenizer());
  if (!fast) return fail(std::move(fast).error());
  return SegmentWriter(std::move(ctx), std::move(postings), std::move(norms), std::move(*serializer),
                       std::move(*fast), std::move(*analyzers), schema);
}

uint64_t SegmentWriter::mem_usage() const {
  uint64_t norms = 0;
  for (Field f : fieldnorms_writer_.fields_with_fieldnorm()) norms += fieldnorms_writer_.buffer(f)->capacity();
  return ctx_.mem_usage() + norms + fast_field_writers_.mem_usage() +
         segment_serializer_.store_writer().mem_usage();
}

Result<void> SegmentWriter::add_document(AddOperation op) {
  const Document& doc = op.document;
  for (const auto& [field, value] : doc.field_values) {
    if (field >= schema_.num_fields()) {
      return fail(SorvaneError::schema_error(fmt::format("Field id {} is not in the schema", field)));
    }
  }
  const uint32_t doc_id = max_doc_;
  doc_opstamps_.push_back(op.opstamp);
  if (auto r = fast_field_writers_.add_document(doc); !r) return r;

  sorted_values_.clear();
  for (const auto& [field, value] : doc.field_values) sorted_values_.emplace_back(field, &value);
  std::stable_sort(sorted_values_.begin(), sorted_values_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < sorted_values_.size();) {
    const Field field = sorted_values_[i].first;
    group_.clear();
    for (; i < sorted_values_.size() && sorted_values_[i].first == field; ++i) {
      group_.push_back(sorted_values_[i].second);
    }
    if (!schema_.get_field_entry(field).is_indexed()) continue;
    if (auto r = index_field(doc_id, field, group_); !r) return r;
  }
  if (auto r = store_document(doc); !r) return r;
  ++max_doc_;
  return {};
}

Result<void> SegmentWriter::index_field(uint32_t doc, Field field,
                                        std::span<const OwnedValue* const> values) {
  const FieldEntry& e = schema_.get_field_entry(field);
  const Type type = value_type_of(e.field_type.kind());
  term_buffer_.set_field_and_type(field, type);
  term_buffer_.truncate_value_bytes(0);
  PostingsWriter& writer = per_field_postings_writers_.get_for_field(field);
  using K = OwnedValue::Kind;
  switch (type) {
    case Type::Str: {
      IndexingPosition pos;
      for (const OwnedValue* v : values) {
        if (const auto* s = v->as_str()) {
          auto stream = per_field_text_analyzers_[field].token_stream(*s);
          if (auto r = io(writer.index_text(doc, *stream, term_buffer_, ctx_, pos)); !r) return r;
        } else if (const auto* p = v->as_pre_tok_str()) {
          PreTokenizedStream stream(*p);
          if (auto r = io(writer.index_text(doc, stream, term_buffer_, ctx_, pos)); !r) return r;
        }
      }
      fieldnorms_writer_.record(doc, field, pos.num_tokens);
      return {};
    }
    case Type::Facet:
      for (const OwnedValue* v : values) {
        const auto* facet = v->as_facet();
        if (!facet) return fail(wrong_kind(type, e));
        FacetTokenStream stream(facet->encoded());
        IndexingPosition pos;
        if (auto r = io(writer.index_text(doc, stream, term_buffer_, ctx_, pos)); !r) return r;
      }
      return {};
    case Type::Json:
      json_path_writer_.clear();
      json_path_writer_.set_expand_dots(e.field_type.options_as<JsonObjectOptions>()->expand_dots_enabled);
      json_positions_per_path_.clear();
      for (const OwnedValue* v : values) {
        const auto* object = v->as_object();
        if (!object) return fail(wrong_kind(type, e));
        if (auto r = index_json_object(doc, field, *object, writer); !r) return r;
      }
      return {};
    case Type::Bytes:
    case Type::IpAddr:
      for (const OwnedValue* v : values) {
        term_buffer_.truncate_value_bytes(0);
        if (type == Type::Bytes && v->kind() == K::Bytes) {
          term_buffer_.append_bytes(*v->as_bytes());
        } else if (type == Type::IpAddr && v->kind() == K::IpAddr) {
          term_buffer_.append_bytes(v->as_ip_addr()->octets);
        } else {
          return fail(wrong_kind(type, e));
        }
        if (auto r = io(writer.subscribe(doc, 0, term_buffer_, ctx_)); !r) return r;
      }
      break;
    default:
      for (const OwnedValue* v : values) {
        auto value = fixed_width_value(type, *v);
        if (!value) return fail(wrong_kind(type, e));
        term_buffer_.truncate_value_bytes(0);
        term_buffer_.append_u64_be(*value);
        if (auto r = io(writer.subscribe(doc, 0, term_buffer_, ctx_)); !r) return r;
      }
      break;
  }
  fieldnorms_writer_.record(doc, field, static_cast<uint32_t>(values.size()));
  return {};
}

Result<void> SegmentWriter::index_json_object(uint32_t doc, Field field,
                                              const OwnedValue::Object& object, PostingsWriter& writer) {
  for (const auto& [key, value] : object) {
    json_path_writer_.push(key);
    auto r = index_json_value(doc, field, value, writer);
    json_path_writer_.pop();
    if (!r) return r;
  }
  return {};
}

Result<void> SegmentWriter::index_json_value(uint32_t doc, Field field, const OwnedValue& value,
                                             PostingsWriter& writer) {
  using K = OwnedValue::Kind;
  switch (value.kind()) {
    case K::Array:
      for (const OwnedValue& v : *value.as_array()) {
        if (auto r = index_json_value(doc, field, v, writer); !r) return r;
      }
      return {};
    case K::Object: return index_json_object(doc, field, *value.as_object(), writer);
    case K::Null: return {};
    case K::Facet:
    case K::Bytes:
    case K::IpAddr:
    case K::PreTokStr: return fail(unsupported_json_leaf_error(value.kind()));
    default: break;
  }
  const uint32_t path_id = ctx_.path_to_unordered_id.get_or_allocate_unordered_id(json_path_writer_.as_str());
  term_buffer_.truncate_value_bytes(0);
  append_u32_be(term_buffer_, path_id);
  if (const auto* s = value.as_str()) {
    term_buffer_.append_bytes(std::string_view("s"));
    auto stream = per_field_text_analyzers_[field].token_stream(*s);
    return io(writer.index_text(doc, *stream, term_buffer_, ctx_,
                                json_positions_per_path_.get_position_for_path(path_id)));
  }
  Type type = Type::U64;
  switch (value.kind()) {
    case K::I64: type = Type::I64; break;
    case K::F64: type = Type::F64; break;
    case K::Bool: type = Type::Bool; break;
    case K::Date: type = Type::Date; break;
    default: break;
  }
  const uint8_t code = static_cast<uint8_t>(type);
  term_buffer_.append_bytes(std::span<const uint8_t>(&code, 1));
  term_buffer_.append_u64_be(*fixed_width_value(type, value));
  return io(writer.subscribe(doc, 0, term_buffer_, ctx_));
}

Result<void> SegmentWriter::store_document(const Document& doc) {
  StoreWriter& store = segment_serializer_.store_writer();
  if (auto r = io(serialize_stored_document(doc, schema_, store.begin_document())); !r) return r;
  return io(store.end_document());
}

Result<std::vector<uint64_t>> SegmentWriter::finalize() && {
  fieldnorms_writer_.pad_to_max_doc(max_doc_);
  std::optional<DocIdMapping> mapping;
  const Segment segment = segment_serializer_.segment();
  if (const auto& sort = segment.index().settings().sort_by_field) {
    if (!schema_.get_field(sort->field)) {
      return fail(SorvaneError::invalid_argument(
          fmt::format("field to sort index by not found: {}", debug_quote(sort->field))));
    }
    mapping = DocIdMapping::invert(
        fast_field_writers_.sort_order(sort->field, max_doc_, sort->order == Order::Desc));
  }
  const DocIdMapping* map = mapping ? &*mapping : nullptr;
  FX_LOG_DEBUG(kTarget, "remap-and-write");
  if (auto norms = segment_serializer_.extract_fieldnorms_serializer()) {
    if (auto r = io(fieldnorms_writer_.serialize(std::move(*norms), map)); !r) return fail(r.error());
  }
  auto norm_file = segment.open_read(SegmentComponent::FieldNorms);
  if (!norm_file) return fail(SorvaneError(std::move(norm_file).error()));
  auto norm_readers = FieldNormReaders::open(*norm_file);
  if (!norm_readers) return fail(std::move(norm_readers).error());
  if (auto r = serialize_postings(mapping, *norm_readers); !r) return fail(r.error());
  FX_LOG_DEBUG(kTarget, "fastfield-serialize");
  std::optional<std::span<const uint32_t>> old_to_new;
  if (mapping) old_to_new = std::span<const uint32_t>(mapping->old_doc_id_to_new());
  if (auto r = io(fast_field_writers_.serialize(max_doc_, old_to_new, segment_serializer_.fast_field_write()));
      !r) {
    return fail(r.error());
  }
  if (mapping) {
    FX_LOG_DEBUG(kTarget, "resort-docstore");
    if (auto r = rewrite_store(*mapping); !r) return fail(r.error());
  }
  FX_LOG_DEBUG(kTarget, "serializer-close");
  if (auto r = std::move(segment_serializer_).close(); !r) return fail(r.error());
  if (!mapping) return std::move(doc_opstamps_);
  std::vector<uint64_t> remapped;
  remapped.reserve(mapping->num_new_doc_ids());
  for (uint32_t old : mapping->new_doc_id_to_old()) {
    if (old >= doc_opstamps_.size()) {
      return fail(DataCorruption::comment_only("document mapping outside the segment's opstamps"));
    }
    remapped.push_back(doc_opstamps_[old]);
  }
  return remapped;
}

Result<void> SegmentWriter::serialize_postings(const std::optional<DocIdMapping>& mapping,
                                               const FieldNormReaders& norms) {
  const std::vector<uint32_t> ordered_ids = ctx_.path_to_unordered_id.unordered_id_to_ordered_id();
  const std::vector<std::string> ordered_paths = ctx_.path_to_unordered_id.ordered_id_to_path();
  std::vector<TermEntry> terms;
  terms.reserve(ctx_.term_index.len());
  std::optional<SorvaneError> corrupt;
  ctx_.term_index.for_each_addr(ctx_.term_arena, [&](std::span<const uint8_t> key, uint32_t addr) {
    if (corrupt) return;
    if (key.size() < Term::kHeaderLen || be_to_u32(key) >= schema_.num_fields()) {
      corrupt = DataCorruption::comment_only("term key without a schema field");
      return;
    }
    const auto field = static_cast<Field>(be_to_u32(key));
    // The prefix is taken while the key is in cache.
    if (schema_.get_field_entry(field).field_type.kind() != FieldKind::JsonObject) {
      const auto value = key.subspan(Term::kHeaderLen);
      terms.push_back({field, 0, value, addr, value_prefix_of(value)});
      return;
    }
    const uint64_t path_id = key.size() >= 9 ? be_to_u32(key.subspan(5)) : UINT64_MAX;
    if (path_id >= ordered_ids.size()) {
      corrupt = DataCorruption::comment_only("JSON term key without a known path");
      return;
    }
    const auto value = key.subspan(9);
    terms.push_back({field, ordered_ids[path_id], value, addr, value_prefix_of(value)});
  });
  if (corrupt) return fail(std::move(*corrupt));
  sort_terms(terms);
  const DocIdMapping* map = mapping ? &*mapping : nullptr;
  PostingsSerializer& postings = segment_serializer_.postings_serializer();
  for (size_t i = 0; i < terms.size();) {
    const Field field = terms[i].field;
    size_t end = i;
    while (end < terms.size() && terms[end].field == field) ++end;
    const PostingsWriter& writer = per_field_postings_writers_.get_for_field(field);
    auto reader = norms.get_field(field);
    if (!reader) return fail(std::move(reader).error());
    auto field_serializer = postings.new_field(field, writer.total_num_tokens(), std::move(*reader));
    if (!field_serializer) return fail(std::move(field_serializer).error());
    FieldSerializerSink sink(*field_serializer);
    const std::span<const TermEntry> run(terms.data() + i, end - i);
    // A plain field's keys are its sorted values: its transducer is built
    // on a helper thread meanwhile (a JSON field's keys carry their path).
    if (run.size() >= kBackgroundKeysFrom &&
        schema_.get_field_entry(field).field_type.kind() != FieldKind::JsonObject) {
      std::vector<std::span<const uint8_t>> keys;
      keys.reserve(run.size());
      for (const TermEntry& t : run) keys.push_back(t.value);
      field_serializer->insert_keys_in_background(std::move(keys));
    }
    if (auto r = writer.serialize(run, ordered_paths, map, ctx_, sink); !r) return r;
    if (auto r = field_serializer->close(); !r) return r;
    i = end;
  }
  return {};
}

Result<void> SegmentWriter::rewrite_store(const DocIdMapping& mapping) {
  const Segment& segment = segment_serializer_.segment();
  const IndexSettings& settings = segment.index().settings();
  auto file = segment.open_write(SegmentComponent::Store);
  if (!file) return fail(SorvaneError(std::move(file).error()));
  auto store = StoreWriter::create(std::make_unique<FileWriter>(std::move(*file)),
                                   settings.docstore_compression, settings.docstore_blocksize,
                                   settings.docstore_compress_dedicated_thread);
  if (!store) return fail(SorvaneError(std::move(store).error()));
  StoreWriter temp = segment_serializer_.replace_store_writer(std::move(*store));
  if (auto r = io(temp.close()); !r) return r;
  auto temp_file = segment.open_read(SegmentComponent::TempStore);
  if (!temp_file) return fail(SorvaneError(std::move(temp_file).error()));
  auto reader = StoreReader::open(*temp_file, 1);
  if (!reader) return fail(std::move(reader).error());
  StoreWriter& out = segment_serializer_.store_writer();
  for (uint32_t old : mapping.new_doc_id_to_old()) {
    auto bytes = reader->get_document_bytes(old);
    if (!bytes) return fail(std::move(bytes).error());
    if (auto r = io(out.store_bytes(bytes->as_slice())); !r) return r;
  }
  return {};
}

}  // namespace sorvane
