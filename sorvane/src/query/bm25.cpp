#include "sorvane/query/bm25.h"

#include <cmath>

#include "sorvane/fieldnorm/fieldnorm.h"

namespace sorvane {

float bm25_idf(uint64_t term_doc_freq, uint64_t total_num_docs) {
  const float x = static_cast<float>(total_num_docs - term_doc_freq) + 0.5f;
  const float y = static_cast<float>(term_doc_freq) + 0.5f;
  return std::log(1.0f + x / y);
}

Bm25Weight Bm25Weight::for_one_term(uint64_t term_doc_freq, uint64_t total_num_docs, float average_fieldnorm) {
  Bm25Weight w;
  const float avg = average_fieldnorm > 0.0f ? average_fieldnorm : 1.0f;
  w.weight_ = bm25_idf(term_doc_freq, total_num_docs) * (1.0f + BM25_K1);
  for (size_t i = 0; i < 256; ++i)
    w.cache_[i] = ((static_cast<float>(id_to_fieldnorm(static_cast<uint8_t>(i))) * BM25_B) / avg +
                   (1.0f - BM25_B)) *
                  BM25_K1;
  return w;
}

float Bm25Weight::max_score() const {
  const float tf = 2013265920.0f;
  return weight_ * tf / (tf + cache_[255]);
}

}  // namespace sorvane
