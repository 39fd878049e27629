#include "sorvane/query/boolean_query.h"

#include <algorithm>

#include "sorvane/query/block_wand.h"
#include "sorvane/query/term_query.h"
#include "sorvane/query/union.h"

namespace sorvane {

BooleanQuery::BooleanQuery(const BooleanQuery& o) {
  for (const auto& [occur, q] : o.clauses_) clauses_.emplace_back(occur, q->box_clone());
}

namespace {
BooleanQuery all_as(Occur occur, std::vector<std::unique_ptr<Query>> queries) {
  std::vector<BooleanQuery::Clause> clauses;
  for (auto& q : queries) clauses.emplace_back(occur, std::move(q));
  return BooleanQuery(std::move(clauses));
}
}  // namespace

BooleanQuery BooleanQuery::union_of(std::vector<std::unique_ptr<Query>> queries) {
  return all_as(Occur::Should, std::move(queries));
}
BooleanQuery BooleanQuery::intersection_of(std::vector<std::unique_ptr<Query>> queries) {
  return all_as(Occur::Must, std::move(queries));
}

Result<std::unique_ptr<Weight>> BooleanQuery::weight(const EnableScoring& scoring) const {
  std::vector<BooleanWeight::Clause> weights;
  for (const auto& [occur, q] : clauses_) {
    // Excluded documents are not scored.
    auto w = q->weight(occur == Occur::MustNot ? EnableScoring::disabled(scoring.schema()) : scoring);
    if (!w) return fail(w.error());
    weights.emplace_back(occur, std::move(*w));
  }
  return std::make_unique<BooleanWeight>(std::move(weights), scoring.is_scoring_enabled());
}

bool BooleanWeight::is_term_disjunction() const {
  if (clauses_.empty()) return false;
  for (const auto& [occur, w] : clauses_)
    if (occur != Occur::Should || dynamic_cast<const TermWeight*>(w.get()) == nullptr) return false;
  return true;
}

Result<BoxedScorer> BooleanWeight::scorer(const SegmentReader& reader, float boost) const {
  std::vector<BoxedScorer> must, should, must_not;
  std::vector<TermScorer> should_terms;
  const bool terms = is_term_disjunction();
  // Term scorers are large: no regrowth copies.
  if (terms) should_terms.reserve(clauses_.size());
  for (const auto& [occur, w] : clauses_) {
    if (terms) {
      auto s = static_cast<const TermWeight&>(*w).term_scorer(reader, boost);
      if (!s) return fail(s.error());
      should_terms.push_back(std::move(*s));
      continue;
    }
    auto s = w->scorer(reader, boost);
    if (!s) return fail(s.error());
    (occur == Occur::Must ? must : occur == Occur::Should ? should : must_not).push_back(std::move(*s));
  }
  BoxedScorer result;
  if (terms) {
    if (scoring_) result = std::make_unique<Union<TermScorer, true>>(std::move(should_terms));
    else result = std::make_unique<Union<TermScorer, false>>(std::move(should_terms));
    return result;
  }
  auto union_of = [&](std::vector<BoxedScorer> v, bool score) -> BoxedScorer {
    if (v.size() == 1) return std::move(v[0]);
    if (score) return std::make_unique<Union<BoxedScorer, true>>(std::move(v));
    return std::make_unique<Union<BoxedScorer, false>>(std::move(v));
  };
  if (!must.empty()) {
    result = must.size() == 1 ? std::move(must[0]) : std::make_unique<Intersection>(std::move(must));
    // Optional clauses only change scores.
    if (!should.empty() && scoring_)
      result = std::make_unique<RequiredOptional>(std::move(result), union_of(std::move(should), true));
  } else if (!should.empty()) {
    result = union_of(std::move(should), scoring_);
  } else {
    return std::make_unique<EmptyScorer>();
  }
  if (!must_not.empty()) result = std::make_unique<Exclusion>(std::move(result), union_of(std::move(must_not), false));
  return result;
}

Result<Explanation> BooleanWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  if ((*s)->seek(doc) != doc) return fail(does_not_match(doc));
  Explanation e(scoring_ ? "BooleanClause. sum of ..." : "BooleanQuery with no scoring", scoring_ ? (*s)->score() : 1.0f);
  if (!scoring_) return e;
  for (const auto& [occur, w] : clauses_) {
    if (occur == Occur::MustNot) continue;
    auto sub = w->explain(reader, doc);
    if (sub) e.add_detail(std::move(*sub));
  }
  return e;
}

Result<void> BooleanWeight::for_each_pruning(float threshold, const SegmentReader& reader,
                                             const PruningCallback& callback) const {
  return prune(threshold, reader, callback, 0);
}

Result<void> BooleanWeight::for_each_pruning_top_n(size_t top_n, float threshold, const SegmentReader& reader,
                                                   const PruningCallback& callback) const {
  return prune(threshold, reader, callback, top_n);
}

Result<void> BooleanWeight::prune(float threshold, const SegmentReader& reader, const PruningCallback& callback,
                                  size_t top_n) const {
  if (!scoring_ || !is_term_disjunction()) return Weight::for_each_pruning(threshold, reader, callback);
  std::vector<TermScorer> scorers;
  scorers.reserve(clauses_.size());
  for (const auto& [occur, w] : clauses_) {
    auto s = static_cast<const TermWeight&>(*w).term_scorer(reader, 1.0f);
    if (!s) return fail(s.error());
    scorers.push_back(std::move(*s));
  }
  std::optional<TopNHint> hint;
  if (top_n > 0) {
    const auto& alive = reader.alive_bitset();
    hint = TopNHint{top_n, alive && reader.has_deletes() ? &*alive : nullptr};
  }
  block_wand(std::move(scorers), threshold, callback, hint);
  return {};
}

Intersection::Intersection(std::vector<BoxedScorer> scorers) : scorers_(std::move(scorers)) {
  // The rarest leads: the others only seek.
  std::stable_sort(scorers_.begin(), scorers_.end(),
                   [](const BoxedScorer& a, const BoxedScorer& b) { return a->size_hint() < b->size_hint(); });
  align(scorers_[0]->doc());
}

uint32_t Intersection::align(uint32_t candidate) {
  while (candidate != TERMINATED) {
    bool agreed = true;
    for (size_t i = 1; i < scorers_.size(); ++i) {
      const uint32_t d = scorers_[i]->seek(candidate);
      if (d > candidate) {
        candidate = scorers_[0]->seek(d);
        agreed = false;
        break;
      }
    }
    if (agreed) break;
  }
  return doc_ = candidate;
}

uint32_t Intersection::seek(uint32_t target) {
  if (doc_ >= target) return doc_;
  return align(scorers_[0]->seek(target));
}

float Intersection::score() {
  double sum = 0.0;
  for (auto& s : scorers_) sum += s->score();
  return static_cast<float>(sum);
}

Exclusion::Exclusion(BoxedScorer include, BoxedScorer exclude)
    : include_(std::move(include)), exclude_(std::move(exclude)) {
  skip_excluded(include_->doc());
}

uint32_t Exclusion::skip_excluded(uint32_t d) {
  while (d != TERMINATED && exclude_->seek(d) == d) d = include_->advance();
  return d;
}

float RequiredOptional::score() {
  double sum = required_->score();
  const uint32_t d = required_->doc();
  if (optional_->seek(d) == d) sum += optional_->score();
  return static_cast<float>(sum);
}

}  // namespace sorvane
