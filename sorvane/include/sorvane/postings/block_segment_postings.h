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
// the entries' last docs increasing and below the segment's max_doc, a
// tail of well-formed VInts after them), so that decoding afterwards never
// reads outside the term's bytes. Each block is checked as it is decoded
// (docs strictly increasing from the previous block, ending on its entry's
// last doc); a block that fails ends the list (every doc TERMINATED from
// there) and sets the damage flag the reader was opened with, so that no
// scorer ever sees a doc out of order or past the segment and the search
// can report the damage. A reader is private to one thread; copies
// share the bytes.
#include <atomic>
#include <cstdint>
#include <memory>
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
  // field records, `requested` what the caller wants; every doc id must lie
  // below `max_doc` (the segment's). Damage found at open is an InvalidData
  // error; damage found later sets `damage` (when given).
  static IoResult<BlockSegmentPostings> open(uint32_t doc_freq, OwnedBytes bytes,
                                             IndexRecordOption field_option,
                                             IndexRecordOption requested, uint32_t max_doc = TERMINATED,
                                             std::shared_ptr<std::atomic<bool>> damage = nullptr);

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
  // Ends the list here (every doc TERMINATED) and raises the damage flag.
  void mark_damaged();
  bool damaged() const { return damaged_; }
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
  uint32_t max_doc_ = TERMINATED;
  bool damaged_ = false;
  std::shared_ptr<std::atomic<bool>> damage_;
  OwnedBytes data_;
  SkipReader skip_reader_;
};

}  // namespace sorvane
