#include "sorvane/query/bm25.h"

#include <cmath>

#include "common/panic.h"
#include "sorvane/fieldnorm/fieldnorm.h"

namespace sorvane {

namespace {
std::array<float, 256> compute_cache(float average_fieldnorm) {
  std::array<float, 256> cache{};
  for (size_t i = 0; i < 256; ++i)
    cache[i] = ((static_cast<float>(id_to_fieldnorm(static_cast<uint8_t>(i))) * BM25_B) / average_fieldnorm +
                (1.0f - BM25_B)) *
               BM25_K1;
  return cache;
}

Explanation idf_explain(uint64_t n, uint64_t total) {
  Explanation e("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", bm25_idf(n, total));
  e.add_const("n, number of docs containing this term", static_cast<float>(n));
  e.add_const("N, total number of docs", static_cast<float>(total));
  return e;
}

}  // namespace

float bm25_idf(uint64_t term_doc_freq, uint64_t total_num_docs) {
  // Deleted documents still count in a term's frequency, not in the total.
  if (term_doc_freq > total_num_docs) term_doc_freq = total_num_docs;
  const float x = static_cast<float>(total_num_docs - term_doc_freq) + 0.5f;
  const float y = static_cast<float>(term_doc_freq) + 0.5f;
  return std::log(1.0f + x / y);
}

Bm25Weight Bm25Weight::for_one_term(uint64_t term_doc_freq, uint64_t total_num_docs, float average_fieldnorm) {
  Bm25Weight w;
  auto idf = std::make_shared<const Explanation>(idf_explain(term_doc_freq, total_num_docs));
  w.weight_ = idf->value * (1.0f + BM25_K1);
  w.idf_explanation_ = std::move(idf);
  w = w.with_average_fieldnorm(average_fieldnorm);
  return w;
}

Bm25Weight Bm25Weight::with_average_fieldnorm(float average_fieldnorm) const {
  Bm25Weight w = *this;
  const float average = average_fieldnorm > 0.0f && std::isfinite(average_fieldnorm) ? average_fieldnorm : 1.0f;
  // The cache depends on the average alone: the same one keeps it.
  if (cache_ready_ && average == average_fieldnorm_) return w;
  w.average_fieldnorm_ = average;
  w.cache_ = compute_cache(average);
  w.cache_ready_ = true;
  return w;
}

Result<Bm25Weight> Bm25Weight::for_terms(const Bm25StatisticsProvider& stats, std::span<const Term> terms) {
  FX_ASSERT(!terms.empty(), "BM25 needs at least one term");
  const Field field = terms.front().field();
  auto tokens = stats.total_num_tokens(field);
  if (!tokens) return fail(tokens.error());
  auto docs = stats.total_num_docs();
  if (!docs) return fail(docs.error());
  const float average = *docs == 0 ? 0.0f : static_cast<float>(*tokens) / static_cast<float>(*docs);
  if (terms.size() == 1) {
    auto n = stats.doc_freq(terms.front());
    if (!n) return fail(n.error());
    return for_one_term(*n, *docs, average);
  }
  Bm25Weight w;
  auto sum = std::make_shared<Explanation>("idf, sum of", 0.0f);
  float idf = 0.0f;
  for (const Term& t : terms) {
    auto n = stats.doc_freq(t);
    if (!n) return fail(n.error());
    Explanation e = idf_explain(*n, *docs);
    idf += e.value;
    sum->add_detail(std::move(e));
  }
  sum->value = idf;
  w.idf_explanation_ = std::move(sum);
  w.weight_ = idf * (1.0f + BM25_K1);
  return w.with_average_fieldnorm(average);
}

Bm25Weight Bm25Weight::neutral() {
  Bm25Weight w;
  w.idf_explanation_ = std::make_shared<const Explanation>("<no score>", 1.0f);
  w.weight_ = 1.0f + BM25_K1;
  return w.with_average_fieldnorm(1.0f);
}

Bm25Weight Bm25Weight::boost_by(float boost) const {
  Bm25Weight w = *this;
  w.weight_ *= boost;
  return w;
}

float Bm25Weight::max_score() const {
  const float tf = 2013265920.0f;
  return weight_ * tf / (tf + cache_[255]);
}

Explanation Bm25Weight::explain(uint8_t fieldnorm_id, uint32_t term_freq) const {
  const float score = this->score(fieldnorm_id, term_freq);
  Explanation e("TermQuery, product of...", score);
  e.add_detail(Explanation("(K1+1)", 1.0f + BM25_K1));
  e.add_detail(idf_explanation());
  const float tf = static_cast<float>(term_freq);
  Explanation tfe("freq / (freq + k1 * (1 - b + b * dl / avgdl))", tf / (tf + cache_[fieldnorm_id]));
  tfe.add_const("freq, occurrences of term within document", tf);
  tfe.add_const("k1, term saturation parameter", BM25_K1);
  tfe.add_const("b, length normalization parameter", BM25_B);
  tfe.add_const("dl, length of field", static_cast<float>(id_to_fieldnorm(fieldnorm_id)));
  tfe.add_const("avgdl, average length of field", average_fieldnorm_);
  e.add_detail(std::move(tfe));
  return e;
}

}  // namespace sorvane
