#pragma once
// Block-max WAND: the top-k loop over a disjunction of term scorers (one
// term is the case of one scorer). Documents are scored in increasing
// order as the exhaustive loop would; a stretch of documents is skipped
// only when the sum of the bounds of the blocks that could match it does
// not exceed the threshold, so the callback sees every document that could
// still enter the top k, with the same score the exhaustive union gives.
#include <vector>

#include "sorvane/query/term_query.h"
#include "sorvane/query/weight.h"

namespace sorvane {

void block_wand(std::vector<TermScorer> scorers, float threshold, const PruningCallback& callback);

}  // namespace sorvane
