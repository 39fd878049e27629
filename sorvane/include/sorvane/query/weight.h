#pragma once
// Query, Weight and the scoring mode. A query is immutable and shared; its
// weight is made once per search (with the searcher's statistics when
// scoring) and is read-only afterwards, so that several threads may make
// scorers of different segments from it at once.
//
// The generic operations (count, for_each, for_each_no_score,
// for_each_pruning) run over the weight's scorer; weights that know better
// (term and boolean weights) override them. None of them drops deleted
// documents except count: the collectors' callbacks do.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "sorvane/error.h"
#include "sorvane/index/segment_reader.h"
#include "sorvane/query/bm25.h"
#include "sorvane/query/docset.h"
#include "sorvane/query/explanation.h"

namespace sorvane {

// Scoring enabled, with the searcher's statistics, or disabled, with only
// the schema. The pointees outlive the weight's construction.
class EnableScoring {
 public:
  static EnableScoring enabled(const Bm25StatisticsProvider& stats, const Schema& schema) {
    return EnableScoring(&stats, &schema);
  }
  static EnableScoring disabled(const Schema& schema) { return EnableScoring(nullptr, &schema); }
  bool is_scoring_enabled() const { return stats_ != nullptr; }
  const Bm25StatisticsProvider* statistics() const { return stats_; }
  const Schema& schema() const { return *schema_; }

 private:
  EnableScoring(const Bm25StatisticsProvider* stats, const Schema* schema) : stats_(stats), schema_(schema) {}
  const Bm25StatisticsProvider* stats_;
  const Schema* schema_;
};

// The per-document callbacks. The pruning callback returns the score a
// document must exceed from now on.
using DocScoreCallback = std::function<void(uint32_t doc, float score)>;
using DocBatchCallback = std::function<void(std::span<const uint32_t> docs)>;
using PruningCallback = std::function<float(uint32_t doc, float score)>;

class Weight {
 public:
  virtual ~Weight() = default;
  virtual Result<BoxedScorer> scorer(const SegmentReader& reader, float boost) const = 0;
  virtual Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const = 0;
  // Alive matching documents of the segment.
  virtual Result<uint32_t> count(const SegmentReader& reader) const;
  virtual Result<void> for_each(const SegmentReader& reader, const DocScoreCallback& callback) const;
  virtual Result<void> for_each_no_score(const SegmentReader& reader, const DocBatchCallback& callback) const;
  // Calls back only for documents scoring above the running threshold,
  // which starts at `threshold` and becomes each call's answer.
  virtual Result<void> for_each_pruning(float threshold, const SegmentReader& reader,
                                        const PruningCallback& callback) const;
  // The same loop for a caller that keeps the best `top_n` alive
  // documents: a weight may then raise the starting threshold to a score
  // that `top_n` alive documents are known to reach.
  virtual Result<void> for_each_pruning_top_n(size_t top_n, float threshold, const SegmentReader& reader,
                                              const PruningCallback& callback) const {
    (void)top_n;
    return for_each_pruning(threshold, reader, callback);
  }
};

// The generic pruning loop over any scorer.
void for_each_pruning_scorer(Scorer& scorer, float threshold, const PruningCallback& callback);

class Query {
 public:
  virtual ~Query() = default;
  virtual Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const = 0;
  virtual std::unique_ptr<Query> box_clone() const = 0;
};

// The weight of a query that matches nothing.
class EmptyWeight final : public Weight {
 public:
  Result<BoxedScorer> scorer(const SegmentReader&, float) const override {
    return std::make_unique<EmptyScorer>();
  }
  // InvalidArgument "Document #({doc}) does not match".
  Result<Explanation> explain(const SegmentReader&, uint32_t doc) const override;
};

// "Document #({doc}) does not match".
SorvaneError does_not_match(uint32_t doc);

// The accumulator of a document's matching clauses: how many matched and
// the sum of their scores (kept in double, so that the sum does not depend
// on the order in which clauses report).
struct ScoreCombiner {
  uint64_t count = 0;
  double sum = 0.0;
  void update(float s) {
    ++count;
    sum += s;
  }
  float score() const { return static_cast<float>(sum); }
  void clear() { *this = {}; }
};
// What a scoring boolean weight holds to make fresh combiners.
struct ScoreCombinerFactory {
  ScoreCombiner operator()() const { return {}; }
};

}  // namespace sorvane
