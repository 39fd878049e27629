#pragma once
// TermQuery: the documents holding one term, scored by BM25. Its weight
// checks that the field is indexed and fixes the BM25 weight (the
// searcher's, or the neutral one when scoring is off); its scorer reads
// the term's postings in one segment with that field's norms.
#include <cstdint>
#include <memory>

#include "sorvane/postings/segment_postings.h"
#include "sorvane/query/weight.h"
#include "sorvane/schema/term.h"

namespace sorvane {

class TermScorer final : public Scorer {
 public:
  // `segment_average` is the field's average length in this segment: the
  // one its stored block maxima were chosen under.
  TermScorer(SegmentPostings postings, FieldNormReader fieldnorms, Bm25Weight bm25, float segment_average);

  uint32_t advance() override { return postings_.advance(); }
  uint32_t seek(uint32_t target) override { return postings_.seek(target); }
  uint32_t doc() const override { return postings_.doc(); }
  uint32_t size_hint() const override { return postings_.doc_freq(); }
  float score() override { return bm25_.score(fieldnorm_id(), postings_.term_freq()); }

  uint8_t fieldnorm_id() const { return fieldnorms_.fieldnorm_id(postings_.doc()); }
  uint32_t term_freq() const { return postings_.term_freq(); }
  const Bm25Weight& bm25() const { return bm25_; }
  const FieldNormReader& fieldnorms() const { return fieldnorms_; }
  SegmentPostings& postings() { return postings_; }
  const SegmentPostings& postings() const { return postings_; }
  Explanation explain() const { return bm25_.explain(fieldnorm_id(), term_freq()); }

  // Block bounds for pruning, read from a private copy of the skip entries
  // so that the postings themselves do not move. `shallow_seek` moves the
  // copy to the block that may hold `target` (targets never decrease);
  // the bound holds every score of that block under this scorer's weight.
  void shallow_seek(uint32_t target);
  float block_max_score();
  // The last document the current shallow block may hold (TERMINATED in
  // the tail).
  uint32_t last_doc_in_block() const { return shallow_.last_doc_in_block(); }
  // The bound of every score of the term in the segment.
  float max_score();

 private:
  float full_block_bound(const BlockInfo& b) const;
  float tail_bound();

  SegmentPostings postings_;
  FieldNormReader fieldnorms_;
  Bm25Weight bm25_;
  // The same factor with the segment's own cache, and how much scores
  // under the searcher's average can exceed scores under it.
  Bm25Weight segment_bm25_;
  float bound_factor_ = 1.0f;
  SkipReader shallow_;
  std::optional<float> tail_bound_;
  std::optional<float> max_score_;
};

class TermWeight final : public Weight {
 public:
  TermWeight(Term term, IndexRecordOption option, Bm25Weight bm25, bool scoring)
      : term_(std::move(term)), option_(option), bm25_(std::move(bm25)), scoring_(scoring) {}

  // The scorer by value, for the unions and block-WAND that keep term
  // scorers in place.
  Result<TermScorer> term_scorer(const SegmentReader& reader, float boost) const;
  Result<BoxedScorer> scorer(const SegmentReader& reader, float boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;
  Result<uint32_t> count(const SegmentReader& reader) const override;
  Result<void> for_each_pruning(float threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override;

  const Term& term() const { return term_; }
  const Bm25Weight& bm25() const { return bm25_; }
  IndexRecordOption record_option() const { return option_; }
  bool scoring_enabled() const { return scoring_; }

 private:
  Term term_;
  IndexRecordOption option_;
  Bm25Weight bm25_;
  bool scoring_;
};

class TermQuery final : public Query {
 public:
  TermQuery(Term term, IndexRecordOption option) : term_(std::move(term)), option_(option) {}
  // SchemaError "Field {quoted name} is not indexed." for a field the
  // schema does not index; the statistics' errors.
  Result<std::unique_ptr<TermWeight>> term_weight(const EnableScoring& scoring) const;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermQuery>(*this); }
  const Term& term() const { return term_; }

 private:
  Term term_;
  IndexRecordOption option_;
};

// The field's norms for scoring (the constant id 1 when scoring is off or
// the segment keeps none), and its average length in the segment.
Result<FieldNormReader> scoring_fieldnorms(const SegmentReader& reader, Field field, bool scoring);
float segment_average_fieldnorm(const SegmentReader& reader, const InvertedIndexReader& index);

}  // namespace sorvane
