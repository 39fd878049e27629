#pragma once
// PhraseQuery: documents where the terms of one field appear at their
// offsets relative to each other, each within `slop` positions of where
// the phrase puts it after the term before. A phrase scores BM25 over its
// frequency (the number of matching start positions) with the sum of its
// terms' idf.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sorvane/postings/segment_postings.h"
#include "sorvane/query/weight.h"
#include "sorvane/schema/term.h"

namespace sorvane {

class PhraseScorer final : public Scorer {
 public:
  // (offset, postings with positions) in phrase order, at least two.
  // Without BM25 statistics the phrase scores with the neutral weight.
  PhraseScorer(std::vector<std::pair<uint32_t, SegmentPostings>> postings, std::optional<Bm25Weight> bm25,
               FieldNormReader fieldnorms, uint32_t slop);

  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  uint32_t doc() const override { return doc_; }
  uint32_t size_hint() const override;
  float score() override { return bm25_.score(fieldnorms_.fieldnorm_id(doc_), phrase_freq_); }
  uint32_t phrase_freq() const { return phrase_freq_; }
  Explanation explain() const { return bm25_.explain(fieldnorms_.fieldnorm_id(doc_), phrase_freq_); }

 private:
  // From a candidate of the leading term: the next document holding every
  // term with at least one match.
  uint32_t find(uint32_t candidate);
  uint32_t count_matches();

  std::vector<std::pair<uint32_t, SegmentPostings>> terms_;
  Bm25Weight bm25_;
  FieldNormReader fieldnorms_;
  uint32_t slop_;
  size_t lead_ = 0;
  uint32_t doc_ = TERMINATED;
  uint32_t phrase_freq_ = 0;
  std::vector<uint32_t> positions_;
  std::vector<int64_t> left_, next_;
};

class PhraseWeight final : public Weight {
 public:
  PhraseWeight(std::vector<std::pair<uint32_t, Term>> terms, uint32_t slop, std::optional<Bm25Weight> bm25)
      : terms_(std::move(terms)), slop_(slop), bm25_(std::move(bm25)) {}
  // Nothing when a term is missing from the segment (no document can
  // match); the readers' errors.
  Result<std::optional<PhraseScorer>> phrase_scorer(const SegmentReader& reader, float boost) const;
  Result<BoxedScorer> scorer(const SegmentReader& reader, float boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;

 private:
  std::vector<std::pair<uint32_t, Term>> terms_;
  uint32_t slop_;
  std::optional<Bm25Weight> bm25_;
};

class PhraseQuery final : public Query {
 public:
  // At least two terms of one field (a panic otherwise); sorted by offset,
  // equal offsets kept in their given order.
  PhraseQuery(std::vector<std::pair<uint32_t, Term>> terms, uint32_t slop = 0);
  static PhraseQuery new_(std::vector<std::pair<uint32_t, Term>> terms, uint32_t slop = 0) {
    return PhraseQuery(std::move(terms), slop);
  }

  // SchemaError for a field that is not indexed, or that records no
  // positions ("Applied phrase query on field {quoted}, which does not
  // have positions indexed").
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<PhraseQuery>(*this); }

  Field field() const { return field_; }
  const std::vector<std::pair<uint32_t, Term>>& phrase_terms() const { return phrase_terms_; }
  uint32_t slop() const { return slop_; }

 private:
  Field field_;
  std::vector<std::pair<uint32_t, Term>> phrase_terms_;
  uint32_t slop_;
};

}  // namespace sorvane
