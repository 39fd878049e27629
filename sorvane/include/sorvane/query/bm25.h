#pragma once
// The BM25 weight of one term (or the terms of one phrase) in one field:
// idf x (k1 + 1) and the 256 per-field-norm denominators, all in single
// precision in a fixed order so that the block maxima the postings
// serializer stores are reproducible.
//   idf      = ln(1 + (N - n + 0.5) / (n + 0.5))   (a phrase: the sum over its terms)
//   weight   = idf * 2.2
//   cache[i] = ((length(i) * 0.75) / average length + 0.25) * 1.2
//   score    = weight * tf / (tf + cache[field-norm id])
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "sorvane/error.h"
#include "sorvane/query/explanation.h"
#include "sorvane/schema/term.h"

namespace sorvane {

inline constexpr float BM25_K1 = 1.2f;
inline constexpr float BM25_B = 0.75f;

// What BM25 needs of the searcher: counts over all its segments.
class Bm25StatisticsProvider {
 public:
  virtual ~Bm25StatisticsProvider() = default;
  virtual Result<uint64_t> total_num_tokens(Field field) const = 0;
  virtual Result<uint64_t> total_num_docs() const = 0;
  virtual Result<uint64_t> doc_freq(const Term& term) const = 0;
};

class Bm25Weight {
 public:
  // `term_doc_freq` documents out of `total_num_docs` hold the term (a
  // larger count is taken as total_num_docs). An average length of 0 or
  // less (no tokens) counts as 1, so no denominator is infinite or NaN.
  static Bm25Weight for_one_term(uint64_t term_doc_freq, uint64_t total_num_docs, float average_fieldnorm);
  // The weight of the terms of one field (a phrase sums their idf) from
  // the provider's counts; the provider's error is returned.
  static Result<Bm25Weight> for_terms(const Bm25StatisticsProvider& stats, std::span<const Term> terms);
  // The weight used when scoring is off: "<no score>", weight 2.2,
  // average 1.
  static Bm25Weight neutral();
  // The same weight with its factor multiplied by `boost` (cache and
  // average unchanged).
  Bm25Weight boost_by(float boost) const;
  // The same factor with the cache of another average length: the weight
  // the postings serializer used for a segment's block maxima.
  Bm25Weight with_average_fieldnorm(float average_fieldnorm) const;

  float weight() const { return weight_; }
  float average_fieldnorm() const { return average_fieldnorm_; }
  const std::array<float, 256>& cache() const { return cache_; }
  float score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    const float tf = static_cast<float>(term_freq);
    return weight_ * tf / (tf + cache_[fieldnorm_id]);
  }
  // An upper bound of every score: code 255 and a frequency of 2,013,265,920.
  float max_score() const;
  const Explanation& idf_explanation() const {
    static const Explanation kNone;
    return idf_explanation_ ? *idf_explanation_ : kNone;
  }
  // The score of (field-norm id, frequency) with its parts.
  Explanation explain(uint8_t fieldnorm_id, uint32_t term_freq) const;

 private:
  // Shared by the copies a search makes of a weight (per segment, per
  // boost, per scorer): it is read only to explain.
  std::shared_ptr<const Explanation> idf_explanation_;
  float weight_ = 0;
  float average_fieldnorm_ = 1.0f;
  std::array<float, 256> cache_{};
  bool cache_ready_ = false;  // cache_ is that of average_fieldnorm_
};

// The idf in single precision.
float bm25_idf(uint64_t term_doc_freq, uint64_t total_num_docs);

}  // namespace sorvane
