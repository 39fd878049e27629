#pragma once
// The BM25 weight of one term in one field: idf x (k1 + 1) and the 256
// per-field-norm denominators, all in single precision in a fixed order so
// that the block maxima the postings serializer stores are reproducible.
//   idf      = ln(1 + (N - n + 0.5) / (n + 0.5))
//   weight   = idf * 2.2
//   cache[i] = ((length(i) * 0.75) / average length + 0.25) * 1.2
//   score    = weight * tf / (tf + cache[field-norm id])
#include <array>
#include <cstdint>

namespace sorvane {

inline constexpr float BM25_K1 = 1.2f;
inline constexpr float BM25_B = 0.75f;

class Bm25Weight {
 public:
  // `term_doc_freq` documents out of `total_num_docs` hold the term (the
  // caller keeps term_doc_freq <= total_num_docs). An average length of 0
  // or less (no tokens) counts as 1, so no denominator is infinite or NaN.
  static Bm25Weight for_one_term(uint64_t term_doc_freq, uint64_t total_num_docs, float average_fieldnorm);

  float weight() const { return weight_; }
  const std::array<float, 256>& cache() const { return cache_; }
  float score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    const float tf = static_cast<float>(term_freq);
    return weight_ * tf / (tf + cache_[fieldnorm_id]);
  }
  // An upper bound of every score: code 255 and a frequency of 2,013,265,920.
  float max_score() const;

 private:
  float weight_ = 0;
  std::array<float, 256> cache_{};
};

// The idf in single precision.
float bm25_idf(uint64_t term_doc_freq, uint64_t total_num_docs);

}  // namespace sorvane
