#pragma once
// Collectors: TopDocs (the best N documents by score) and Count. Each
// collects one segment at a time (possibly several segments on several
// threads at once, each with its own state) and then merges the
// segments' fruits in segment order.
//
// Ranking: score descending, then (segment ordinal, doc id) ascending, so
// that equal scores come back in the same order on every run.
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "sorvane/error.h"
#include "sorvane/index/doc_address.h"
#include "sorvane/index/segment_reader.h"
#include "sorvane/query/weight.h"

namespace sorvane {

inline constexpr float kLowestScore = std::numeric_limits<float>::lowest();

// The buffer behind top-k pruning: up to 2N (score, doc) pairs, truncated
// to the best N whenever it fills; the score ranked N + 1 then becomes the
// threshold below which documents are refused.
class TopNComputer {
 public:
  // N > 0 (the collector checks it).
  explicit TopNComputer(size_t top_n);
  // The pruning callback of a segment without deletes: the threshold to
  // beat from now on (the lowest float until the buffer first fills).
  float push(float score, uint32_t doc);
  // Keeps the best N; returns the score ranked N + 1.
  float truncate_top_n();
  // The best N, best first.
  std::vector<std::pair<float, uint32_t>> into_sorted_vec() &&;
  const std::optional<float>& threshold() const { return threshold_; }
  size_t len() const { return buffer_.size(); }

 private:
  std::vector<std::pair<float, uint32_t>> buffer_;
  size_t top_n_;
  std::optional<float> threshold_;
};

// The pruning callback of a segment with deletes: deleted documents are
// neither buffered nor able to move the threshold.
class AliveTopNCallback {
 public:
  AliveTopNCallback(TopNComputer& computer, const AliveBitSet& alive) : computer_(&computer), alive_(&alive) {}
  float operator()(uint32_t doc, float score) {
    if (alive_->is_deleted(doc)) return threshold_;
    return threshold_ = computer_->push(score, doc);
  }

 private:
  TopNComputer* computer_;
  const AliveBitSet* alive_;
  float threshold_ = kLowestScore;
};

class TopDocs {
 public:
  using SegmentFruit = std::vector<std::pair<float, DocAddress>>;
  using Fruit = std::vector<std::pair<float, DocAddress>>;

  // InvalidArgument "The limit of a top-docs collector must be at least 1"
  // for a limit of 0.
  static Result<TopDocs> with_limit(size_t limit);
  size_t limit() const { return limit_; }
  bool requires_scoring() const { return true; }

  Result<SegmentFruit> collect_segment(const Weight& weight, uint32_t segment_ord,
                                       const SegmentReader& reader) const;
  Fruit merge_fruits(std::vector<SegmentFruit> fruits) const;

 private:
  explicit TopDocs(size_t limit) : limit_(limit) {}
  size_t limit_;
};

class Count {
 public:
  using SegmentFruit = uint64_t;
  using Fruit = uint64_t;
  bool requires_scoring() const { return false; }
  Result<SegmentFruit> collect_segment(const Weight& weight, uint32_t, const SegmentReader& reader) const {
    auto n = weight.count(reader);
    if (!n) return fail(n.error());
    return uint64_t{*n};
  }
  Fruit merge_fruits(std::vector<SegmentFruit> fruits) const {
    uint64_t n = 0;
    for (uint64_t f : fruits) n += f;
    return n;
  }
};

}  // namespace sorvane
