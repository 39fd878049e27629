#pragma once
// InvertedIndexReader: one field's inverted index in a segment: its term
// dictionary, its postings (the field's ".idx" sub-file after the 8-byte
// token count), its positions (the ".pos" sub-file) and what it records.
// Immutable and shared; it holds its own references to the bytes, so it
// outlives the segment reader that made it.
#include <atomic>
#include <cstdint>
#include <memory>

#include "sorvane/common/file_slice.h"
#include "sorvane/postings/block_segment_postings.h"
#include "sorvane/postings/segment_postings.h"
#include "sorvane/termdict/fst_termdict/termdict.h"

namespace sorvane {

class InvertedIndexReader {
 public:
  // Every doc id of the postings must lie below `max_doc` (the segment's);
  // postings that find damage while they are read raise `damage`.
  InvertedIndexReader(TermDictionary terms, FileSlice postings, FileSlice positions, IndexRecordOption option,
                      uint64_t total_num_tokens, uint32_t max_doc = TERMINATED,
                      std::shared_ptr<std::atomic<bool>> damage = nullptr)
      : terms_(std::move(terms)), postings_(std::move(postings)), positions_(std::move(positions)),
        record_option_(option), total_num_tokens_(total_num_tokens), max_doc_(max_doc),
        damage_(std::move(damage)) {}
  // No terms, no bytes, 0 tokens.
  static InvertedIndexReader empty(IndexRecordOption option);

  const TermDictionary& terms() const { return terms_; }
  const FileSlice& postings_slice() const { return postings_; }
  const FileSlice& positions_slice() const { return positions_; }
  IndexRecordOption record_option() const { return record_option_; }
  uint64_t total_num_tokens() const { return total_num_tokens_; }

  // The term's postings read with `requested` lowered to what the field
  // records (with positions only for a positions field asked for them). A
  // range outside the postings or positions bytes, or damaged postings,
  // is an InvalidData error.
  IoResult<SegmentPostings> postings_for_term_info(const TermInfo& info, IndexRecordOption requested) const;
  IoResult<BlockSegmentPostings> block_postings_for_term_info(const TermInfo& info,
                                                              IndexRecordOption requested) const;

 private:
  TermDictionary terms_;
  FileSlice postings_;
  FileSlice positions_;
  IndexRecordOption record_option_;
  uint64_t total_num_tokens_;
  uint32_t max_doc_;
  std::shared_ptr<std::atomic<bool>> damage_;
};

}  // namespace sorvane
