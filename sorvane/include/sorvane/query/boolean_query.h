#pragma once
// BooleanQuery: clauses that must, should or must not match. With must
// clauses the documents are their intersection, should clauses adding
// their scores where they match; without, the union of the should
// clauses; must-not clauses remove their documents. Only must-not clauses
// match nothing. Scores are the sums of the matching clauses' scores.
//
// A disjunction of term queries is walked by block-WAND when pruning.
#include <memory>
#include <utility>
#include <vector>

#include "sorvane/query/weight.h"

namespace sorvane {

enum class Occur { Should, Must, MustNot };

class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<Occur, std::unique_ptr<Query>>;
  explicit BooleanQuery(std::vector<Clause> clauses) : clauses_(std::move(clauses)) {}
  BooleanQuery(const BooleanQuery& o);
  // Every query as a should clause.
  static BooleanQuery union_of(std::vector<std::unique_ptr<Query>> queries);
  static BooleanQuery intersection_of(std::vector<std::unique_ptr<Query>> queries);

  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<BooleanQuery>(*this); }
  const std::vector<Clause>& clauses() const { return clauses_; }

 private:
  std::vector<Clause> clauses_;
};

class BooleanWeight final : public Weight {
 public:
  using Clause = std::pair<Occur, std::unique_ptr<Weight>>;
  BooleanWeight(std::vector<Clause> clauses, bool scoring) : clauses_(std::move(clauses)), scoring_(scoring) {}

  Result<BoxedScorer> scorer(const SegmentReader& reader, float boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;
  Result<void> for_each_pruning(float threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override;
  Result<void> for_each_pruning_top_n(size_t top_n, float threshold, const SegmentReader& reader,
                                      const PruningCallback& callback) const override;
  // Present only when scoring.
  const std::optional<ScoreCombinerFactory>& combiner_factory() const { return combiner_; }

 private:
  Result<void> prune(float threshold, const SegmentReader& reader, const PruningCallback& callback,
                     size_t top_n) const;
  // Whether every clause is a should clause over one term.
  bool is_term_disjunction() const;
  std::vector<Clause> clauses_;
  bool scoring_;
  std::optional<ScoreCombinerFactory> combiner_ =
      scoring_ ? std::optional<ScoreCombinerFactory>(ScoreCombinerFactory{}) : std::nullopt;
};

// The documents all scorers share, scored by the sum of theirs.
class Intersection final : public Scorer {
 public:
  // At least one scorer.
  explicit Intersection(std::vector<BoxedScorer> scorers);
  uint32_t advance() override { return align(scorers_[0]->advance()); }
  uint32_t seek(uint32_t target) override;
  uint32_t doc() const override { return doc_; }
  uint32_t size_hint() const override { return scorers_[0]->size_hint(); }
  float score() override;

 private:
  uint32_t align(uint32_t candidate);
  std::vector<BoxedScorer> scorers_;
  uint32_t doc_ = TERMINATED;
};

// The documents of `include` that `exclude` lacks.
class Exclusion final : public Scorer {
 public:
  Exclusion(BoxedScorer include, BoxedScorer exclude);
  uint32_t advance() override { return skip_excluded(include_->advance()); }
  uint32_t seek(uint32_t target) override { return skip_excluded(include_->seek(target)); }
  uint32_t doc() const override { return include_->doc(); }
  uint32_t size_hint() const override { return include_->size_hint(); }
  float score() override { return include_->score(); }

 private:
  uint32_t skip_excluded(uint32_t d);
  BoxedScorer include_;
  BoxedScorer exclude_;
};

// The documents of `required`, adding the score of `optional` where it
// matches too.
class RequiredOptional final : public Scorer {
 public:
  RequiredOptional(BoxedScorer required, BoxedScorer optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}
  uint32_t advance() override { return required_->advance(); }
  uint32_t seek(uint32_t target) override { return required_->seek(target); }
  uint32_t doc() const override { return required_->doc(); }
  uint32_t size_hint() const override { return required_->size_hint(); }
  float score() override;

 private:
  BoxedScorer required_;
  BoxedScorer optional_;
};

}  // namespace sorvane
