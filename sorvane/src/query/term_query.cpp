#include "sorvane/query/term_query.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/panic.h"
#include "sorvane/common/debug_text.h"
#include "sorvane/query/block_wand.h"

namespace sorvane {

namespace {
// Bounds are compared with sums of scores computed in another order and
// with another rounding; this much slack keeps them bounds.
constexpr float kBoundSlack = 1.0f + 1e-5f;
}  // namespace

Result<FieldNormReader> scoring_fieldnorms(const SegmentReader& reader, Field field, bool scoring) {
  if (scoring) {
    auto norms = reader.fieldnorms_readers().get_field_checked(field, reader.max_doc());
    if (!norms) return fail(norms.error());
    if (*norms) return std::move(**norms);
  }
  return FieldNormReader::constant(reader.max_doc(), 1);
}

float segment_average_fieldnorm(const SegmentReader& reader, const InvertedIndexReader& index) {
  // As the postings serializer computed it when it chose the block maxima.
  if (reader.max_doc() == 0) return 1.0f;
  return static_cast<float>(index.total_num_tokens()) / static_cast<float>(reader.max_doc());
}

TermScorer::TermScorer(SegmentPostings postings, FieldNormReader fieldnorms, Bm25Weight bm25,
                       float segment_average)
    : postings_(std::move(postings)), fieldnorms_(std::move(fieldnorms)), bm25_(std::move(bm25)),
      segment_bm25_(bm25_.with_average_fieldnorm(segment_average)),
      shallow_(postings_.block_postings().skip_reader()) {
  const float seg = segment_bm25_.average_fieldnorm();
  bound_factor_ = std::max(1.0f, bm25_.average_fieldnorm() / seg);
}

float TermScorer::full_block_bound(const BlockInfo& b) const {
  const bool freqs = postings_.block_postings().freq_reading_option() == FreqReadingOption::ReadFreq;
  if (freqs && b.block_wand_term_freq > 0 && fieldnorms_.has_bytes()) {
    // The stored maximum was chosen under the segment's own average length.
    return segment_bm25_.score(b.block_wand_fieldnorm_id, b.block_wand_term_freq) * bound_factor_ * kBoundSlack;
  }
  // No usable stored maximum: the largest frequency the block's width can
  // hold, at the shortest length the block can have.
  if (freqs && b.tf_num_bits >= 31) return bm25_.max_score() * kBoundSlack;
  const uint32_t tf_cap = freqs ? (uint32_t{1} << b.tf_num_bits) : 1;
  const uint8_t id = fieldnorms_.has_bytes() ? 0 : fieldnorms_.fieldnorm_id(0);
  return bm25_.score(id, tf_cap) * kBoundSlack;
}

float TermScorer::tail_bound() {
  if (tail_bound_) return *tail_bound_;
  float best = 0.0f;
  auto over = [&](const BlockSegmentPostings& tail) {
    for (size_t i = 0; i < tail.block_len(); ++i)
      best = std::max(best, bm25_.score(fieldnorms_.fieldnorm_id(tail.doc(i)), tail.freq(i)));
  };
  if (!postings_.block_postings().skip_reader().block_info().bitpacked) {
    // Already decoded (a list of fewer than 128 documents starts there).
    over(postings_.block_postings());
  } else {
    BlockSegmentPostings tail = postings_.block_postings();
    tail.seek(shallow_.last_doc_in_previous_block() + 1);
    over(tail);
  }
  tail_bound_ = best * kBoundSlack;
  return *tail_bound_;
}

void TermScorer::shallow_seek(uint32_t target) { shallow_.seek(target); }

float TermScorer::block_max_score() {
  const BlockInfo& b = shallow_.block_info();
  return b.bitpacked ? full_block_bound(b) : tail_bound();
}

float TermScorer::max_score() {
  if (max_score_) return *max_score_;
  // Every full block's bound from the postings' current block on, then
  // the tail's: what is left is all a bound has to cover.
  float best = 0.0f;
  SkipReader saved = shallow_;
  shallow_ = postings_.block_postings().skip_reader();
  while (shallow_.block_info().bitpacked) {
    best = std::max(best, full_block_bound(shallow_.block_info()));
    shallow_.advance();
  }
  best = std::max(best, tail_bound());
  shallow_ = saved;
  max_score_ = best;
  return best;
}

Result<TermScorer> TermWeight::term_scorer(const SegmentReader& reader, float boost) const {
  const Field field = term_.field();
  auto index = reader.open_field_index(field);
  if (!index) return fail(index.error());
  auto norms = scoring_fieldnorms(reader, field, scoring_);
  if (!norms) return fail(norms.error());
  Bm25Weight bm25 = bm25_.boost_by(boost);
  const float seg_avg = segment_average_fieldnorm(reader, **index);
  auto info = (*index)->terms().get(term_.value_bytes());
  if (!info) return fail(SorvaneError(std::move(info.error())));
  if (!*info) return TermScorer(SegmentPostings::empty(), std::move(*norms), std::move(bm25), seg_avg);
  // A term scorer reads frequencies at most: positions are for phrases,
  // which open their own postings.
  const IndexRecordOption read = option_ == IndexRecordOption::Position ? IndexRecordOption::Freq : option_;
  auto postings = (*index)->postings_for_term_info(**info, read);
  if (!postings) return fail(SorvaneError(std::move(postings.error())));
  return TermScorer(std::move(*postings), std::move(*norms), std::move(bm25), seg_avg);
}

Result<BoxedScorer> TermWeight::scorer(const SegmentReader& reader, float boost) const {
  auto s = term_scorer(reader, boost);
  if (!s) return fail(s.error());
  return std::make_unique<TermScorer>(std::move(*s));
}

Result<Explanation> TermWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  auto s = term_scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  if (s->seek(doc) != doc) return fail(does_not_match(doc));
  return s->explain();
}

