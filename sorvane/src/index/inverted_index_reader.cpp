#include "sorvane/index/inverted_index_reader.h"

namespace sorvane {

InvertedIndexReader InvertedIndexReader::empty(IndexRecordOption option) {
  return InvertedIndexReader(TermDictionary::empty(), FileSlice::empty(), FileSlice::empty(), option, 0);
}

IoResult<BlockSegmentPostings> InvertedIndexReader::block_postings_for_term_info(
    const TermInfo& info, IndexRecordOption requested) const {
  auto bytes = postings_.read_bytes_slice(info.postings_range.start, info.postings_range.end);
  if (!bytes) return std::unexpected(bytes.error());
  return BlockSegmentPostings::open(info.doc_freq, std::move(*bytes), record_option_, requested, max_doc_, damage_);
}

IoResult<SegmentPostings> InvertedIndexReader::postings_for_term_info(const TermInfo& info,
                                                                      IndexRecordOption requested) const {
  IndexRecordOption option = requested;
  switch (record_option_) {
    case IndexRecordOption::Basic: option = IndexRecordOption::Basic; break;
    case IndexRecordOption::Freq:
      option = has_freq(requested) ? IndexRecordOption::Freq : IndexRecordOption::Basic;
      break;
    case IndexRecordOption::Position: break;
  }
  auto block = block_postings_for_term_info(info, option);
  if (!block) return std::unexpected(block.error());
  std::optional<PositionReader> positions;
  if (option == IndexRecordOption::Position) {
    auto bytes = positions_.read_bytes_slice(info.positions_range.start, info.positions_range.end);
    if (!bytes) return std::unexpected(bytes.error());
    auto reader = PositionReader::open(std::move(*bytes));
    if (!reader) return std::unexpected(reader.error());

    positions = std::move(*reader);
  }
  return SegmentPostings(std::move(*block), std::move(positions));
}

}  // namespace sorvane
