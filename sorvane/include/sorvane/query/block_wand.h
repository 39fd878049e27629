#pragma once
// Block-max WAND: the top-k loop over a disjunction of term scorers (one
// term is the case of one scorer). Documents are scored in increasing
// order as the exhaustive loop would; a stretch of documents is skipped
// only when the sum of the bounds of the blocks that could match it does
// not exceed the threshold, so the callback sees every document that could
// still enter the top k, with the same score the exhaustive union gives.
#include <optional>
#include <vector>

#include "sorvane/fastfield/alive_bitset.h"

#include "sorvane/query/term_query.h"
#include "sorvane/query/weight.h"

namespace sorvane {

// What the caller keeps: its best `top_n` documents among the alive ones
// (`alive` null: every document). With it, a disjunction starts from the
// `top_n`-th best score of one of its shorter clauses alone: scores only
// add, so that many alive documents reach it and nothing below it can
// enter. The threshold warms up without a pass over the longest lists.
struct TopNHint {
  size_t top_n = 0;
  const AliveBitSet* alive = nullptr;
};

void block_wand(std::vector<TermScorer> scorers, float threshold, const PruningCallback& callback,
                std::optional<TopNHint> hint = std::nullopt);

}  // namespace sorvane
