#include "sorvane/postings/postings_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/log.h"

namespace sorvane {

namespace {

constexpr std::string_view kTarget = "sorvane::postings::postings_writer";

template <class R>
Result<void> serialize_term(std::span<const uint8_t> key, const R& rec, const IndexingContext& ctx,
                            const DocIdMapping* mapping, FieldPostingsSink& sink,
                            RecorderBuffers& buf) {
  const auto df = rec.term_doc_freq();
  if (auto r = sink.new_term(key, df.value_or(0), df.has_value()); !r) return r;
  if (auto r = rec.serialize(ctx.postings_arena, mapping, sink, buf); !r) return r;
  return sink.close_term();
}

// The plain writer of one recorder kind.
template <class R>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  IoResult<void> subscribe(uint32_t doc, uint32_t position, const Term& term,
                           IndexingContext& ctx) override {
    return record(doc, position, term, ctx);
  }

  Result<void> serialize(std::span<const TermEntry> terms, std::span<const std::string>,
                         const DocIdMapping* mapping, const IndexingContext& ctx,
                         FieldPostingsSink& sink) const override {
    RecorderBuffers buf;
    // Terms come in term order, their records and streams lie in arrival
    // order: the key and record of a term a few ahead, then the stream
    // head it names, are brought into cache before they are needed.
    constexpr size_t kRecordAhead = 16, kStreamAhead = 8;
    for (size_t i = 0; i < terms.size(); ++i) {
      if (i + kRecordAhead < terms.size()) {
        __builtin_prefetch(terms[i + kRecordAhead].value.data());
        __builtin_prefetch(ctx.term_arena.ptr(terms[i + kRecordAhead].record_addr));
      }
      if (i + kStreamAhead < terms.size()) {
        const uint32_t head = ctx.term_arena.read_pod<R>(terms[i + kStreamAhead].record_addr).stack.head;
        if (head != stacker::kNullAddr) __builtin_prefetch(ctx.postings_arena.ptr(head));
      }
      const TermEntry& t = terms[i];
      const R rec = ctx.term_arena.read_pod<R>(t.record_addr);
      if (auto r = serialize_term(t.value, rec, ctx, mapping, sink, buf); !r) return r;
    }
    return {};
  }

