#include "sorvane/query/phrase_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/panic.h"
#include "sorvane/common/debug_text.h"
#include "sorvane/query/term_query.h"

namespace sorvane {

PhraseQuery::PhraseQuery(std::vector<std::pair<uint32_t, Term>> terms, uint32_t slop) : slop_(slop) {
  FX_ASSERT(terms.size() > 1, "A phrase query is required to have strictly more than one term.");
  std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  field_ = terms.front().second.field();
  for (const auto& [offset, t] : terms)
    FX_ASSERT(t.field() == field_, "All terms from a phrase query must belong to the same field");
  phrase_terms_ = std::move(terms);
}

Result<std::unique_ptr<Weight>> PhraseQuery::weight(const EnableScoring& scoring) const {
  const FieldEntry& entry = scoring.schema().get_field_entry(field_);
  if (!entry.is_indexed())
    return fail(SorvaneError::schema_error(fmt::format("Field {} is not indexed.", debug_quote(entry.name))));
  const auto option = entry.field_type.index_record_option();
  if (!option || !has_positions(*option))
    return fail(SorvaneError::schema_error(fmt::format(
        "Applied phrase query on field {}, which does not have positions indexed", debug_quote(entry.name))));
  std::optional<Bm25Weight> bm25;
  if (scoring.is_scoring_enabled()) {
    std::vector<Term> terms;
    for (const auto& [offset, t] : phrase_terms_) terms.push_back(t);
    auto w = Bm25Weight::for_terms(*scoring.statistics(), terms);
    if (!w) return fail(w.error());
    bm25 = std::move(*w);
  }
  return std::make_unique<PhraseWeight>(phrase_terms_, slop_, std::move(bm25));
}

Result<std::optional<PhraseScorer>> PhraseWeight::phrase_scorer(const SegmentReader& reader, float boost) const {
  std::optional<Bm25Weight> bm25;
  if (bm25_) bm25 = bm25_->boost_by(boost);
  const Field field = terms_.front().second.field();
  auto norms = scoring_fieldnorms(reader, field, bm25_.has_value());
  if (!norms) return fail(norms.error());
  std::vector<std::pair<uint32_t, SegmentPostings>> postings;
  for (const auto& [offset, term] : terms_) {
    auto index = reader.open_field_index(field);
    if (!index) return fail(index.error());
    auto info = (*index)->terms().get(term.value_bytes());
    if (!info) return fail(SorvaneError(std::move(info.error())));
    if (!*info) return std::optional<PhraseScorer>();
    auto p = (*index)->postings_for_term_info(**info, IndexRecordOption::Position);
    if (!p) return fail(SorvaneError(std::move(p.error())));
    postings.emplace_back(offset, std::move(*p));
  }
  return std::optional<PhraseScorer>(
      PhraseScorer(std::move(postings), std::move(bm25), std::move(*norms), slop_));
}

Result<BoxedScorer> PhraseWeight::scorer(const SegmentReader& reader, float boost) const {
  auto s = phrase_scorer(reader, boost);
  if (!s) return fail(s.error());
  if (!*s) return std::make_unique<EmptyScorer>();
  return std::make_unique<PhraseScorer>(std::move(**s));
}

Result<Explanation> PhraseWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  auto s = phrase_scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  if (!*s || (*s)->seek(doc) != doc) return fail(does_not_match(doc));
  return (*s)->explain();
}

PhraseScorer::PhraseScorer(std::vector<std::pair<uint32_t, SegmentPostings>> postings,
                           std::optional<Bm25Weight> bm25, FieldNormReader fieldnorms, uint32_t slop)
    : terms_(std::move(postings)), bm25_(bm25 ? std::move(*bm25) : Bm25Weight::neutral()),
      fieldnorms_(std::move(fieldnorms)), slop_(slop) {
  FX_ASSERT(terms_.size() > 1, "A phrase query is required to have strictly more than one term.");
  // The rarest term leads; the others only seek.
  for (size_t i = 1; i < terms_.size(); ++i)
    if (terms_[i].second.doc_freq() < terms_[lead_].second.doc_freq()) lead_ = i;
  doc_ = find(terms_[lead_].second.doc());
}

uint32_t PhraseScorer::size_hint() const {
  uint32_t m = TERMINATED;
  for (const auto& [o, p] : terms_) m = std::min(m, p.doc_freq());
  return m;
}

uint32_t PhraseScorer::advance() {
  if (doc_ == TERMINATED) return TERMINATED;
  return doc_ = find(terms_[lead_].second.advance());
}

uint32_t PhraseScorer::seek(uint32_t target) {
  if (doc_ >= target) return doc_;
  return doc_ = find(terms_[lead_].second.seek(target));
}

uint32_t PhraseScorer::find(uint32_t candidate) {
  while (candidate != TERMINATED) {
    bool agreed = true;
    for (size_t i = 0; i < terms_.size(); ++i) {
      if (i == lead_) continue;
      const uint32_t d = terms_[i].second.seek(candidate);
      if (d > candidate) {
        candidate = terms_[lead_].second.seek(d);
        agreed = false;
        break;
      }
    }
    if (!agreed) continue;
    phrase_freq_ = count_matches();
    if (phrase_freq_ > 0) return candidate;
    candidate = terms_[lead_].second.advance();
  }
  phrase_freq_ = 0;
  return TERMINATED;
}

uint32_t PhraseScorer::count_matches() {
  // Positions less their offset: a phrase match is a chain of such values,
  // each term's within slop of the one before (equal for an exact phrase).
  auto load = [&](size_t i, std::vector<int64_t>& out) {
    terms_[i].second.positions(positions_);
    out.clear();
    for (uint32_t p : positions_) out.push_back(int64_t{p} - int64_t{terms_[i].first});
  };
  load(0, left_);
  const int64_t slop = slop_;
  for (size_t i = 1; i < terms_.size() && !left_.empty(); ++i) {
    load(i, next_);
    size_t out = 0, j = 0;
    for (int64_t l : left_) {
      while (j < next_.size() && next_[j] < l - slop) ++j;
      if (j == next_.size()) break;
      if (next_[j] <= l + slop) {
        // Two starts reaching the same position count once.
        if (out == 0 || left_[out - 1] != next_[j]) left_[out++] = next_[j];
      }
    }
    left_.resize(out);
  }
  return static_cast<uint32_t>(left_.size());
}

}  // namespace sorvane
