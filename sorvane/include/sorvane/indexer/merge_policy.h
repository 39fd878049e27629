#pragma once
// Merge policies: which segments to merge into one. LogMergePolicy groups
// segments of similar size into levels (by the logarithm of their live
// document counts) and proposes every level that holds enough segments.
#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/index/segment_meta.h"

namespace sorvane {

struct MergeCandidate {
  std::vector<SegmentId> segment_ids;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual std::string debug() const = 0;
  virtual std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const = 0;
};

class LogMergePolicy final : public MergePolicy {
 public:
  uint32_t min_num_segments = 8;
  uint32_t max_docs_before_merge = 10'000'000;
  uint32_t min_layer_size = 10'000;
  double level_log_size = 0.75;
  float del_docs_ratio_before_merge = 1.0f;

  // "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: ..., ... }"
  std::string debug() const override;
  // Segments at or above max_docs_before_merge live documents take no part.
  // The rest, largest first, each with its size floored at min_layer_size,
  // form levels: a segment joins the current level while the log2 of its
  // size is within level_log_size of the level's first (largest) one. Each
  // level of at least min_num_segments segments is one candidate.
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const override;
};

}  // namespace sorvane
