#include "sorvane/query/block_wand.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>

namespace sorvane {

namespace {

// One clause with what the loop reads of it on every round, kept here so
// that a round touches one small array instead of the scorers.
struct Entry {
  TermScorer* scorer;
  uint32_t doc;
  float bound;  // over every score the term has left
  // The shallow block: the last document it may hold (TERMINATED in the
  // tail) and its bound; valid for targets up to `block_last`.
  uint32_t block_last;
  float block_max;
};

class Clauses {
 public:
  explicit Clauses(std::vector<TermScorer>& scorers) {
    live_.reserve(scorers.size());
    for (TermScorer& s : scorers)
      if (s.doc() != TERMINATED) live_.push_back({&s, s.doc(), s.max_score(), 0, 0.0f});
    for (Entry& e : live_) refresh_block(e, e.doc);
    std::sort(live_.begin(), live_.end(), [](const Entry& a, const Entry& b) { return a.doc < b.doc; });
  }

  size_t size() const { return live_.size(); }
  Entry& operator[](size_t i) { return live_[i]; }

  // The bound of the block of clause i that may hold `target` (targets
  // never decrease); the skip entries are walked only past the block end.
  float block_max(size_t i, uint32_t target) {
    Entry& e = live_[i];
    if (target > e.block_last) refresh_block(e, target);
    return e.block_max;
  }

  // Clause i moved forward: drop it once exhausted, otherwise move it
  // right to its place in document order.
  void moved(size_t i) {
    Entry e = live_[i];
    e.doc = e.scorer->doc();
    if (e.doc == TERMINATED) {
      live_.erase(live_.begin() + static_cast<ptrdiff_t>(i));
      return;
    }
    size_t j = i;
    for (; j + 1 < live_.size() && live_[j + 1].doc < e.doc; ++j) live_[j] = live_[j + 1];
    live_[j] = e;
  }

 private:
  static void refresh_block(Entry& e, uint32_t target) {
    e.scorer->shallow_seek(target);
    e.block_last = e.scorer->last_doc_in_block();
    e.block_max = e.scorer->block_max_score();
  }

  std::vector<Entry> live_;
};

// The `top_n`-th best score of one clause alone over its alive documents,
// or nothing when it has fewer. A full score is the double sum of its
// clauses' non-negative scores, so it is never below any one of them.
std::optional<float> top_n_score_alone(const TermScorer& clause, const TopNHint& hint) {
  SegmentPostings p = clause.postings();
  const FieldNormReader& norms = clause.fieldnorms();
  const Bm25Weight& bm25 = clause.bm25();
  std::priority_queue<float, std::vector<float>, std::greater<>> best;
  for (uint32_t d = p.doc(); d != TERMINATED; d = p.advance()) {
    if (hint.alive && !hint.alive->is_alive(d)) continue;
    // As TermScorer::score.
    const float score = bm25.score(norms.fieldnorm_id(d), p.term_freq());
    if (best.size() < hint.top_n) {
      best.push(score);
    } else if (score > best.top()) {
      best.pop();
      best.push(score);
    }
  }
  if (best.size() < hint.top_n) return std::nullopt;
  return best.top();
}

// A threshold below which no document can enter the caller's top n: just
// under the n-th best score of the clause with the highest bound among
// those that hold n documents, when its list is at most half the longest
// one (otherwise the pass costs what it would save).
float floor_threshold(Clauses& live, const TopNHint& hint, float threshold) {
  constexpr float kNone = std::numeric_limits<float>::lowest();
  if (hint.top_n == 0 || live.size() < 2) return kNone;
  uint32_t longest = 0;
  for (size_t i = 0; i < live.size(); ++i) {
    if (live[i].bound < 0.0f) return kNone;
    longest = std::max(longest, live[i].scorer->size_hint());
  }
  size_t pick = live.size();
  for (size_t i = 0; i < live.size(); ++i) {
    const uint32_t n = live[i].scorer->size_hint();
    if (n < hint.top_n || uint64_t{n} * 2 > longest) continue;
    if (pick == live.size() || live[i].bound > live[pick].bound) pick = i;
  }
  // The pass cannot give more than the clause's bound: when the caller's
  // threshold is already there, it is skipped.
  if (pick == live.size() || live[pick].bound <= threshold) return kNone;
  const std::optional<float> score = top_n_score_alone(*live[pick].scorer, hint);
  // Just below it: a document reaching it exactly may still enter.
  return score ? std::nextafter(*score, kNone) : kNone;
}

}  // namespace

void block_wand(std::vector<TermScorer> scorers, float threshold, const PruningCallback& callback,
                std::optional<TopNHint> hint) {
  Clauses live(scorers);
  const float floor = hint ? floor_threshold(live, *hint, threshold) : std::numeric_limits<float>::lowest();
  threshold = std::max(threshold, floor);
  while (live.size() > 0) {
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
    const uint32_t pivot_doc = live[pivot].doc;
    while (pivot + 1 < live.size() && live[pivot + 1].doc == pivot_doc) ++pivot;
    double block_sum = 0.0;
    for (size_t i = 0; i <= pivot; ++i) block_sum += live.block_max(i, pivot_doc);
    if (block_sum > threshold) {
      if (live[0].doc == pivot_doc) {
        // Summed in double as the union's combiner does, so both give the
        // same single-precision score.
        double sum = 0.0;
        for (size_t i = 0; i <= pivot; ++i) sum += live[i].scorer->score();
        const float score = static_cast<float>(sum);
        if (score > threshold) threshold = std::max(callback(pivot_doc, score), floor);
        // From the last so that each move only passes clauses already moved.
        for (size_t i = pivot + 1; i-- > 0;) {
          live[i].scorer->advance();
          live.moved(i);
        }
      } else {
        // The clauses on the pivot score it exactly, the ones before it at
        // most their block bounds: when that cannot win, the pivot is
        // passed without moving the clauses before it (for a long list of
        // a common term, most of the work).
        size_t first = pivot;
        while (first > 0 && live[first - 1].doc == pivot_doc) --first;
        double most = 0.0;
        for (size_t i = 0; i < first; ++i) most += live[i].block_max;
        for (size_t i = first; i <= pivot; ++i) most += live[i].scorer->score();
        if (most <= threshold) {
          for (size_t i = pivot + 1; i-- > first;) {
            live[i].scorer->advance();
            live.moved(i);
          }
        } else {
          // Every clause before the pivot moves up to it: no document
          // before it can win.
          for (size_t i = first; i-- > 0;) {
            live[i].scorer->seek(pivot_doc);
            live.moved(i);
          }
        }
      }
    } else {
      // Nothing up to the end of the first of these blocks to end can win,
      // and the next clause starts after the pivot anyway.
      uint32_t next = TERMINATED;
      for (size_t i = 0; i <= pivot; ++i) {
        const uint32_t last = live[i].block_last;
        if (last < TERMINATED) next = std::min(next, last + 1);
      }
      if (pivot + 1 < live.size()) next = std::min(next, live[pivot + 1].doc);
      // One clause moves past the hopeless stretch: the one with the
      // largest bound, which weighs most in the next pivot.
      size_t best = 0;
      for (size_t i = 1; i <= pivot; ++i)
        if (live[i].bound > live[best].bound) best = i;
      live[best].scorer->seek(next);
      live.moved(best);
    }
  }
}

}  // namespace sorvane
