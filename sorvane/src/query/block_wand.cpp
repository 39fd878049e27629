#include "sorvane/query/block_wand.h"

#include <algorithm>

namespace sorvane {

namespace {
struct Entry {
  TermScorer* scorer;
  double bound;  // over every score the term has left
};
}  // namespace

void block_wand(std::vector<TermScorer> scorers, float threshold, const PruningCallback& callback) {
  std::vector<Entry> live;
  live.reserve(scorers.size());
  for (TermScorer& s : scorers)
    if (s.doc() != TERMINATED) live.push_back({&s, s.max_score()});
  auto drop_terminated = [&] {
    std::erase_if(live, [](const Entry& e) { return e.scorer->doc() == TERMINATED; });
  };
  while (!live.empty()) {
    // Few clauses: an insertion sort by current document.
    for (size_t i = 1; i < live.size(); ++i)
      for (size_t j = i; j > 0 && live[j].scorer->doc() < live[j - 1].scorer->doc(); --j)
        std::swap(live[j], live[j - 1]);
    // The pivot: the first clause at which the bounds of the clauses up to
    // it could beat the threshold. No document before it can.
    double acc = 0.0;
    size_t pivot = live.size();
    for (size_t i = 0; i < live.size(); ++i) {
      acc += live[i].bound;
      if (acc > threshold) {
        pivot = i;
        break;
      }
    }
    if (pivot == live.size()) return;
    const uint32_t pivot_doc = live[pivot].scorer->doc();
    while (pivot + 1 < live.size() && live[pivot + 1].scorer->doc() == pivot_doc) ++pivot;
    double block_sum = 0.0;
    for (size_t i = 0; i <= pivot; ++i) {
      live[i].scorer->shallow_seek(pivot_doc);
      block_sum += live[i].scorer->block_max_score();
    }
    if (block_sum > threshold) {
      if (live[0].scorer->doc() == pivot_doc) {
        // Summed in double as the union's combiner does, so both give the
        // same single-precision score.
        double sum = 0.0;
        for (size_t i = 0; i <= pivot; ++i) sum += live[i].scorer->score();
        const float score = static_cast<float>(sum);
        if (score > threshold) threshold = callback(pivot_doc, score);
        for (size_t i = 0; i <= pivot; ++i) live[i].scorer->advance();
      } else {
        // Move the clause most likely to carry the pivot's score up to
        // it; the others follow in later rounds.
        size_t best = 0;
        for (size_t i = 1; i < pivot && live[i].scorer->doc() < pivot_doc; ++i)
          if (live[i].bound > live[best].bound) best = i;
        live[best].scorer->seek(pivot_doc);
      }
    } else {
      // Nothing up to the end of the first of these blocks to end can win,
      // and the next clause starts after the pivot anyway.
      uint32_t next = TERMINATED;
      for (size_t i = 0; i <= pivot; ++i) {
        const uint32_t last = live[i].scorer->last_doc_in_block();
        if (last < TERMINATED) next = std::min(next, last + 1);
      }
      if (pivot + 1 < live.size()) next = std::min(next, live[pivot + 1].scorer->doc());
      // One clause moves past the hopeless stretch: the one with the
      // largest bound, which weighs most in the next pivot.
      size_t best = 0;
      for (size_t i = 1; i <= pivot; ++i)
        if (live[i].bound > live[best].bound) best = i;
      live[best].scorer->seek(next);
    }
    drop_terminated();
  }
}

}  // namespace sorvane
