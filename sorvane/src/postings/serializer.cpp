#include "sorvane/postings/serializer.h"

#include "common/panic.h"
#include "sorvane/common/vint.h"

namespace sorvane {

namespace {
constexpr size_t kFieldBufferBytes = size_t{1} << 16;

// A term's last documents as VInts at `p` (deltas from `prev`, then their
// frequencies when `with_freqs`), at most 10 bytes a document; the end.
uint8_t* encode_tail(uint8_t* p, std::span<const uint32_t> docs, std::span<const uint32_t> freqs, uint32_t prev,
                     bool with_freqs) {
  for (const uint32_t doc : docs) {
    p += vint_serialize_into(doc - prev, p);
    prev = doc;
  }
  if (with_freqs)
    for (const uint32_t tf : freqs) p += vint_serialize_into(tf, p);
  return p;
}
}  // namespace

IoResult<void> CountingByteWriter::write_all(std::span<const uint8_t> bytes) {
  if (auto r = inner_->write_all(bytes); !r) return r;
  written_ += bytes.size();
  return {};
}

PostingsBlockWriter::PostingsBlockWriter(ByteWriter& out, IndexRecordOption option,
                                         std::optional<FieldNormReader> fieldnorms, float average_fieldnorm)
    : out_(out),
      option_(option),
      fieldnorms_(std::move(fieldnorms)),
      // A block's best document depends on the field's average length only,
      // not on the term's idf: one set of denominators serves every term.
      norm_cache_(Bm25Weight::neutral().with_average_fieldnorm(average_fieldnorm).cache()) {}

void PostingsBlockWriter::new_term(uint32_t term_doc_freq, bool record_term_freq) {
  block_len_ = 0;
  last_doc_encoded_ = 0;
  score_blocks_ = false;
  term_has_freq_ = has_freq(option_) && record_term_freq;
  if (!term_has_freq_ || !fieldnorms_ || fieldnorms_->num_docs() == 0) return;
  FX_ASSERT(fieldnorms_->num_docs() >= term_doc_freq, "{} >= {}", fieldnorms_->num_docs(), term_doc_freq);
  score_blocks_ = true;
}

void PostingsBlockWriter::write_doc(uint32_t doc, uint32_t term_freq) {
  docs_[block_len_] = doc;
  term_freqs_[block_len_] = term_freq;
  if (++block_len_ == COMPRESSION_BLOCK_SIZE) write_block();
}

void PostingsBlockWriter::write_block() {
  const uint8_t doc_bits = encoder_.compress_block_strictly_sorted(docs_.data(), last_doc_encoded_);
  auto bytes = encoder_.output();
  postings_buffer_.insert(postings_buffer_.end(), bytes.begin(), bytes.end());
  last_doc_encoded_ = docs_[COMPRESSION_BLOCK_SIZE - 1];
  skip_.write_doc(last_doc_encoded_, doc_bits);
  if (term_has_freq_) {
    std::array<uint32_t, COMPRESSION_BLOCK_SIZE> minus_one;
    uint32_t sum = 0;
    for (size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) {
      minus_one[i] = term_freqs_[i] - 1;
      sum += term_freqs_[i];
    }
    const uint8_t tf_bits = encoder_.compress_block_unsorted(minus_one.data());
    auto tf_bytes = encoder_.output();
    postings_buffer_.insert(postings_buffer_.end(), tf_bytes.begin(), tf_bytes.end());
    skip_.write_term_freq(tf_bits);
    if (has_positions(option_)) skip_.write_total_term_freq(sum);
    uint8_t best_id = 0;
    uint32_t best_tf = 0;
    if (score_blocks_) {
      // tf / (tf + cache[id]) orders the block's documents as BM25 does; a
      // later document wins a tie.
      float best = -1.0f;
      for (size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) {
        const uint8_t id = fieldnorms_->fieldnorm_id(docs_[i]);
        const float tf = static_cast<float>(term_freqs_[i]);
        const float score = tf / (tf + norm_cache_[id]);
        if (score >= best) {
          best = score;
          best_id = id;
          best_tf = term_freqs_[i];
        }
      }
    }
    skip_.write_blockwand_max(best_id, best_tf);
  }
  block_len_ = 0;
}

IoResult<void> PostingsBlockWriter::close_term(uint32_t doc_freq) {
  // Most terms are a tail of a few documents and nothing else: encoded on
  // the stack and written at once (resizing the buffer to the largest size
  // zero-filled it for every term).
  constexpr size_t kSmallTail = 16;
  if (postings_buffer_.empty() && skip_.data().empty() && block_len_ <= kSmallTail) {
    uint8_t tail[2 * kSmallTail * 5];
    const uint8_t* end = encode_tail(tail, std::span(docs_).first(block_len_), std::span(term_freqs_).first(block_len_),
                                     last_doc_encoded_, term_has_freq_);
    block_len_ = 0;
    score_blocks_ = false;
    return out_.write_all(std::span<const uint8_t>(tail, static_cast<size_t>(end - tail)));
  }
  if (block_len_ > 0) {
    const size_t n = term_has_freq_ ? 2 * block_len_ : block_len_;
    const size_t at = postings_buffer_.size();
    postings_buffer_.resize(at + 5 * n);
    const uint8_t* end = encode_tail(postings_buffer_.data() + at, std::span(docs_).first(block_len_),
                                     std::span(term_freqs_).first(block_len_), last_doc_encoded_, term_has_freq_);
    postings_buffer_.resize(static_cast<size_t>(end - postings_buffer_.data()));
    block_len_ = 0;
  }
  IoResult<void> r;
  if (doc_freq >= COMPRESSION_BLOCK_SIZE) {
    // One write of the skip entries' length, the entries and the blocks.
    std::vector<uint8_t> term;
    vint_append(skip_.data().size(), term);
    term.insert(term.end(), skip_.data().begin(), skip_.data().end());
    term.insert(term.end(), postings_buffer_.begin(), postings_buffer_.end());
    r = out_.write_all(term);
  } else {
    r = out_.write_all(postings_buffer_);
  }
  skip_.clear();
  postings_buffer_.clear();
  score_blocks_ = false;
  return r;
}

Result<void> FieldSerializer::new_term(std::span<const uint8_t> term_key, uint32_t term_doc_freq,
                                       bool record_term_freq) {
  FX_ASSERT(!term_open_, "Called new_term, while the previous term was not closed.");
  term_open_ = true;
  const uint64_t postings_at = postings_->written_bytes();
  const uint64_t positions_at = positions_ ? positions_->written_bytes() : 0;
  current_term_info_ = TermInfo{0, {postings_at, postings_at}, {positions_at, positions_at}};
  if (keys_in_background_) {
    // The transducer is being built from the keys handed over: a term
    // other than the next of them would leave it out of step.
    if (next_key_ >= term_dictionary_->num_terms())
      return fail(IoError(IoErrorKind::Other, "a term past the keys handed to the term dictionary"));
    const std::span<const uint8_t> expected = term_dictionary_->background_key(next_key_);
    if (expected.data() != term_key.data() || expected.size() != term_key.size())
      return fail(IoError(IoErrorKind::Other, "a term other than the next key handed to the term dictionary"));
    ++next_key_;
  } else if (auto r = term_dictionary_->insert_key(term_key); !r) {
    return fail(std::move(r).error());
  }
  postings_->new_term(term_doc_freq, record_term_freq);
  return {};
}

void FieldSerializer::write_doc(uint32_t doc, uint32_t term_freq, std::span<const uint32_t> position_deltas) {
  current_term_info_.doc_freq += 1;
  postings_->write_doc(doc, term_freq);
  if (positions_) {
    FX_ASSERT(position_deltas.size() == term_freq, "{} position deltas for a term frequency of {}",
              position_deltas.size(), term_freq);
    positions_->write_positions_delta(position_deltas);
  }
}

Result<void> FieldSerializer::close_term() {
  if (!term_open_) return {};
  if (auto r = postings_->close_term(current_term_info_.doc_freq); !r) return fail(std::move(r).error());
  current_term_info_.postings_range.end = postings_->written_bytes();
  if (positions_) {
    if (auto r = positions_->close_term(); !r) return fail(std::move(r).error());
    current_term_info_.positions_range.end = positions_->written_bytes();
  }
  if (auto r = term_dictionary_->insert_term_info(current_term_info_); !r) return fail(std::move(r).error());
  term_open_ = false;
  return {};
}

void FieldSerializer::insert_keys_in_background(std::vector<std::span<const uint8_t>> keys) {
  FX_ASSERT(!term_open_ && !keys_in_background_, "keys handed over after a term was opened");
  keys_in_background_ = true;
  term_dictionary_->insert_keys_in_background(std::move(keys));
}

Result<void> FieldSerializer::close() {
  if (auto r = close_term(); !r) return r;
  if (keys_in_background_ && next_key_ != term_dictionary_->num_terms())
    return fail(IoError(IoErrorKind::Other, "fewer terms than the keys handed to the term dictionary"));
  if (positions_) {
    positions_->flush_block();
    if (auto r = positions_->flush(); !r) return fail(std::move(r).error());
  }
  if (auto r = postings_->flush(); !r) return fail(std::move(r).error());
  if (auto r = term_dictionary_->finish(); !r) return fail(std::move(r).error());
  return {};
}

InvertedIndexSerializer::InvertedIndexSerializer(PostingsSerializerFiles files)
    : files_(std::make_unique<PostingsSerializerFiles>(std::move(files))) {}

Result<InvertedIndexSerializer> InvertedIndexSerializer::open(const Segment& segment) {
  auto files = open_postings_serializer(segment);
  if (!files) return fail(std::move(files).error());
  return InvertedIndexSerializer(std::move(*files));
}

Result<FieldSerializer> InvertedIndexSerializer::new_field(Field field, uint64_t total_num_tokens,
                                                           std::optional<FieldNormReader> fieldnorm_reader) {
  const FieldEntry& entry = files_->schema.get_field_entry(field);
  ByteWriter& terms = files_->terms.for_field(field);
  ByteWriter& postings = files_->postings.for_field(field);
  ByteWriter& positions = files_->positions.for_field(field);
  const IndexRecordOption option = entry.field_type.index_record_option().value_or(IndexRecordOption::Basic);
  std::vector<uint8_t> header;
  append_u64_le(header, total_num_tokens);
  if (auto r = postings.write_all(header); !r) return fail(std::move(r).error());
  auto dictionary = TermDictionaryBuilder::create(terms);
  if (!dictionary) return fail(std::move(dictionary).error());
  float average_fieldnorm = 0.0f;
  if (fieldnorm_reader && fieldnorm_reader->num_docs() > 0)
    average_fieldnorm = static_cast<float>(total_num_tokens) / static_cast<float>(fieldnorm_reader->num_docs());
  auto postings_out = std::make_unique<BufferedByteWriter>(postings, kFieldBufferBytes);
  auto block_writer =
      std::make_unique<PostingsBlockWriter>(*postings_out, option, std::move(fieldnorm_reader), average_fieldnorm);
  std::unique_ptr<BufferedByteWriter> positions_out;
  std::unique_ptr<PositionSerializer> position_serializer;
  if (has_positions(option)) {
    positions_out = std::make_unique<BufferedByteWriter>(positions, kFieldBufferBytes);
    position_serializer = std::make_unique<PositionSerializer>(*positions_out);
  }
  return FieldSerializer(std::make_unique<TermDictionaryBuilder>(std::move(*dictionary)), std::move(postings_out),
                         std::move(positions_out), std::move(block_writer), std::move(position_serializer), option);
}

Result<void> InvertedIndexSerializer::close() && {
  for (CompositeWrite* c : {&files_->terms, &files_->postings, &files_->positions})
    if (auto r = std::move(*c).close(); !r) return fail(std::move(r).error());
  return {};
}

}  // namespace sorvane
