#pragma once
// The postings serializer: every segment written (a flush or a merge)
// passes its inverted index through it. For each indexed field it writes
// one sub-file in each of ".term" (the term dictionary: transducer and
// term info store), ".idx" (u64 LE total tokens, then every term's
// postings) and ".pos" (every term's positions).
//
// Call order, per field: new_field, then per term in strictly increasing
// key order new_term, write_doc (increasing doc ids), close_term; then
// close. Broken call order or counts are panics; I/O and key-order
// failures are returned and the segment write is abandoned.
//
// Block maxima for block-WAND are computed here with the BM25 weight of
// each term (from the segment's field norms), in single precision, so the
// stored bytes are reproducible. Single-threaded.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sorvane/error.h"
#include "sorvane/fieldnorm/reader.h"
#include "sorvane/index/segment.h"
#include "sorvane/postings/compression.h"
#include "sorvane/postings/positions.h"
#include "sorvane/postings/skip.h"
#include "sorvane/query/bm25.h"
#include "sorvane/termdict/fst_termdict/termdict.h"

namespace sorvane {

// Counts the bytes written through it (from 0).
class CountingByteWriter final : public ByteWriter {
 public:
  explicit CountingByteWriter(ByteWriter& inner) : inner_(&inner) {}
  IoResult<void> write_all(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override { return inner_->flush(); }
  uint64_t written_bytes() const { return written_; }

 private:
  ByteWriter* inner_;
  uint64_t written_ = 0;
};

// The postings of one field's terms, block by block.
class PostingsBlockWriter {
 public:
  PostingsBlockWriter(ByteWriter& out, IndexRecordOption option, std::optional<FieldNormReader> fieldnorms,
                      float average_fieldnorm);
  // A new term of `term_doc_freq` documents, with or without frequencies.
  void new_term(uint32_t term_doc_freq, bool record_term_freq);
  void write_doc(uint32_t doc, uint32_t term_freq);
  // Writes the term's skip data, blocks and tail; `doc_freq` documents
  // were written.
  IoResult<void> close_term(uint32_t doc_freq);
  IoResult<void> flush() { return out_.flush(); }
  uint64_t written_bytes() const { return out_.written_bytes(); }

 private:
  void write_block();

  CountingByteWriter out_;
  uint32_t last_doc_encoded_ = 0;
  std::array<uint32_t, COMPRESSION_BLOCK_SIZE> docs_{};
  std::array<uint32_t, COMPRESSION_BLOCK_SIZE> term_freqs_{};
  size_t block_len_ = 0;
  BlockEncoder encoder_;
  std::vector<uint8_t> postings_buffer_;
  SkipSerializer skip_;
  IndexRecordOption option_;
  std::optional<FieldNormReader> fieldnorms_;
  std::array<float, 256> norm_cache_;  // BM25 denominators by field-norm id
  bool score_blocks_ = false;          // the term's blocks record their best document
  bool term_has_freq_ = false;
};

class FieldSerializer {
 public:
  FieldSerializer(FieldSerializer&&) noexcept = default;

  // Opens a term; `term_key` is the term's value bytes (no field id or type
  // code), `term_doc_freq` the documents that follow (for the BM25 block
  // maxima), `record_term_freq` whether they carry frequencies. A key not
  // above the previous one is an Other I/O error.
  Result<void> new_term(std::span<const uint8_t> term_key, uint32_t term_doc_freq, bool record_term_freq);
  // Hands every key of the field (in term order) to the term dictionary to
  // build apart while the postings are written; new_term must then open
  // exactly these keys (the same bytes in place), in this order.
  void insert_keys_in_background(std::vector<std::span<const uint8_t>> keys);
  // `term_freq` is 0 without frequencies; `position_deltas` (as many as
  // term_freq in a field with positions, else none) count from 0.
  void write_doc(uint32_t doc, uint32_t term_freq, std::span<const uint32_t> position_deltas);
  // Nothing when no term is open.
  Result<void> close_term();
  // Closes the open term, flushes and finishes the term dictionary.
  Result<void> close();

  IndexRecordOption record_option() const { return option_; }

 private:
  friend class InvertedIndexSerializer;
  FieldSerializer(std::unique_ptr<TermDictionaryBuilder> terms, std::unique_ptr<BufferedByteWriter> postings_out,
                  std::unique_ptr<BufferedByteWriter> positions_out, std::unique_ptr<PostingsBlockWriter> postings,
                  std::unique_ptr<PositionSerializer> positions, IndexRecordOption option)
      : term_dictionary_(std::move(terms)),
        postings_out_(std::move(postings_out)),
        positions_out_(std::move(positions_out)),
        postings_(std::move(postings)),
        positions_(std::move(positions)),
        option_(option) {}

  std::unique_ptr<TermDictionaryBuilder> term_dictionary_;
  // Each term's postings and positions are a few bytes: they reach the
  // sub-files (through their counting and footer layers) in large pieces.
  std::unique_ptr<BufferedByteWriter> postings_out_;
  std::unique_ptr<BufferedByteWriter> positions_out_;
  std::unique_ptr<PostingsBlockWriter> postings_;
  std::unique_ptr<PositionSerializer> positions_;
  IndexRecordOption option_;
  TermInfo current_term_info_;
  bool term_open_ = false;
  bool keys_in_background_ = false;
  uint64_t next_key_ = 0;
};

class InvertedIndexSerializer {
 public:
  // Over the three composite writers of a segment.
  explicit InvertedIndexSerializer(PostingsSerializerFiles files);
  // Opens the terms, postings and positions components of the segment.
  static Result<InvertedIndexSerializer> open(const Segment& segment);

  // Starts the field's three sub-files (a field started twice is a panic)
  // and writes its token count. Average field norm = total_num_tokens /
  // the reader's documents (with a reader). The returned serializer writes
  // into this one, which must outlive it.
  Result<FieldSerializer> new_field(Field field, uint64_t total_num_tokens,
                                    std::optional<FieldNormReader> fieldnorm_reader);
  // Closes the three composite files.
  Result<void> close() &&;

 private:
  std::unique_ptr<PostingsSerializerFiles> files_;
};
using PostingsSerializer = InvertedIndexSerializer;

}  // namespace sorvane