Result<uint32_t> TermWeight::count(const SegmentReader& reader) const {
  if (!reader.has_deletes()) {
    auto index = reader.open_field_index(term_.field());
    if (!index) return fail(index.error());
    auto info = (*index)->terms().get(term_.value_bytes());
    if (!info) return fail(SorvaneError(std::move(info.error())));
    return *info ? (*info)->doc_freq : 0;
  }
  return Weight::count(reader);
}

Result<void> TermWeight::for_each_pruning(float threshold, const SegmentReader& reader,
                                          const PruningCallback& callback) const {
  auto s = term_scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  std::vector<TermScorer> scorers;
  scorers.push_back(std::move(*s));
  block_wand(std::move(scorers), threshold, callback);
  return {};
}

Result<std::unique_ptr<TermWeight>> TermQuery::term_weight(const EnableScoring& scoring) const {
  FX_ASSERT(term_.len() >= Term::kHeaderLen, "term without header");
  const Field field = term_.field();
  const FieldEntry& entry = scoring.schema().get_field_entry(field);
  if (!entry.is_indexed())
    return fail(SorvaneError::schema_error(fmt::format("Field {} is not indexed.", debug_quote(entry.name))));
  if (!scoring.is_scoring_enabled())
    return std::make_unique<TermWeight>(term_, IndexRecordOption::Basic, Bm25Weight::neutral(), false);
  auto bm25 = Bm25Weight::for_terms(*scoring.statistics(), std::span<const Term>(&term_, 1));
  if (!bm25) return fail(bm25.error());
  return std::make_unique<TermWeight>(term_, option_, std::move(*bm25), true);
}

Result<std::unique_ptr<Weight>> TermQuery::weight(const EnableScoring& scoring) const {
  auto w = term_weight(scoring);
  if (!w) return fail(w.error());
  return std::unique_ptr<Weight>(std::move(*w));
}

}  // namespace sorvane
