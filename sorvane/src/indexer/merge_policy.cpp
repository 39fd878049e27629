#include "sorvane/indexer/merge_policy.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace sorvane {

std::string LogMergePolicy::debug() const {
  return fmt::format(
      "LogMergePolicy {{ min_num_segments: {}, max_docs_before_merge: {}, min_layer_size: {}, "
      "level_log_size: {}, del_docs_ratio_before_merge: {} }}",
      min_num_segments, max_docs_before_merge, min_layer_size, level_log_size, del_docs_ratio_before_merge);
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(const std::vector<SegmentMeta>& segments) const {
  std::vector<std::pair<uint32_t, SegmentId>> sized;
  for (const SegmentMeta& s : segments) {
    if (s.num_docs() < max_docs_before_merge) sized.emplace_back(std::max(s.num_docs(), min_layer_size), s.id());
  }
  // Largest first; ties by id so the candidates do not depend on the
  // registers' hash order.
  std::sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<MergeCandidate> out;
  size_t i = 0;
  while (i < sized.size()) {
    const double top = std::log2(static_cast<double>(sized[i].first));
    size_t end = i;
    while (end < sized.size() && top - std::log2(static_cast<double>(sized[end].first)) <= level_log_size) ++end;
    if (end - i >= min_num_segments) {
      MergeCandidate c;
      for (size_t k = i; k < end; ++k) c.segment_ids.push_back(sized[k].second);
      out.push_back(std::move(c));
    }
    i = end;
  }
  return out;
}

}  // namespace sorvane