  // Tokens are taken a run at a time: each is hashed as it is cut and its
  // table slot prefetched; then, while the run is recorded in order, the
  // entry of a token kEntryAhead places on is prefetched, and the postings
  // tail of one kTailAhead places on (its entry by then cached), so the
  // cache misses of a large term table overlap instead of stalling one by
  // one. Recording order and results are those of recording each token as
  // it comes.
  IoResult<void> index_text(uint32_t doc, TokenStream& stream, Term& term_buffer,
                            IndexingContext& ctx, IndexingPosition& pos) override {
    const std::span<const uint8_t> prefix = term_buffer.serialized();  // header and JSON path
    uint32_t running_end = pos.end_position;
    uint32_t indexed = 0;
    IoResult<void> result;
    bool more = true;
    while (result && more) {
      run_.clear();
      keys_len_ = 0;
      while (run_.size() < kRunLen && (more = stream.advance())) {
        const Token& token = stream.token();
        if (token.text.size() > kMaxTokenLen) {
          FX_LOG_WARN(kTarget, "A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped.",
                      token.text.size(), kMaxTokenLen);
          continue;
        }
        Pending& p = run_.emplace_back();
        // Keys are appended by hand: two vector inserts a token showed.
        const size_t need = prefix.size() + token.text.size();
        if (keys_len_ + need > keys_.size()) keys_.resize(std::max(2 * keys_.size(), keys_len_ + need + 4096));
        uint8_t* key = keys_.data() + keys_len_;
        std::memcpy(key, prefix.data(), prefix.size());
        std::memcpy(key + prefix.size(), token.text.data(), token.text.size());
        p.key_at = static_cast<uint32_t>(keys_len_);
        p.key_len = static_cast<uint32_t>(need);
        keys_len_ += need;
        p.start = pos.end_position + static_cast<uint32_t>(token.position);
        p.end = p.start + static_cast<uint32_t>(token.position_length);
        p.hash = TermMap::hash(key_of(p));
        ctx.term_index.prefetch_slot(p.hash);
      }
      const size_t n = run_.size();
      auto look_up_entry = [&](Pending& q) {
        q.entry = ctx.term_index.prefetch_candidate_entry(ctx.term_arena, q.hash, q.key_len + sizeof(R));
      };
      for (size_t i = 0; i < std::min(n, kEntryAhead); ++i) look_up_entry(run_[i]);
      for (size_t i = 0; i < n; ++i) {
        if (i + kEntryAhead < n) look_up_entry(run_[i + kEntryAhead]);
        if (i + kTailAhead < n) {
          Pending& q = run_[i + kTailAhead];
          if (q.entry != stacker::kNullAddr) {
            q.record = ctx.term_index.matching_record(ctx.term_arena, q.entry, key_of(q));
            if (q.record != stacker::kNullAddr) {
              const uint32_t tail = ctx.term_arena.template read_pod<R>(q.record).stack.tail;
              if (tail != stacker::kNullAddr) __builtin_prefetch(ctx.postings_arena.ptr(tail), 1);
            }
          }
        }
        const Pending& p = run_[i];
        running_end = std::max(running_end, p.end);
        ++total_num_tokens_;
        if (p.record != stacker::kNullAddr) {
          // Its entry was found a few tokens back, and entries never move:
          // the record is updated where it lies, without a second probe.
          IoResult<R> updated =
              update_recorder<R>(ctx.term_arena.template read_pod<R>(p.record), doc, p.start, ctx.postings_arena);
          if (!updated) {
            result = std::unexpected(std::move(updated).error());
            break;
          }
          ctx.term_arena.write_pod<R>(p.record, *updated);
        } else {
          result = ctx.term_index.mutate_or_create_hashed<R>(
              ctx.term_arena, key_of(p), p.hash,
              [&](std::optional<R> cur) { return update_recorder<R>(cur, doc, p.start, ctx.postings_arena); });
          if (!result) break;
        }
        ++indexed;
      }
    }
    pos.end_position = running_end + 1;
    pos.num_tokens += indexed;
    return result;
  }

  uint64_t total_num_tokens() const override { return total_num_tokens_; }

 private:
  IoResult<void> record(uint32_t doc, uint32_t position, const Term& term, IndexingContext& ctx) {
    ++total_num_tokens_;
    return ctx.term_index.mutate_or_create_as<R>(
        ctx.term_arena, term.serialized(), [&](std::optional<R> cur) {
          return update_recorder<R>(cur, doc, position, ctx.postings_arena);
        });
  }

  static constexpr size_t kRunLen = 256;
  static constexpr size_t kEntryAhead = 8;
  static constexpr size_t kTailAhead = 4;
  struct Pending {
    uint32_t key_at = 0, key_len = 0;  // in keys_
    uint32_t start = 0, end = 0, hash = 0;
    uint32_t entry = stacker::kNullAddr;   // the entry its hash points at, once looked for
    uint32_t record = stacker::kNullAddr;  // that entry's record, once its key is seen to match
  };
  std::span<const uint8_t> key_of(const Pending& p) const { return {keys_.data() + p.key_at, p.key_len}; }
  std::vector<Pending> run_;
  std::vector<uint8_t> keys_;  // the run's keys in its first keys_len_ bytes
  size_t keys_len_ = 0;
  uint64_t total_num_tokens_ = 0;
};

// A JSON field: non-text leaves go to a doc-only writer, strings to a writer
// of the field's record option. In memory a term holds its path id; the
// dictionary key is the path itself, closed by 0x00, then the leaf's type
// code and value.
template <class R>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  IoResult<void> subscribe(uint32_t doc, uint32_t position, const Term& term,
                           IndexingContext& ctx) override {
    return non_str_.subscribe(doc, position, term, ctx);
  }

