#pragma once
// The postings of one term, block by block:
//   [VInt skip length | skip entries]   (only with 128 documents or more)
//   full blocks: 16 * doc width bytes of doc deltas, then (with
//     frequencies) 16 * tf width bytes of tf - 1 (tf when not strict)
//   tail: doc_freq mod 128 doc deltas as VInts (the first from the last
//     doc of the last full block, or 0), then their frequencies as VInts
//
// Opening checks the whole layout (skip length inside the range, entries
// of their full length, widths of at most 32 bits, blocks inside the data,
// a tail of well-formed VInts), so that decoding afterwards never reads
// outside the term's bytes. A reader is private to one thread; copies
// share the bytes.
#include <cstdint>
#include <optional>
#include <span>

#include "sorvane/common/owned_bytes.h"
#include "sorvane/fieldnorm/reader.h"
#include "sorvane/postings/compression.h"
#include "sorvane/postings/skip.h"
#include "sorvane/query/bm25.h"

namespace sorvane {

enum class FreqReadingOption { NoFreq, SkipFreq, ReadFreq };

class BlockSegmentPostings {
 public:
  // A list without documents (every slot TERMINATED).
  static BlockSegmentPostings empty();
  // Positioned on its first block, decoded. `field_option` is what the
  // field records, `requested` what the caller wants.
  static IoResult<BlockSegmentPostings> open(uint32_t doc_freq, OwnedBytes bytes,
                                             IndexRecordOption field_option,
                                             IndexRecordOption requested);

  // Decodes the current block if it is not yet.
  void decode_postings_block();
  void load_block() { decode_postings_block(); }
  // The next block, decoded (after the tail: an empty block).
  void advance();
  // Moves to the block that may hold `target` (the first whose last doc is
  // at or after it), decoded.
  void seek(uint32_t target);

  // The current block: its doc ids (slots past `block_len` hold TERMINATED)
  // and frequencies (1 when not read).
  const Block& docs() const { return doc_decoder_.output; }
  const Block& freqs() const { return freq_decoder_.output; }
  size_t block_len() const { return doc_decoder_.len; }
  size_t freq_len() const { return freq_decoder_.len; }
  uint32_t doc(size_t i) const { return doc_decoder_.output[i]; }
  uint32_t freq(size_t i) const { return freq_decoder_.output[i]; }

  uint32_t doc_freq() const { return doc_freq_; }
  FreqReadingOption freq_reading_option() const { return freq_reading_option_; }
  const SkipReader& skip_reader() const { return skip_reader_; }

  // An upper bound of the BM25 scores of the current block: the skip
  // entry's block maximum, or over the loaded tail's documents; the
  // weight's maximum for a tail not yet loaded. Cached per block.
  float block_max_score(const FieldNormReader& fieldnorms, const Bm25Weight& bm25);

 private:
  BlockDecoder doc_decoder_;
  BlockDecoder freq_decoder_;
  bool loaded_ = false;
  FreqReadingOption freq_reading_option_ = FreqReadingOption::NoFreq;
  std::optional<float> block_max_score_cache_;
  uint32_t doc_freq_ = 0;
  OwnedBytes data_;
  SkipReader skip_reader_;
};

}  // namespace sorvane