  Result<void> serialize(std::span<const TermEntry> terms, std::span<const std::string> ordered_paths,
                         const DocIdMapping* mapping, const IndexingContext& ctx,
                         FieldPostingsSink& sink) const override {
    RecorderBuffers buf;
    std::vector<uint8_t> key;
    for (const TermEntry& t : terms) {
      if (t.ordered_path_id >= ordered_paths.size() || t.value.empty()) {
        return fail(DataCorruption::comment_only("JSON term without a known path or type"));
      }
      const std::string& path = ordered_paths[t.ordered_path_id];
      key.assign(path.begin(), path.end());
      // The dictionary never holds 0x00 inside a path: it ends the path.
      std::replace(key.begin(), key.end(), uint8_t{0}, uint8_t{'0'});
      key.push_back(0);
      key.insert(key.end(), t.value.begin(), t.value.end());
      Result<void> r;
      if (t.value[0] == static_cast<uint8_t>(Type::Str)) {
        r = serialize_term(key, ctx.term_arena.read_pod<R>(t.record_addr), ctx, mapping, sink, buf);
      } else {
        r = serialize_term(key, ctx.term_arena.read_pod<BasicRecorder>(t.record_addr), ctx, mapping,
                           sink, buf);
      }
      if (!r) return r;
    }
    return {};
  }

  IoResult<void> index_text(uint32_t doc, TokenStream& stream, Term& term_buffer,
                            IndexingContext& ctx, IndexingPosition& pos) override {
    return str_.index_text(doc, stream, term_buffer, ctx, pos);
  }

  uint64_t total_num_tokens() const override {
    return non_str_.total_num_tokens() + str_.total_num_tokens();
  }

 private:
  SpecializedPostingsWriter<BasicRecorder> non_str_;
  SpecializedPostingsWriter<R> str_;
};

template <template <class> class W>
std::unique_ptr<PostingsWriter> for_record_option(std::optional<RecordOption> opt) {
  switch (opt.value_or(RecordOption::Basic)) {
    case RecordOption::Freq: return std::make_unique<W<FreqRecorder>>();
    case RecordOption::Position: return std::make_unique<W<PositionRecorder>>();
    case RecordOption::Basic: break;
  }
  return std::make_unique<W<BasicRecorder>>();
}

}  // namespace

IndexingContext::IndexingContext(uint32_t table_size, uint32_t max_arena_pages)
    : term_index(TermMap::with_capacity(std::min(table_size, kFirstTableSlots))),
      term_arena(max_arena_pages),
      postings_arena(max_arena_pages),
      reserved_table_bytes(uint64_t{std::bit_floor(table_size)} * 8) {}

std::unique_ptr<PostingsWriter> postings_writer_for_field(const FieldEntry& entry) {
  const FieldType& t = entry.field_type;
  switch (t.kind()) {
    case FieldKind::Text: {
      const auto& indexing = t.options_as<TextOptions>()->indexing;
      return for_record_option<SpecializedPostingsWriter>(
          indexing ? std::optional(indexing->record) : std::nullopt);
    }
    case FieldKind::JsonObject: {
      const auto& indexing = t.options_as<JsonObjectOptions>()->indexing;
      return for_record_option<JsonPostingsWriter>(indexing ? std::optional(indexing->record)
                                                            : std::nullopt);
    }
    default: return std::make_unique<SpecializedPostingsWriter<BasicRecorder>>();
  }
}

PerFieldPostingsWriter::PerFieldPostingsWriter(const Schema& schema) {
  writers_.reserve(schema.num_fields());
  for (const FieldEntry& e : schema.fields()) writers_.push_back(postings_writer_for_field(e));
}

}  // namespace sorvane
